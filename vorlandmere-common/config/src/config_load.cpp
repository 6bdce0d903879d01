/*
 * Turns a configuration file into a checked Config. load_config reads the whole file, tests that
 * it is UTF-8, hands it to the TOML reader and then runs validate_config, stopping at the first
 * failure. Failures travel as a ConfigError whose kind says which of its other fields are filled,
 * and config_error_fmt relies on that when it words the message. A missing file is not a failure
 * and gives the built-in defaults. The firewall rules sit in validate_firewall, which returns a
 * plain message so that it can run without a whole Config; validate_config wraps that message.
 */
#include "vorlandmere/config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::config {

namespace {

using i18n::t;


// Reads a regular file whole. Opening does not block on a FIFO, and a
// folder or device is refused rather than read.
Result<std::string, int> read_regular(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // path from becoming the controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return err(errno);
    struct stat st;
    // The type is taken from the open descriptor, not from the path, so it describes the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return err(errno);
    if (!S_ISREG(st.st_mode)) return err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return read_all(fd.get());
}

// Both ends count as inside: 10 and 600 pass for the range 10 to 600, 9 and 601 do not.
bool in_range(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; }

Err<ConfigError> invalid(std::string_view key, const i18n::Args& args = {}) {
    return err(ConfigError::invalid(t(key, args)));
}

}  // namespace

// Fills only kind and message, the two fields config_error_fmt needs for Kind::Invalid.
ConfigError ConfigError::invalid(std::string message) {
    ConfigError e;
    e.kind = Kind::Invalid;
    e.message = std::move(message);
    return e;
}

Result<Config, ConfigError> load_config(const std::string& path) {
    auto text = read_regular(path);
    if (text.is_err()) {
        // ENOENT alone means "no configuration". A folder, a device or a permission error stays an
        // error, so an existing file that cannot be read is never replaced by defaults.
        if (text.error() == ENOENT) return config_default();
        ConfigError e;
        e.kind = ConfigError::Kind::Read;
        e.path = path;
        e.cause = os_error_text(text.error());
        return err(std::move(e));
    }
    if (!utf8::is_valid(*text)) {
        ConfigError e;
        e.kind = ConfigError::Kind::Read;
        e.path = path;
        e.cause = i18n::t("toml.bad_utf8");
        return err(std::move(e));
    }
    // The reader also registers the enrolment token when it succeeds, so the token is already
    // known if validation fails below.
    auto cfg = config_from_toml_text_svc(*text);
    if (cfg.is_err()) {
        ConfigError e;
        e.kind = ConfigError::Kind::Parse;
        e.path = path;
        e.parse = std::move(cfg).error();
        return err(std::move(e));
    }
    // The reader has settled types and key names; limits and dependencies between fields are
    // settled here.
    VL_TRY_VOID(validate_config(*cfg));
    return std::move(cfg).value();
}

Result<void, std::string> validate_firewall(const Firewall& f) {
    if (f.modo != "automatico" && f.modo != "principal" && f.modo != "complementario")
        return err(t("cfgcheck.fw_mode", {{"value", f.modo}}));
    // Pairs the field name with a pointer to its value so that the message can name the policy at
    // fault without copying the strings.
    for (auto [field, value] : {std::pair<const char*, const std::string*>{"entrada", &f.entrada},
                                {"salida", &f.salida}, {"reenvio", &f.reenvio}}) {
        if (*value != "permitir" && *value != "rechazar" && *value != "descartar")
            return err(t("cfgcheck.fw_policy", {{"field", field}, {"value", *value}}));
    }
    // Rules are parsed just to see whether they parse. The message counts from 1, so a fault in
    // reglas[0] is reported as rule 1.
    for (std::size_t i = 0; i < f.reglas.size(); ++i) {
        auto r = parse_fw_rule(f.reglas[i]);
        if (r.is_err()) return err(t("cfgcheck.fw_rule", {{"index", std::to_string(i + 1)}, {"error", r.error()}}));
    }
    for (const auto* list : {&f.excepciones, &f.bloqueadas}) {
        for (const auto& entry : *list) {
            auto a = parse_fw_address(entry);
            if (a.is_err()) return err(t("cfgcheck.fw_address", {{"error", a.error()}}));
        }
    }
    for (const auto& entry : f.excepciones_temporales) {
        auto tmp = parse_fw_temporary(entry);
        if (tmp.is_err()) return err(t("cfgcheck.fw_temp", {{"error", tmp.error()}}));
    }
    for (const auto& iface : f.interfaces_confianza) {
        // A mistyped address must not pass as an interface name and leave
        // the intended exception silently unapplied.
        const bool like_address = iface.find(':') != std::string::npos ||
                                  (!iface.empty() && iface[0] >= '0' && iface[0] <= '9' && iface.find('.') != std::string::npos);
        if (like_address) {
            auto a = parse_fw_address(iface);
            if (a.is_err()) return err(t("cfgcheck.fw_address", {{"error", a.error()}}));
        }
        // Trusted interfaces are exact names: no prefix wildcard.
        if (iface.find('*') != std::string::npos || !is_valid_interface_name(iface))
            return err(t("cfgcheck.fw_trusted_iface", {{"iface", iface}}));
    }
    if (!in_range(f.confirmar_segundos, 10, 600)) return err(t("cfgcheck.fw_confirm_secs"));
    if (!in_range(f.bloquear_c2_dias, 1, 365)) return err(t("cfgcheck.fw_c2_days"));
    // These limits apply only while the feature is on, so a disabled one may keep odd values. The
    // port list must then be non-empty and free of 0.
    if (f.fuerza_bruta) {
        bool ports_ok = !f.fuerza_bruta_puertos.empty();
        for (uint16_t p : f.fuerza_bruta_puertos) ports_ok = ports_ok && p != 0;
        if (!ports_ok) return err(t("cfgcheck.fw_bf_ports"));
        if (!in_range(f.fuerza_bruta_intentos, 2, 1000)) return err(t("cfgcheck.fw_bf_attempts"));
        if (!in_range(f.fuerza_bruta_ventana_segundos, 1, 3600)) return err(t("cfgcheck.fw_bf_window"));
        if (!in_range(f.fuerza_bruta_bloqueo_minutos, 1, 10080)) return err(t("cfgcheck.fw_bf_block"));
    }
    return ok();
}

Result<void, ConfigError> validate_config(const Config& c) {
    for (const auto& entry : c.response.excepciones_sha256) {
        // Surrounding blanks are allowed because is_excepted_sha256 trims the entry as well.
        if (!is_sha256_hex(utf8::trim(entry))) return invalid("cfgcheck.sha256_exception", {{"hash", entry}});
    }
    if (!in_range(c.realtime.scan_timeout_secs, 1, 120)) return invalid("cfgcheck.rt_timeout");
    for (const auto* list : {&c.realtime.watched_paths, &c.realtime.excluded_paths, &c.response.extra_protected_paths})
        for (const auto& p : *list)
            if (p.empty() || p[0] != '/') return invalid("cfgcheck.path_absolute", {{"path", p}});
    if (c.rootkit.enabled && c.rootkit.interval_minutes == 0) return invalid("cfgcheck.rootkit_interval");
    if (c.mail.enabled && !in_range(c.mail.scan_timeout_secs, 1, 300)) return invalid("cfgcheck.mail_timeout");
    if (c.mail.enabled && !c.mail.listen.starts_with("unix:") && !c.mail.listen.starts_with("inet:"))
        return invalid("cfgcheck.mail_listen");
    if (c.updates.enabled && !in_range(c.updates.interval_minutes, 15, 1440)) return invalid("cfgcheck.updates_interval");
    if (c.updates.enabled && !c.updates.url.starts_with("https://") && !c.updates.url.starts_with("http://"))
        return invalid("cfgcheck.updates_url");
    if (c.console.enabled && !in_range(c.console.interval_secs, 15, 3600)) return invalid("cfgcheck.console_interval");
    // The console's token and signed reports never travel in the clear.
    if (c.console.enabled && !c.console.url.starts_with("https://")) return invalid("cfgcheck.console_url");
    if (c.engine.max_archive_depth > 32) return invalid("cfgcheck.archive_depth");
    // A given URL must be https even with telemetry off; an empty one passes here and is refused
    // at the end only if something is to be sent.
    if (!c.telemetria.url.empty() && !c.telemetria.url.starts_with("https://")) return invalid("cfgcheck.telemetry_https");
    if (!in_range(c.telemetria.interval_minutes, 15, 1440)) return invalid("cfgcheck.telemetry_interval");
    if (!in_range(c.telemetria.max_muestra_mb, 1, 256)) return invalid("cfgcheck.telemetry_sample_size");
    auto fw = validate_firewall(c.firewall);
    if (fw.is_err()) return err(ConfigError::invalid(std::move(fw).error()));
    if ((c.telemetria.enabled || c.telemetria.enviar_muestras) && c.telemetria.url.empty())
        return invalid("cfgcheck.telemetry_url_needed");
    return ok();
}

std::string config_error_fmt(const ConfigError& e) {
    switch (e.kind) {
        case ConfigError::Kind::Read:
            // A path is bytes and need not be valid UTF-8, hence the lossy decoding before it goes
            // into a message.
            return t("cfgcheck.read_failed", {{"path", utf8::decode_lossy(e.path)}, {"error", e.cause}});
        case ConfigError::Kind::Parse:
            return t("cfgcheck.invalid_in", {{"path", utf8::decode_lossy(e.path)}, {"error", read_error_text(e.parse)}});
        case ConfigError::Kind::Invalid:
            return t("cfgcheck.invalid", {{"error", e.message}});
    }
    return e.message;
}

bool is_excepted_sha256(const Config& c, std::string_view sha256) {
    // Without this test, an entry that trims to nothing would match an empty hash.
    if (sha256.empty()) return false;
    for (const auto& entry : c.response.excepciones_sha256)
        if (utf8::ascii_iequal(utf8::trim(entry), sha256)) return true;
    return false;
}

}  // namespace vorlandmere::config
