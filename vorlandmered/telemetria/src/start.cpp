// The module's start and its hooks in the service core.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/telemetria/log_targets.hpp"
#include "vorlandmere/telemetria/telemetria.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::telemetria {

namespace {

// The control socket hands over its stop flag by reference; the agent keeps
// a flag of its own alive for workers it abandons. This mirrors the first
// into the second until the delivery is over.
class StopMirror {
public:
    // The flag is copied once before the thread starts, so a stop that is already set counts from
    // the first moment. The thread is started in the body, after all members are built, because it
    // uses each of them.
    explicit StopMirror(const std::atomic<bool>& outer) : outer_(outer) {
        flag_->store(outer.load());
        watcher_ = std::thread([this] {
            std::unique_lock lk(mu_);
            while (!done_) {
                if (outer_.load()) flag_->store(true);
                // The outer flag is a plain atomic that wakes nobody, so it is looked at every 50
                // ms. The wait gives up the mutex, which lets the destructor set done_ and end the
                // wait early.
                cv_.wait_for(lk, std::chrono::milliseconds(50));
            }
        });
    }
    // The watcher must be joined before the members it reads go away. The flag itself is shared,
    // so a copy held elsewhere outlives this object and keeps its last value.
    ~StopMirror() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    const red::StopFlag& flag() const { return flag_; }

private:
    const std::atomic<bool>& outer_;
    red::StopFlag flag_ = red::new_stop_flag();
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace

service::ModuleHandle telemetria_start(const service::StatePtr& state, const TelemetrySetup& setup) {
    const auto cfg = state->current_config();
    if (!cfg) return {};
    const config::Telemetria& tel = cfg->telemetria;
    // One switch is enough, since samples can be sent without records, but without an address
    // neither starts a thread.
    if (!(tel.enabled || tel.enviar_muestras) || tel.url.empty()) return {};
    log::event_key(log::Level::Info, log_target::kTelemetria, "svc.tel.enabled",
                   {{"datos", tel.enabled ? "true" : "false"}, {"muestras", tel.enviar_muestras ? "true" : "false"}});
    red::StopFlag stop = red::new_stop_flag();
    try {
        // The thread owns copies of the pointer, the setup and the flag, because it goes on after
        // this call has returned.
        std::thread t = spawn_named("telemetria", [state, setup, stop] {
            std::error_code ignored;
            std::filesystem::create_directories(setup.state_dir + "/telemetria", ignored);
            const auto period = [&] {
                // The configuration is looked up again each round, so a new interval counts from
                // the next wait. Without a configuration the 0 becomes 15 minutes in
                // delivery_period.
                const auto c = state->current_config();
                return delivery_period(c ? c->telemetria.interval_minutes : 0);
            };
            run_periodic(period, setup, *stop, [&] {
                auto sent = send_telemetry(*state, setup, stop);
                if (sent.is_err())
                    log::event_key(log::Level::Debug, log_target::kTelemetria, "svc.tel.deliver_failed",
                                   {{"error", sent.error()}});
            });
        });
        // The handle gets the same flag the loop watches; setting it ends both the wait and a
        // running delivery.
        return service::ModuleHandle(stop, std::move(t));
    } catch (const std::system_error& e) {
        // When the system refuses a thread, the service goes on with a handle that has none.
        log::event_key(log::Level::Error, log_target::kTelemetria, "svc.tel.thread_failed", {{"error", i18n::os_error_text(e.code().value())}});
        return {};
    }
}

void install_telemetry_hooks(service::ModuleHooks& hooks, TelemetrySetup setup) {
    hooks.telemetria_start = [setup](const service::StatePtr& state) { return telemetria_start(state, setup); };
    hooks.operations.telemetry_collect =
        [setup](service::ServiceState& state) -> Result<service::TelemetryPending, std::string> {
        VL_TRY(PendingTelemetry pending, telemetry_collect(state, setup));
        // The preview keeps only what is shown: digests and sizes, without item ids or paths. The
        // cursor is dropped too, so looking at what is pending never moves the position.
        service::TelemetryPending shown;
        shown.lote.detecciones = std::move(pending.detecciones);
        for (auto& s : pending.samples) shown.muestras.push_back({std::move(s.sha256), s.bytes});
        return shown;
    };
    hooks.operations.send_telemetry = [setup](service::ServiceState& state, const std::atomic<bool>& stop) {
        // The mirror must live until send_telemetry returns, as it carries the caller's stop over
        // during the uploads.
        const StopMirror mirror(stop);
        return send_telemetry(state, setup, mirror.flag());
    };
}

}  // namespace vorlandmere::telemetria
