// The tray's own settings file, bandeja.conf, and the notification toggle.
//
// One setting lives there: whether desktop notifications are shown. It is
// read once at start-up; the menu's toggle flips the in-memory flag first
// (so the change holds for this run whatever happens to the file) and then
// replaces the file with the single line "avisos=si" or "avisos=no". Every
// failure is silent: a missing or unreadable file means notifications on.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace vorlandmere::bandeja {

// The environment the settings folder is found from; tests fill it by hand.
struct EntornoAjustes {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;

    static EntornoAjustes del_proceso();
};

// <base>/vorlandmere/vorlandmere-anv, the base being XDG_CONFIG_HOME when it
// is set, not empty and absolute, else HOME/.config; none without either.
std::optional<std::string> dir_config_usuario(const EntornoAjustes& entorno);

// The file's full path, or none when there is no settings folder.
std::optional<std::string> ruta_bandeja_conf(const EntornoAjustes& entorno);

// The notification flag a file's bytes give: off only when some line,
// stripped of Unicode white space at both ends, is exactly "avisos=no";
// text that is not valid UTF-8 gives on.
bool avisos_de_texto(std::string_view bytes);

// The start-up reading: the flag from the file, on when anything fails.
bool leer_avisos_activos(const EntornoAjustes& entorno);

// The menu's toggle: flips `avisos_activos`, then writes the new value to
// the file through an exclusive temporary sibling renamed into place.
void alternar_avisos(std::atomic<bool>& avisos_activos, const EntornoAjustes& entorno);

}  // namespace vorlandmere::bandeja
