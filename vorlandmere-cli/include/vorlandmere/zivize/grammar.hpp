// The command line of vorlandmere-zivize: the grammar as a table of commands
// and arguments on the shared parser, its help texts from the catalog, and
// the parsed record (`Cli`, `Comando`) the commands run from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/cli/cli.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/config/config.hpp"

namespace vorlandmere::zivize {

inline constexpr const char* kProgramName = "vorlandmere-zivize";
inline constexpr const char* kDisplayName = "VorlandMere Antivirus";
inline constexpr const char* kVersion = kProductVersion;
inline constexpr const char* kDefaultConfig = config::kDefaultConfigPath.data();

// Field names are the argument identifiers of the grammar.
struct Args {
    std::vector<std::string> rutas;
    bool solo_informar = false;
    bool detalle = false;
    bool json = false;
    bool cruzar_montajes = false;
    uint64_t hilos = 0;
    bool operator==(const Args&) const = default;
};

namespace config_cmd {
struct Mostrar { std::optional<std::string> filtro; bool json = false; bool operator==(const Mostrar&) const = default; };
struct Obtener { std::string clave; bool operator==(const Obtener&) const = default; };
struct Establecer { std::string clave; std::string valor; bool operator==(const Establecer&) const = default; };
struct Perfil { std::optional<std::string> nombre; bool operator==(const Perfil&) const = default; };
struct Editar { bool operator==(const Editar&) const = default; };
}  // namespace config_cmd
using ComandoConfig = std::variant<config_cmd::Mostrar, config_cmd::Obtener, config_cmd::Establecer,
                                   config_cmd::Perfil, config_cmd::Editar>;

namespace cuarentena_cmd {
struct Listar { bool json = false; bool operator==(const Listar&) const = default; };
struct Restaurar {
    std::string id;
    std::optional<std::string> destino;
    bool sobrescribir = false;
    bool excepcion = false;
    bool operator==(const Restaurar&) const = default;
};
struct Eliminar { std::string id; bool operator==(const Eliminar&) const = default; };
}  // namespace cuarentena_cmd
using ComandoCuarentena = std::variant<cuarentena_cmd::Listar, cuarentena_cmd::Restaurar, cuarentena_cmd::Eliminar>;

namespace reglas_cmd {
struct Listar { bool operator==(const Listar&) const = default; };
struct Agregar {
    std::optional<uint64_t> posicion;
    std::vector<std::string> texto;
    bool operator==(const Agregar&) const = default;
};
struct Quitar { uint64_t numero = 0; bool operator==(const Quitar&) const = default; };
}  // namespace reglas_cmd
using ComandoReglas = std::variant<reglas_cmd::Listar, reglas_cmd::Agregar, reglas_cmd::Quitar>;

namespace firewall_cmd {
struct Estado { bool json = false; bool operator==(const Estado&) const = default; };
struct Activar { bool operator==(const Activar&) const = default; };
struct Desactivar { bool operator==(const Desactivar&) const = default; };
struct Aplicar { bool operator==(const Aplicar&) const = default; };
struct Confirmar { bool operator==(const Confirmar&) const = default; };
struct Revertir { bool operator==(const Revertir&) const = default; };
struct Perfil { std::string nombre; bool operator==(const Perfil&) const = default; };
struct Reglas { ComandoReglas sub; bool operator==(const Reglas&) const = default; };
struct Excepciones { ComandoReglas sub; bool operator==(const Excepciones&) const = default; };
struct Bloquear { std::string red; bool operator==(const Bloquear&) const = default; };
struct Desbloquear { std::string red; bool operator==(const Desbloquear&) const = default; };
struct PermitirTemporal { std::string red; uint32_t horas = 24; bool operator==(const PermitirTemporal&) const = default; };
}  // namespace firewall_cmd
using ComandoFirewall =
    std::variant<firewall_cmd::Estado, firewall_cmd::Activar, firewall_cmd::Desactivar, firewall_cmd::Aplicar,
                 firewall_cmd::Confirmar, firewall_cmd::Revertir, firewall_cmd::Perfil, firewall_cmd::Reglas,
                 firewall_cmd::Excepciones, firewall_cmd::Bloquear, firewall_cmd::Desbloquear,
                 firewall_cmd::PermitirTemporal>;

namespace comando {
struct Estado { bool json = false; bool operator==(const Estado&) const = default; };
struct Analizar { Args args; bool operator==(const Analizar&) const = default; };
struct Config { ComandoConfig sub; bool operator==(const Config&) const = default; };
struct Cuarentena { ComandoCuarentena sub; bool operator==(const Cuarentena&) const = default; };
struct Firewall { ComandoFirewall sub; bool operator==(const Firewall&) const = default; };
struct Integridad { bool json = false; bool operator==(const Integridad&) const = default; };
struct Rootkit { bool json = false; bool operator==(const Rootkit&) const = default; };
struct Eventos { uint64_t cantidad = 20; bool json = false; bool operator==(const Eventos&) const = default; };
struct Menu { bool operator==(const Menu&) const = default; };
struct ActualizarFirmas { bool operator==(const ActualizarFirmas&) const = default; };
struct Recargar { bool operator==(const Recargar&) const = default; };
struct Telemetria { bool json = false; bool enviar = false; bool operator==(const Telemetria&) const = default; };
struct Ayuda {
    std::optional<std::string> tema;
    std::optional<std::string> buscar;
    bool operator==(const Ayuda&) const = default;
};
}  // namespace comando
using Comando = std::variant<comando::Estado, comando::Analizar, comando::Config, comando::Cuarentena,
                             comando::Firewall, comando::Integridad, comando::Rootkit, comando::Eventos,
                             comando::Menu, comando::ActualizarFirmas, comando::Recargar, comando::Telemetria,
                             comando::Ayuda>;

struct Cli {
    std::string config = kDefaultConfig;
    bool sin_daemon = false;
    Comando comando;
    bool operator==(const Cli&) const = default;
};

// The grammar with its built-in texts only.
cli::Command build_command();
// The catalog's descriptions, argument helps and value names over the tree,
// with the parser's localized headings, usage lines and flags; a missing key
// keeps the built-in text.
cli::Command localize_help(cli::Command cmd, i18n::Lang lang);
// build_command, then localize_help in `lang`.
cli::Command program_command(i18n::Lang lang);

// The record of a parse of `program_command`. Fails (with the reason, in
// English) only when the grammar and this reader disagree.
Result<Cli, std::string> cli_from_matches(const cli::Matches& m);

// Parses `args` (the program name first) into the record, or the parser's
// error; nothing is printed.
Result<Cli, cli::ParseError> parse_cli(const std::vector<std::string>& args, i18n::Lang lang);

}  // namespace vorlandmere::zivize
