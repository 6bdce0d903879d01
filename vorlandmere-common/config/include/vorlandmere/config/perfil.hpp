// Settings profiles: named presets for the protection settings.
//
// A profile governs how real-time protection reacts, the engine's scan
// limits and the default response; everything particular to the site
// (paths, lists, console, firewall, mail filter, admin groups) is left as
// it is. All of these are pure functions of their arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "vorlandmere/config/config.hpp"

namespace vorlandmere::config {

// In the order of the choice lists.
enum class Perfil : uint8_t { Maxima, Equilibrado, Servidor, ServidorCorreo };
inline constexpr std::array<Perfil, 4> kPerfiles = {Perfil::Maxima, Perfil::Equilibrado, Perfil::Servidor,
                                                    Perfil::ServidorCorreo};
// The id a configuration that matches no profile is offered as.
inline constexpr std::string_view kPerfilPersonalizado = "personalizado";

// "maxima", "equilibrado", "servidor", "servidor_correo": the text stored in
// `general.profile`.
std::string_view perfil_id(Perfil p);
std::optional<Perfil> perfil_from_id(std::string_view id);

// The factory configuration with the profile's own values.
Config perfil_base(Perfil p);
// `current` with the profile's governed settings and the profile's name;
// the profile's watched folders missing from `current` are appended, none
// is ever removed.
Config aplicar_perfil(Perfil p, const Config& current);

// What `after` turns on that `before` had off, in the current language, so
// that applying a profile never raises protection unannounced: real-time
// protection and the folders it watches, blocking of execution, the scan
// on open, quarantine as the response, PUA reports and the heuristics.
std::vector<std::string> protection_raised(const Config& before, const Config& after);
// The profile that applying would change nothing but the stored name of;
// none when the configuration is custom. When both server profiles match,
// the one `general.profile` names, else `servidor`.
std::optional<Perfil> perfil_actual(const Config& c);
// Display name of a profile id ("personalizado" included) in the current
// language; an id the catalog has no entry for comes back unchanged.
std::string nombre_perfil(std::string_view id);

}  // namespace vorlandmere::config
