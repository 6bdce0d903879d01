// Start-up of the protection service, step by step in its fixed order: the
// signal mask before any thread, logging before the first event, the store
// and the events file before any module can detect a threat, the firewall
// before any module runs, the control socket last, readiness at the end.
#include "vorlandmere/service/daemon.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/cli/localized.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/migracion.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/service/log_targets.hpp"
#include "vorlandmere/service/notify.hpp"
#include "main_loop.hpp"

namespace vorlandmere::service {

namespace {

using i18n::t;
using i18n::t_plural;

ServiceError os_error(int code) { return ServiceError::of(os_error_text(code)); }

void log_key(log::Level level, std::string_view key, const log::Fields& fields = {}) {
    log::event_key(level, log_target::kDova, key, fields);
}

Result<void, ServiceError> migrate_only(bool root) {
    if (!root) return err(ServiceError::of(t("svc.main.migrate_root")));
    const auto report = config::migrate_layout("/");
    for (const auto& item : report.migrated) std::printf("%s\n", t("svc.main.migrated", {{"item", item}}).c_str());
    std::fflush(stdout);
    for (const auto& item : report.not_migrated)
        std::fprintf(stderr, "%s\n", t("svc.main.not_migrated", {{"item", item}}).c_str());
    if (!report.not_migrated.empty())
        return err(ServiceError::of(
            t_plural("svc.main.unmigrated", static_cast<int64_t>(report.not_migrated.size()))));
    return ok();
}

void log_started(const core::ScanEngine& engine) {
    log_key(log::Level::Info, "svc.main.started",
            {{"version", std::string(kVersion)},
             {"hashes", std::to_string(engine.hash_signatures())},
             {"reglas", std::to_string(engine.rule_count())}});
}

void check_mount_namespace() {
    if (mount_namespaces_differ("/proc/self/ns/mnt", "/proc/1/ns/mnt").value_or(false))
        log_key(log::Level::Warn, "svc.main.namespaced");
}

}  // namespace

// A configuration file that is not there is no configuration to run with:
// the check, the start and a reload all refuse it alike rather than fall
// back to the factory settings, which is not what the administrator put in
// place. No restart can cure it.
static std::optional<ServiceError> missing_config(const std::string& config_path) {
    struct stat st {};
    if (::stat(config_path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    return ServiceError::of(t("svc.main.config_missing", {{"path", utf8::decode_lossy(config_path)}}), kExitConfigInvalid);
}

Result<Loaded, ServiceError> load_signatures(const std::string& config_path,
                                             std::span<const core::Ed25519PublicKey> keys) {
    if (auto missing = missing_config(config_path)) return err(std::move(*missing));
    auto c = config::load_config(config_path);
    if (c.is_err()) return err(ServiceError::of(config::config_error_fmt(c.error()), kExitConfigInvalid));
    auto engine = core::load_engine(c->engine, keys);
    if (engine.is_err())
        return err(ServiceError::of(core::engine_error_text(engine.error()))
                       .wrapped(t("svc.main.loading_signatures", {{"dir", utf8::decode_lossy(c->engine.signatures_dir)}})));
    Loaded out;
    out.config = std::make_shared<const config::Config>(std::move(c).value());
    out.engine = std::make_shared<const core::ScanEngine>(std::move(engine).value());
    return out;
}

Result<Loaded, ServiceError> load_signatures(const std::string& config_path) {
    return load_signatures(config_path, core::trusted_keys());
}

Result<quarantine::QuarantineStore, ServiceError> open_quarantine(const config::Config& c) {
    auto store = quarantine::store_open(c.quarantine.dir, c.response.extra_protected_paths, c.quarantine.max_size_mb);
    if (store.is_err()) return err(ServiceError::of(quarantine::to_string(store.error())));
    return std::move(store).value();
}

void quarantine_maintenance(const quarantine::QuarantineStore& store, uint32_t retention_days) {
    auto purged = quarantine::store_purge_expired(store, retention_days);
    if (purged.is_err()) {
        log_key(log::Level::Warn, "svc.main.quarantine_purge_failed", {{"error", quarantine::to_string(purged.error())}});
    } else if (*purged > 0) {
        log_key(log::Level::Info, "svc.main.quarantine_purged", {{"eliminados", std::to_string(*purged)}});
    }
    auto pruned = quarantine::store_prune(store);
    if (pruned.is_err())
        log_key(log::Level::Warn, "svc.main.quarantine_cap_failed", {{"error", quarantine::to_string(pruned.error())}});
}

namespace {

void sleep_until_monotonic(std::chrono::steady_clock::time_point deadline) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    timespec at{};
    at.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
    // An absolute deadline: a signal that interrupts the sleep only makes
    // it start again towards the same instant.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace

void quarantine_maintenance_thread(std::shared_ptr<ServiceState> state, std::chrono::seconds interval) {
    for (;;) {
        sleep_until_monotonic(std::chrono::steady_clock::now() + interval);
        // The retention in force now; a reload meanwhile changes the next pass.
        const auto snapshot = state->current_config();
        quarantine_maintenance(state->quarantine, snapshot->quarantine.retention_days);
    }
}

std::optional<bool> mount_namespaces_differ(const std::string& self_link, const std::string& init_link) {
    std::error_code e1, e2;
    const auto self = std::filesystem::read_symlink(self_link, e1);
    const auto init = std::filesystem::read_symlink(init_link, e2);
    if (e1 || e2) return std::nullopt;
    return self != init;
}

void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

Result<void, ServiceError> run_daemon(const Args& args, const ModuleHooks& hooks) {
    // 1. Only the main thread's wait takes these; every later thread
    //    inherits the mask.
    const sigset_t signals = service_signals();
    if (int e = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); e != 0) return err(os_error(e));

    // The unit's stop-post step: nothing but the firewall, with no
    // configuration to read, so a broken file cannot keep an unconfirmed
    // rule set in force.
    if (args.firewall_restaurar) {
        log::init_logging("info");
        auto restored = hooks.firewall_restore_confirmed();
        log::flush_log();
        if (restored.is_err()) return err(ServiceError::of(std::move(restored).error()));
        return ok();
    }

    // 2-4. Migration: alone with --migrar, automatically at every root start.
    const bool root = ::geteuid() == 0;
    if (args.migrar) return migrate_only(root);
    std::optional<config::MigrationReport> migration;
    if (root) migration = config::migrate_layout("/");

    if (auto missing = missing_config(args.config)) return err(std::move(*missing));

    // 5, 6. A first reading only for the log level.
    {
        auto first = config::load_config(args.config);
        if (first.is_err())
            return err(ServiceError::of(config::config_error_fmt(first.error()), kExitConfigInvalid));
        log::init_logging(first->logging.level);
    }

    // 7.
    if (migration) {
        for (const auto& change : migration->migrated) log_key(log::Level::Info, "svc.main.migration", {{"cambio", change}});
        for (const auto& item : migration->not_migrated)
            log_key(log::Level::Error, "svc.main.migration_failed", {{"error", item}});
    }

    // 8. The configuration and engine the service runs with.
    VL_TRY(Loaded loaded, load_signatures(args.config, hooks.bundle_keys));
    const config::Config& cfg = *loaded.config;
    const uint64_t hashes = loaded.engine->hash_signatures();
    const uint64_t rules = loaded.engine->rule_count();

    // 9.
    if (args.check) {
        std::printf("%s\n%s\n", t("svc.main.config_valid", {{"path", utf8::decode_lossy(args.config)}}).c_str(),
                    t("svc.main.signatures", {{"hashes", t_plural("count.hashes", static_cast<int64_t>(hashes))},
                                                               {"rules", t_plural("count.rules", static_cast<int64_t>(rules))}}).c_str());
        std::fflush(stdout);
        return ok();
    }

    // 10.
    if (!root) return err(ServiceError::of(t("svc.main.must_be_root", {{"program", std::string(kProgram)}})));

    // 11.
    if (hashes == 0 && rules == 0)
        log_key(log::Level::Warn, "svc.main.no_signatures", {{"dir", utf8::decode_lossy(cfg.engine.signatures_dir)}});

    // 12.
    raise_open_file_limit();

    // 13, 14. The service does not start without its store.
    VL_TRY(quarantine::QuarantineStore store, open_quarantine(cfg));
    quarantine_maintenance(store, cfg.quarantine.retention_days);

    // 15, 16. The events file is opened with the event log; without it the
    // log keeps events in memory only.
    auto state = std::make_shared<ServiceState>(std::move(store), cfg.logging.events_file);
    state->config.store(loaded.config);
    state->engine.store(loaded.engine);
    state->started_at = std::chrono::steady_clock::now();
    state->config_path = args.config;
    state->firewall = hooks.make_firewall_shared();
    state->firewall_active = hooks.firewall_active;
    state->block_c2_from_file = hooks.block_c2_from_file;
    state->operations = hooks.operations;
    state->bundle_keys = hooks.bundle_keys;

    // 17.
    hooks.firewall_restore(state, cfg);

    // 19.
    check_mount_namespace();

    // 20. Handles already started are dropped without a stop when a later
    //     start fails: the process is about to end.
    Modules m;
    {
        auto rt = hooks.realtime_start(state);
        if (rt.is_err()) {
            ServiceError e = std::move(rt).error();
            // Where the kernel refuses fanotify (a container's seccomp
            // filter, a kernel built without it), say which setting lets
            // the service start without it.
            if (e.exit_status == kExitFacilityRefused)
                e.causes.push_back(t("svc.main.setting_off", {{"setting", "realtime.enabled"}}));
            return err(std::move(e));
        }
        m.realtime = std::move(rt).value();
    }
    m.sensors = hooks.sensors_start(state);
    state->sensors_active.store(m.sensors.loaded);
    m.console = hooks.console_start(state);
    m.telemetria = hooks.telemetria_start(state);
    m.rootkit = hooks.start_rootkit_scheduler(state);
    m.updates = hooks.updates_start(state);
    {
        auto ipc = hooks.ipc_start(state);
        if (ipc.is_err()) return err(std::move(ipc).error());
        m.ipc = std::move(ipc).value();
    }

    // 21. Never joined; without it the service runs without timed passes.
    try {
        spawn_named("cuarentena", [state, interval = hooks.quarantine_interval] {
            quarantine_maintenance_thread(state, interval);
        }).detach();
    } catch (const std::system_error&) {
    }

    // 18, 22. "Started" only once every module is up: a start that fails
    //     above never logged it.
    log_started(*loaded.engine);
    notify_service_manager("READY=1");

    // 23.
    return signal_loop(state, hooks, std::move(m));
}

cli::Command service_command() {
    cli::Command cmd;
    cmd.name = std::string(kProgram);
    cmd.bin_name = std::string(kProgram);
    cmd.display_name = std::string(kDisplayName);
    cmd.version = std::string(kVersion);
    cmd.about = t("svc.main.about");

    cli::Arg config = cli::option("config", "config", cli::path(), {std::string(kDefaultConfigPath)});
    config.help = t("svc.main.arg_config");
    config.value_names = {"CONFIG"};

    cli::Arg check = cli::flag("check", "check");
    check.help = t("svc.main.arg_check");

    cli::Arg migrar = cli::flag("migrar", "migrar");
    migrar.help = t("svc.main.arg_migrar");

    cli::Arg restaurar = cli::flag("firewall_restaurar", "firewall-restaurar");
    restaurar.help = t("svc.main.arg_firewall_restaurar");

    cmd.args = {std::move(config), std::move(check), std::move(migrar), std::move(restaurar)};
    return cmd;
}

Args args_from_matches(const cli::Matches& m) {
    Args a;
    a.config = m.get_one("config").value_or(std::string(kDefaultConfigPath));
    a.check = m.flag("check");
    a.migrar = m.flag("migrar");
    a.firewall_restaurar = m.flag("firewall_restaurar");
    return a;
}

int daemon_main(int argc, char** argv, const ModuleHooks& hooks) {
    (void)i18n::current_lang();
    const cli::Command cmd = cli::localize_command(service_command());
    const cli::Matches matches = cli::get_matches_localized(cmd, argc, argv);
    auto outcome = run_daemon(args_from_matches(matches), hooks);
    int status = 0;
    if (outcome.is_err()) {
        // Said once, as the program's own last line, at the priority of an
        // error when standard error is the journal.
        const std::string text = outcome.error().render();
        log::flush_log();
        const std::string line =
            std::string(log::journal_priority(log::Level::Error)) + std::string(kProgram) + ": " + text + "\n";
        (void)write_all(STDERR_FILENO, line);
        status = outcome.error().exit_status;
    }
    // Threads that are never joined (the log writer, `cuarentena`, modules
    // released unstopped) may still run: the process ends here without
    // static destructors pulling objects from under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace vorlandmere::service
