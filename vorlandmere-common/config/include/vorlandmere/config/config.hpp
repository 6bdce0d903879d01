// The configuration record shared by every program: thirteen sections, each
// key with its type and factory default. The record enforces nothing; the
// readers decide what can be read and `validate_config` what is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::config {

// Fixed places of the current layout.
inline constexpr std::string_view kDefaultConfigPath = "/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml";
inline constexpr std::string_view kRunDir = "/run/vorlandmere-anv";
// The state folder: signatures, quarantine, firewall and console state.
inline constexpr std::string_view kStateDir = "/var/lib/vorlandmere/vorlandmere-anv";
// Address of the signature update server for the stable channel.
inline constexpr std::string_view kDefaultUpdatesUrl = "https://actualizaciones.vorlandmere.org/firmas/stable/";

// Enumerations, held as small integers in this order; each has one text
// form, its TOML value.
enum class LimitAction : uint8_t { Allow, Deny };
// Strongest first: the order is also the strength.
enum class ResponseMode : uint8_t { BlockAndQuarantine, Block, Alert };
enum class MailAction : uint8_t { Reject, Tag, Quarantine };

std::string_view to_string(LimitAction a);
std::string_view to_string(ResponseMode m);
std::string_view to_string(MailAction a);
// Exact text to value; any other text fails with "unknown variant `x`,
// expected ..." listing the names in order.
Result<LimitAction, std::string> limit_action_from_str(std::string_view s);
Result<ResponseMode, std::string> response_mode_from_str(std::string_view s);
Result<MailAction, std::string> mail_action_from_str(std::string_view s);

struct General {
    std::string profile;
    std::vector<std::string> grupos_administradores;
    bool operator==(const General&) const = default;
};

struct Realtime {
    bool enabled = true;
    bool block_exec = true;
    bool scan_on_open = true;
    bool scan_on_write = true;
    std::vector<std::string> watched_paths;
    std::vector<std::string> excluded_paths;
    uint64_t max_file_size_mb = 64;
    uint64_t scan_timeout_secs = 10;
    LimitAction timeout_action = LimitAction::Deny;
    LimitAction oversize_action = LimitAction::Allow;
    std::size_t workers = 0;
    std::vector<std::string> skip_fs_types;
    bool operator==(const Realtime&) const = default;
};

struct Engine {
    std::string signatures_dir;
    std::string local_rules_dir;
    bool allow_unsigned_signatures = false;
    uint64_t max_scan_size_mb = 256;
    uint32_t max_archive_depth = 8;
    uint64_t max_archive_files = 20000;
    uint64_t max_extracted_mb = 2048;
    uint64_t max_compression_ratio = 250;
    bool heuristics = true;
    bool detect_pua = true;
    bool operator==(const Engine&) const = default;
};

struct Rootkit {
    bool enabled = true;
    uint64_t interval_minutes = 60;
    std::vector<std::string> checks;
    uint64_t startup_delay_secs = 120;
    bool operator==(const Rootkit&) const = default;
};

struct Mail {
    bool enabled = false;
    std::string listen;
    MailAction action = MailAction::Reject;
    uint64_t max_message_mb = 64;
    uint64_t scan_timeout_secs = 30;
    bool add_status_header = true;
    bool operator==(const Mail&) const = default;
};

struct ResponseRule {
    std::optional<std::string> path_prefix;
    std::optional<std::string> category;
    ResponseMode mode = ResponseMode::Alert;
    bool operator==(const ResponseRule&) const = default;
};

// The `[response]` section (the name `Response` is the control socket's
// reply). Its key `default` is the field `default_mode`.
struct ResponseConfig {
    ResponseMode default_mode = ResponseMode::BlockAndQuarantine;
    std::vector<ResponseRule> rules;
    std::vector<std::string> extra_protected_paths;
    std::vector<std::string> excepciones_sha256;
    bool operator==(const ResponseConfig&) const = default;
};

struct Quarantine {
    std::string dir;
    uint32_t retention_days = 90;
    uint64_t max_size_mb = 4096;
    bool users_can_restore = false;
    bool operator==(const Quarantine&) const = default;
};

struct Logging {
    std::string level;
    std::string events_file;
    bool operator==(const Logging&) const = default;
};

struct Updates {
    bool enabled = true;
    std::string url;
    uint64_t interval_minutes = 60;
    // Read from the file and held, never written back.
    std::string channel;
    bool check_on_start = true;
    bool operator==(const Updates&) const = default;
};

struct Sensors {
    bool enabled = true;
    bool monitor_exec = true;
    bool monitor_modules = true;
    bool monitor_ptrace = true;
    bool enforce = true;
    bool flag_temp_exec = false;
    std::vector<std::string> module_loader_allowlist;
    std::vector<std::string> debugger_allowlist;
    bool monitor_inline = true;
    bool monitor_pipes = true;
    bool agentes_estrictos = true;
    bool operator==(const Sensors&) const = default;
};

struct Console {
    bool enabled = false;
    std::string url;
    // A secret: shown masked everywhere, still written to the file.
    std::string enroll_token;
    uint64_t interval_secs = 60;
    bool ship_events = true;
    bool operator==(const Console&) const = default;
};

struct Telemetria {
    bool enabled = false;
    std::string url;
    bool enviar_muestras = false;
    uint64_t max_muestra_mb = 32;
    std::vector<std::string> excluir_rutas;
    uint64_t interval_minutes = 360;
    std::string ca_file;
    bool operator==(const Telemetria&) const = default;
};

struct Firewall {
    bool enabled = false;
    std::string modo;
    std::string perfil;
    std::string entrada;
    std::string salida;
    std::string reenvio;
    std::vector<std::string> reglas;
    std::vector<std::string> excepciones;
    std::vector<std::string> excepciones_temporales;
    std::vector<std::string> interfaces_confianza;
    std::vector<std::string> bloqueadas;
    bool antibloqueo = true;
    uint32_t confirmar_segundos = 60;
    bool fuerza_bruta = true;
    std::vector<uint16_t> fuerza_bruta_puertos;
    uint32_t fuerza_bruta_intentos = 20;
    uint32_t fuerza_bruta_ventana_segundos = 60;
    uint32_t fuerza_bruta_bloqueo_minutos = 10;
    bool bloquear_c2 = true;
    uint32_t bloquear_c2_dias = 30;
    bool ping = true;
    bool registrar_descartes = false;
    bool operator==(const Firewall&) const = default;
};

struct Config {
    General general;
    Realtime realtime;
    Engine engine;
    Rootkit rootkit;
    Mail mail;
    ResponseConfig response;
    Quarantine quarantine;
    Logging logging;
    Updates updates;
    Sensors sensors;
    Console console;
    Telemetria telemetria;
    Firewall firewall;
    bool operator==(const Config&) const = default;
};

// Factory defaults.
Config config_default();
General general_default();
Realtime realtime_default();
ResponseConfig response_default();
Sensors sensors_default();
Firewall firewall_default();
Updates updates_default();
// The sections without a builder of their own, as config_default holds them.
Engine engine_default();
Rootkit rootkit_default();
Mail mail_default();
Quarantine quarantine_default();
Logging logging_default();
Console console_default();
Telemetria telemetria_default();

// "unix:" + run directory + "/milter.sock".
std::string default_mail_listen();

// Bytes of a size in megabytes (units of 2^20), saturating instead of
// wrapping: a wrapped limit would silently scan nothing.
uint64_t mb_to_bytes(uint64_t mb);

}  // namespace vorlandmere::config
