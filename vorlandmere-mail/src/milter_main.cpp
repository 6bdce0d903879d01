#include "vorlandmere/mail/milter_main.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/cli/localized.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/engine_holder.hpp"
#include "vorlandmere/mail/listener.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::mail {

namespace {

using i18n::t;
using i18n::t_plural;

constexpr std::string_view kLimpiarHelp =
    "Uso interno de la unidad (`ExecStartPre=+`, como root): borra el socket viejo de `mail.listen` y termina. "
    "Ver [`socket`]";

void say(std::string_view text) {
    (void)vorlandmere::write_all(STDERR_FILENO, std::string(kMilterProgram) + ": " + std::string(text) + "\n");
}

// Non-empty components of `path`.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos) out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

// Removes the socket file at `path`; false, with the reason said, when it
// is still there.
bool remove_stale_socket(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    say(t("milter.socket_stale", {{"path", utf8::decode_lossy(path)}, {"error", os_error_text(errno)}}));
    return false;
}

// Starts a detached named thread; the system's error text when it cannot.
std::optional<std::string> start_detached(std::string name, std::function<void()> body) {
    try {
        spawn_named(std::move(name), std::move(body)).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return os_error_text(e.code().value());
    }
}

}  // namespace

cli::Command milter_command() {
    cli::Command cmd;
    cmd.name = std::string(kMilterProgram);
    cmd.bin_name = std::string(kMilterProgram);
    cmd.display_name = std::string(kMilterDisplayName);
    cmd.version = std::string(kMilterProgramVersion);
    cmd.about = t("milter.about");

    cli::Arg config = cli::option("config", "config", cli::path(), {std::string(kMilterDefaultConfig)});
    config.help = t("svc.main.arg_config");
    config.value_names = {"CONFIG"};

    cli::Arg check = cli::flag("check", "check");
    check.help = t("milter.help.check");

    cli::Arg limpiar = cli::flag("limpiar_socket", "limpiar-socket");
    limpiar.help = std::string(kLimpiarHelp);
    limpiar.hidden = true;

    cmd.args = {std::move(config), std::move(check), std::move(limpiar)};
    return cmd;
}

MilterArgs milter_args_from_matches(const cli::Matches& m) {
    MilterArgs a;
    a.config = m.get_one("config").value_or(std::string(kMilterDefaultConfig));
    a.check = m.flag("check");
    a.limpiar_socket = m.flag("limpiar_socket");
    return a;
}

bool directly_inside(std::string_view path, std::string_view dir) {
    if (path.empty() || path.front() != '/') return false;
    const std::size_t last_slash = path.rfind('/');
    const std::string_view name = path.substr(last_slash + 1);
    if (name.empty() || name == "..") return false;
    return components(path.substr(0, last_slash)) == components(dir);
}

int clean_stale_socket(const std::string& config_path) {
    auto c = config::load_config(config_path);
    if (c.is_err()) {
        say(config::config_error_fmt(c.error()));
        return 1;
    }
    const std::string& listen = c->mail.listen;
    const std::size_t colon = listen.find(':');
    if (colon == std::string::npos || listen.compare(0, colon, "unix") != 0) return 0;
    const std::string path = listen.substr(colon + 1);
    if (directly_inside(path, kMilterPostfixChrootDir)) return 0;
    if (!directly_inside(path, kMilterRunDir)) {
        say(t("milter.socket_outside", {{"path", utf8::decode_lossy(path)}, {"dir", std::string(kMilterRunDir)}}));
        return 0;
    }
    // The socket is made ready under a staging name beside it; one left by
    // a start that died half-way goes too (only a socket: anything else of
    // that name is someone else's).
    const std::string staging = transport::staging_path(path);
    struct stat st {};
    if (!staging.empty() && ::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        !remove_stale_socket(staging))
        return 1;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISSOCK(st.st_mode)) {
        say(t("milter.socket_not_socket", {{"path", utf8::decode_lossy(path)}}));
        return 0;
    }
    return remove_stale_socket(path) ? 0 : 1;
}

std::string MilterStartError::text() const {
    std::string out = message;
    for (const std::string& c : causes) out += ": " + c;
    return out;
}

Result<int, MilterStartError> milter_main(const std::string& config_path, bool check, const sigset_t& signals) {
    // 1. Logging is not set up yet: a configuration error is printed, never logged.
    auto loaded = config::load_config(config_path);
    if (loaded.is_err()) return err(MilterStartError{config::config_error_fmt(loaded.error()), {}});
    const config::Config cfg = std::move(loaded).value();

    // 2.
    log::init_logging(cfg.logging.level, log::Layout::Milter);

    // 3. The signatures load before --check and mail.enabled are looked at.
    auto built = build_engine_holder(cfg);
    if (built.is_err())
        return err(MilterStartError{
            t("milter.loading_signatures", {{"dir", utf8::decode_lossy(cfg.engine.signatures_dir)}}),
            {core::engine_error_text(built.error())}});
    EngineHolderPtr holder = std::move(built).value();
    std::size_t hashes = 0, rules = 0;
    {
        // Not kept: a reload must be able to free this engine.
        const CurrentEngine now = engine_holder_current(*holder);
        hashes = now.engine->hash_signatures();
        rules = now.engine->rule_count();
    }
    // Without a single signature every message would pass as clean: that
    // must not go unsaid.
    const std::string dir = utf8::decode_lossy(cfg.engine.signatures_dir);
    if (hashes == 0 && rules == 0)
        log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.no_signatures", {{"dir", dir}});

    // The socket is the safe choice; an inet address on the network lets
    // anyone who reaches it feed the filter and keep it busy. Said at
    // --check and at every start.
    if (cfg.mail.listen.starts_with("inet:") && inet_listen_reaches_network(cfg.mail.listen.substr(5)))
        log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.inet_exposed",
                       {{"direccion", utf8::decode_lossy(cfg.mail.listen.substr(5))}});

    // 4.
    if (check) {
        const std::string listen = utf8::decode_lossy(cfg.mail.listen);
        if (hashes == 0 && rules == 0) {
            log::flush_log();
            std::fputs((t("milter.config_no_signatures", {{"listen", listen}, {"dir", dir}}) + "\n").c_str(), stdout);
            return kMilterExitNoSignatures;
        }
        log::flush_log();
        const std::string line = t("milter.config_ok", {{"listen", listen},
                                                        {"hashes", t_plural("count.hashes", static_cast<int64_t>(hashes))},
                                                        {"rules", t_plural("count.rules", static_cast<int64_t>(rules))}});
        std::fputs((line + "\n").c_str(), stdout);
        return 0;
    }

    // 5.
    if (!cfg.mail.enabled) return err(MilterStartError{t("milter.disabled"), {}});

    // 6, 7. Both tries first, then the reports, the SIGHUP thread's first.
    const auto signal_failed = start_detached(
        "milter-senales", [config_path, holder, signals] { sighup_reload_thread(config_path, holder, signals); });
    const auto watcher_failed = start_detached("milter-firmas", [holder] { signature_watcher_thread(holder); });
    if (signal_failed)
        log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.signal_thread_failed",
                       {{"error", *signal_failed}});
    if (watcher_failed)
        log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.watcher_thread_failed",
                       {{"error", *watcher_failed}});

    // 8. Returns only when the listener cannot be opened.
    const MilterListenError e = serve_milter_listen_address(cfg.mail.listen, std::move(holder));
    MilterStartError out{e.message, {}};
    if (!e.cause.empty()) out.causes.push_back(e.cause);
    return err(std::move(out));
}

int parse_milter_args(int argc, char** argv) {
    // 1. Before any thread exists, so only the SIGHUP thread ever takes it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    if (int e = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); e != 0) {
        say(os_error_text(e));
        return 1;
    }

    // 2. Help and version end here with 0, a bad command line with 2.
    (void)i18n::current_lang();
    const cli::Command cmd = cli::localize_command(milter_command());
    const MilterArgs args = milter_args_from_matches(cli::get_matches_localized(cmd, argc, argv));

    // 3.
    if (args.limpiar_socket) return clean_stale_socket(args.config);

    // 4. The status a failed start-up ends with.
    int failure_status = 1;
    if (auto c = config::load_config(args.config); c.is_ok() && !c->mail.enabled && !args.check)
        failure_status = kMilterExitDisabled;

    // 5.
    auto outcome = milter_main(args.config, args.check, signals);
    int status = outcome.is_ok() ? outcome.value() : 0;
    if (outcome.is_err()) {
        // Pending log lines first, so the direct line ends standard error.
        log::flush_log();
        say(outcome.error().text());
        status = failure_status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached threads may still run: no static destructors under them.
    std::_Exit(status);
}

}  // namespace vorlandmere::mail
