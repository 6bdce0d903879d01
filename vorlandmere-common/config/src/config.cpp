// Factory defaults and the text forms of the configuration enumerations.
#include "vorlandmere/config/config.hpp"

#include <array>
#include <limits>

namespace vorlandmere::config {

namespace {

// Each name's position must equal its enumerator's numeric value: `to_string` indexes the array by
// that value and `from_names` casts the matching index back. Reordering one side alone would swap
// meanings with no error.
constexpr std::array<std::string_view, 2> kLimitNames{"allow", "deny"};
constexpr std::array<std::string_view, 3> kModeNames{"block_and_quarantine", "block", "alert"};
constexpr std::array<std::string_view, 3> kMailNames{"reject", "tag", "quarantine"};

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more.
template <std::size_t N>
std::string name_list(const std::array<std::string_view, N>& names) {
    if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return out;
}

// Matches exactly, case included, and gives the index of the first equal name as the enumerator.
// So "block" among the mode names gives index 1, while "Deny" among the limit names fails with
// "unknown variant `Deny`, expected `allow` or `deny`".
template <class E, std::size_t N>
Result<E, std::string> from_names(std::string_view s, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return err("unknown variant `" + std::string(s) + "`, expected " + name_list(names));
}

}  // namespace

// The argument must be a named enumerator, because the array index is not range-checked.
std::string_view to_string(LimitAction a) { return kLimitNames[static_cast<std::size_t>(a)]; }
std::string_view to_string(ResponseMode m) { return kModeNames[static_cast<std::size_t>(m)]; }
std::string_view to_string(MailAction a) { return kMailNames[static_cast<std::size_t>(a)]; }

Result<LimitAction, std::string> limit_action_from_str(std::string_view s) { return from_names<LimitAction>(s, kLimitNames); }
Result<ResponseMode, std::string> response_mode_from_str(std::string_view s) { return from_names<ResponseMode>(s, kModeNames); }
Result<MailAction, std::string> mail_action_from_str(std::string_view s) { return from_names<MailAction>(s, kMailNames); }

std::string default_mail_listen() { return "unix:" + std::string(kRunDir) + "/milter.sock"; }

// Saturates instead of wrapping: 3 gives 3145728, but 2^44 shifted by 20 would lose its only set
// bit and give 0, so anything above 2^44 - 1 gives the largest 64-bit value.
uint64_t mb_to_bytes(uint64_t mb) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return mb > (kMax >> 20) ? kMax : mb << 20;
}

General general_default() {
    // Values go in by position, so they depend on the order of the fields in `General`.
    return General{"maxima", {"vorlandmere-anv", "wheel", "sudo", "admin"}};
}

Realtime realtime_default() {
    Realtime r;
    r.watched_paths = {"/home", "/root", "/tmp", "/var/tmp", "/dev/shm", "/srv",
                       "/var/www", "/opt", "/usr/local", "/var/spool", "/var/mail"};
    // The signatures and quarantine folders and the events file set further down lie under the
    // last two paths; moving one of them means changing this list too.
    r.excluded_paths = {"/proc", "/sys", "/var/lib/vorlandmere/vorlandmere-anv", "/var/log/vorlandmere/vorlandmere-anv"};
    // Linux reports a FUSE mount as plain `fuse` or with a subtype such as `fuse.sshfs`, hence two
    // entries.
    r.skip_fs_types = {"fuse", "fuse.*", "nfs", "nfs4", "cifs", "smb3", "9p", "virtiofs", "ceph", "glusterfs"};
    return r;
}

Engine engine_default() {
    Engine e;
    e.signatures_dir = "/var/lib/vorlandmere/vorlandmere-anv/signatures";
    e.local_rules_dir = "/etc/vorlandmere/vorlandmere-anv/rules.d";
    return e;
}

// Nothing is overridden here, so the defaults are the type's own initializers.
Rootkit rootkit_default() { return Rootkit{}; }

Mail mail_default() {
    Mail m;
    m.listen = default_mail_listen();
    return m;
}

ResponseConfig response_default() {
    ResponseConfig r;
    // Adds one alert rule per category, in this order, with the rule's first field left unset.
    for (const char* cat : {"packed", "suspicious", "hacktool", "pua"})
        r.rules.push_back(ResponseRule{std::nullopt, std::string(cat), ResponseMode::Alert});
    return r;
}

Quarantine quarantine_default() {
    Quarantine q;
    q.dir = "/var/lib/vorlandmere/vorlandmere-anv/quarantine";
    return q;
}

Logging logging_default() { return Logging{"info", "/var/log/vorlandmere/vorlandmere-anv/events.jsonl"}; }

Updates updates_default() {
    Updates u;
    u.url = std::string(kDefaultUpdatesUrl);
    u.channel = "stable";
    return u;
}

Sensors sensors_default() {
    Sensors s;
    // `systemd-modules` is `systemd-modules-load` cut to the 15 bytes Linux keeps of a command
    // name.
    s.module_loader_allowlist = {"systemd", "systemd-udevd", "modprobe", "insmod", "kmod",
                                 "systemd-modules", "dracut", "mkinitrd", "kexec", "NetworkManager"};
    s.debugger_allowlist = {"gdb", "gdbserver", "strace", "ltrace", "lldb", "valgrind", "memcheck", "perf"};
    return s;
}

Console console_default() { return Console{}; }
Telemetria telemetria_default() { return Telemetria{}; }

Firewall firewall_default() {
    Firewall f;
    f.modo = "automatico";
    f.perfil = "servidor";
    f.entrada = "descartar";
    f.salida = "permitir";
    f.reenvio = "permitir";
    // With incoming traffic at `descartar`, this rule is the exception for SSH's usual port; the
    // same port is repeated in `fuerza_bruta_puertos`, so change both together.
    f.reglas = {"permitir entrada tcp puerto 22"};
    f.fuerza_bruta_puertos = {22};
    return f;
}

// `change_config_file` starts from this record when the file is missing. A section left out here
// would keep only its type's initializers and miss the values set above.
Config config_default() {
    Config c;
    c.general = general_default();
    c.realtime = realtime_default();
    c.engine = engine_default();
    c.rootkit = rootkit_default();
    c.mail = mail_default();
    c.response = response_default();
    c.quarantine = quarantine_default();
    c.logging = logging_default();
    c.updates = updates_default();
    c.sensors = sensors_default();
    c.console = console_default();
    c.telemetria = telemetria_default();
    c.firewall = firewall_default();
    return c;
}

}  // namespace vorlandmere::config
