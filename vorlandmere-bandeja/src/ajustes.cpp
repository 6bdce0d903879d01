/*
 * Keeps one yes/no setting, whether notifications are shown, in a small text file in the user's
 * configuration folder. The paths are built from an EntornoAjustes, two optional environment
 * values, so a caller can pass its own in place of the process's. Reading falls back to
 * notifications on when there is no path, no readable file or no valid UTF-8. Switching changes
 * the shared atomic flag and then replaces the file through a temporary one; a failed write is not
 * reported.
 */
#include "vorlandmere/bandeja/ajustes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::bandeja {

namespace {

constexpr std::string_view kNombreArchivo = "bandeja.conf";
// Hidden beside the file, so a reader of the folder never takes it for the
// settings; made exclusively, so nothing planted there is written through.
constexpr std::string_view kNombreTemporal = ".bandeja.conf.tmp";

std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Replaces the file with `text`, or leaves it as it was.
void reemplazar(const std::string& dir, std::string_view text) {
    const std::string destino = dir + "/" + std::string(kNombreArchivo);
    const std::string temporal = dir + "/" + std::string(kNombreTemporal);
    ::unlink(temporal.c_str());
    UniqueFd fd(::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return;
    // The text is flushed to disk before the rename, so the final name shows either the old file
    // or the complete new one. release() gives up ownership, so the descriptor is closed once and
    // the result can be checked.
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(temporal.c_str(), destino.c_str()) != 0) {
        ::unlink(temporal.c_str());
    }
}

}  // namespace

EntornoAjustes EntornoAjustes::del_proceso() { return {variable("XDG_CONFIG_HOME"), variable("HOME")}; }

std::optional<std::string> dir_config_usuario(const EntornoAjustes& entorno) {
    std::string base;
    // A relative or empty value is ignored: "conf" with a home of "/home/u" gives
    // "/home/u/.config/vorlandmere/vorlandmere-anv".
    if (entorno.xdg_config_home && !entorno.xdg_config_home->empty() && entorno.xdg_config_home->front() == '/')
        base = *entorno.xdg_config_home;
    else if (entorno.home)
        base = *entorno.home + "/.config";
    else
        return std::nullopt;
    return base + "/vorlandmere/vorlandmere-anv";
}

std::optional<std::string> ruta_bandeja_conf(const EntornoAjustes& entorno) {
    auto dir = dir_config_usuario(entorno);
    if (!dir) return std::nullopt;
    return *dir + "/" + std::string(kNombreArchivo);
}

bool avisos_de_texto(std::string_view bytes) {
    if (!utf8::is_valid(bytes)) return true;
    while (true) {
        const std::size_t lf = bytes.find('\n');
        std::string_view linea = bytes.substr(0, lf);
        if (lf != std::string_view::npos && !linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
        // One such line anywhere turns notifications off, even if "avisos=si" follows; other lines
        // have no effect.
        if (utf8::trim(linea) == "avisos=no") return false;
        if (lf == std::string_view::npos) return true;
        bytes.remove_prefix(lf + 1);
    }
}

bool leer_avisos_activos(const EntornoAjustes& entorno) {
    auto ruta = ruta_bandeja_conf(entorno);
    if (!ruta) return true;
    auto texto = read_file(*ruta);
    if (!texto) return true;
    return avisos_de_texto(*texto);
}

void alternar_avisos(std::atomic<bool>& avisos_activos, const EntornoAjustes& entorno) {
    // Flip first: the poll loop and the menu follow even if nothing below
    // can be written.
    const bool ahora = !avisos_activos.load();
    avisos_activos.store(ahora);
    auto dir = dir_config_usuario(entorno);
    if (!dir) return;
    (void)create_directories(*dir, 0777);
    reemplazar(*dir, ahora ? "avisos=si\n" : "avisos=no\n");
}

}  // namespace vorlandmere::bandeja
