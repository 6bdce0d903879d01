#include "main_loop.hpp"

#include <cerrno>
#include <utility>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/log_targets.hpp"
#include "vorlandmere/service/notify.hpp"

namespace vorlandmere::service {

namespace {

// An event whose message is a catalog text with arguments, looked up only
// when the event is written.
void log_text(log::Level level, std::string_view key, const i18n::Args& args) {
    if (!log::enabled(level, log_target::kDova)) return;
    log::event(level, log_target::kDova, i18n::t(key, args));
}

void finish_reload(ServiceState& state, ReloadStatus::Outcome outcome, std::string error) {
    std::lock_guard lk(state.reload_mu);
    ++state.reload.finished;
    state.reload.last = outcome;
    state.reload.error = std::move(error);
    // With the lock held, so a waiter that has just read `started` cannot
    // miss the wake-up.
    state.reload_done.notify_all();
}

}  // namespace

sigset_t service_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void reload(const StatePtr& state, const ModuleHooks& hooks, Modules& m) {
    notify_service_manager("RELOADING=1");
    {
        std::lock_guard lk(state->reload_mu);
        ++state->reload.started;
    }

    auto loaded = load_signatures(state->config_path, state->bundle_keys);
    if (loaded.is_err()) {
        // Nothing changes: the old snapshots, firewall and modules stay.
        // The outcome keeps the reason alone: whoever shows it says the
        // old configuration still holds in words of its own.
        std::string reason = loaded.error().render();
        if (log::enabled(log::Level::Error, log_target::kDova))
            log::error(log_target::kDova, i18n::t("svc.main.reload_failed", {{"error", reason}}));
        finish_reload(*state, ReloadStatus::Outcome::Failure, std::move(reason));
        notify_service_manager("READY=1");
        return;
    }
    const uint64_t hashes = loaded->engine->hash_signatures();
    const uint64_t rules = loaded->engine->rule_count();
    const config::Firewall firewall = loaded->config->firewall;

    // Readers that hold the old snapshot keep it until they let go.
    state->config.store(std::move(loaded->config));
    hooks.firewall_reapply(state, firewall);
    state->engine.store(std::move(loaded->engine));

    // The new instance runs before the old one stops, so protection never
    // pauses; if it cannot start, the old one goes on.
    if (auto rt = hooks.realtime_start(state); rt.is_ok()) {
        RealtimeHandle old = std::exchange(m.realtime, std::move(rt).value());
        hooks.realtime_stop(std::move(old));
    } else {
        log_text(log::Level::Error, "svc.main.rt_restart_failed", {{"error", rt.error().render()}});
    }

    SensorsHandle sensors = hooks.sensors_start(state);
    const bool sensors_loaded = sensors.loaded;
    sensors_stop(*state, hooks, std::exchange(m.sensors, std::move(sensors)));
    state->sensors_active.store(sensors_loaded);

    ModuleHandle console = hooks.console_start(state);
    module_handle_stop(std::exchange(m.console, std::move(console)));
    ModuleHandle telemetria = hooks.telemetria_start(state);
    module_handle_stop(std::exchange(m.telemetria, std::move(telemetria)));
    hooks.rootkit_reloaded(state);

    log::event_key(log::Level::Info, log_target::kDova, "svc.main.reloaded",
                   {{"hashes", std::to_string(hashes)},
                    {"reglas", std::to_string(rules)},
                    {"montajes", std::to_string(m.realtime.montajes)}});
    finish_reload(*state, ReloadStatus::Outcome::Success, {});
    notify_service_manager("READY=1");
}

void stop(ServiceState& state, const ModuleHooks& hooks, Modules m, int sig) {
    log::event_key(log::Level::Info, log_target::kDova, "svc.main.stopping",
                   {{"senal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    notify_service_manager("STOPPING=1");
    // No new connections from here on; open ones are not waited for.
    module_handle_stop(std::move(m.ipc));
    module_handle_stop(std::move(m.updates));
    module_handle_stop(std::move(m.rootkit));
    sensors_stop(state, hooks, std::move(m.sensors));
    module_handle_stop(std::move(m.console));
    module_handle_stop(std::move(m.telemetria));
    hooks.realtime_stop(std::move(m.realtime));
    // A change nobody confirmed must not outlive the service that would
    // have reverted it.
    hooks.firewall_stop(state);
    log::flush_log();
}

Result<void, ServiceError> signal_loop(const StatePtr& state, const ModuleHooks& hooks, Modules m) {
    const sigset_t signals = service_signals();
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&signals, &info);
        if (sig < 0) {
            // A handler of some other signal ran meanwhile: wait again.
            if (errno == EINTR) continue;
            // The modules are left running unstopped; the process ends.
            return err(ServiceError::of(os_error_text(errno)));
        }
        if (sig == SIGHUP) {
            reload(state, hooks, m);
            continue;
        }
        stop(*state, hooks, std::move(m), sig);
        return ok();
    }
}

}  // namespace vorlandmere::service
