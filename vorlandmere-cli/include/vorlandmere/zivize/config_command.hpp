// The config command: settings shown, read and set by key, the settings
// profiles, the whole file edited in the user's text editor, and every save
// followed by the service taking the new file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/zivize/firewall.hpp"
#include "vorlandmere/zivize/grammar.hpp"

namespace vorlandmere::zivize {

// Where the command writes: ordinary lines to `firewall.out`, security
// warnings to `warnings`; a changed firewall is confirmed through
// `firewall`.
struct ConfigIo {
    FirewallIo firewall;
    std::FILE* warnings = stderr;
};

using ConfigResult = Result<void, client::ClientError>;

// One config subcommand; success is exit status 0. The configuration file
// is untouched by every failure before its write.
Result<uint8_t, client::ClientError> cmd_config(const client::Backend& backend, const std::string& config_path,
                                                const ComandoConfig& sub, const ConfigIo& io = {});

// Writes `next`, then gets the service to take it: a changed firewall
// section on a service connection goes through the firewall's apply and
// confirmation instead of a reload; any failed reload only leaves the save
// pending.
ConfigResult save_and_reload(const client::Backend& backend, const std::string& config_path,
                             const config::Config& old, const config::Config& next, const ConfigIo& io = {});

// The warning keys of the protections `next` turned off, in a fixed order:
// real-time protection, blocking of executions, quarantine as the default
// response, rootkit detection.
std::vector<std::string_view> security_warnings(const config::Config& old, const config::Config& next);
// One `cli.config.security_warning` line each.
void print_security_warnings(const config::Config& old, const config::Config& next, std::FILE* to = stderr);

// Adds a SHA-256 digest (hexadecimal text, stored in lower case) to the
// response exceptions, saves and reloads; nothing at all when it is already
// excepted in any case.
ConfigResult add_sha256_exception(const client::Backend& backend, const std::string& config_path,
                                  std::string_view sha256, const ConfigIo& io = {});

// The profile's description in the current language.
std::string descripcion_perfil(config::Perfil p);

// The editor to run: EDITOR, else (unset or not UTF-8) VISUAL, else "vi".
// The whole value is the program.
std::string chosen_editor();

}  // namespace vorlandmere::zivize
