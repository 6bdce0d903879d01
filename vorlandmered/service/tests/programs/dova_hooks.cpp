// The service with recording hooks: every module start and stop appends one
// line with the module's instance number ("start realtime 1", "stop ipc 1",
// "start realtime 2" after a reload) to the file named by
// VORLANDMERE_TEST_HOOKS_LOG. Further variables:
// - VORLANDMERE_TEST_HOOKS_FAIL: the start that fails, "realtime" or "ipc";
//   "realtime-restart" fails every real-time start after the first;
//   "realtime-refused" fails it as a kernel that refuses fanotify does.
// - VORLANDMERE_TEST_HOOKS_HOLD: seconds the firewall re-apply of a reload
//   takes.
// - VORLANDMERE_TEST_HOOKS_WAITER: a thread that reads `started`, waits on
//   `reload_done` for the next reload to finish and records what it sees.
// - VORLANDMERE_TEST_HOOKS_BUSY: a detached thread that never ends.
// - VORLANDMERE_TEST_HOOKS_QUARANTINE_SECS: the maintenance interval.
// The control socket's stop records the reload counters and
// `sensors_active` first; a static object records its destructor, which
// must never run; SIGUSR1 has a handler that does nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/service/daemon.hpp"

using namespace vorlandmere;
using namespace vorlandmere::service;

namespace {

void record(const std::string& line) {
    const char* path = std::getenv("VORLANDMERE_TEST_HOOKS_LOG");
    if (path == nullptr) return;
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) (void)write_all(fd.get(), line + "\n");
}

struct RecordsItsDestructor {
    ~RecordsItsDestructor() { record("static destructor"); }
} g_static_probe;

bool failing(const char* name) {
    const char* fail = std::getenv("VORLANDMERE_TEST_HOOKS_FAIL");
    return fail != nullptr && std::string(fail) == name;
}

const char* env_or_null(const char* name) { return std::getenv(name); }

// The instance number of the next start of `name`, from 1.
int next_instance(const std::string& name) {
    static std::mutex mu;
    static auto* counts = new std::map<std::string, int>;
    std::lock_guard lk(mu);
    return ++(*counts)[name];
}

std::string outcome_text(ReloadStatus::Outcome o) {
    switch (o) {
        case ReloadStatus::Outcome::None: return "none";
        case ReloadStatus::Outcome::Success: return "success";
        case ReloadStatus::Outcome::Failure: return "failure";
    }
    return "?";
}

// A module thread that runs until its stop flag is set, and records that.
ModuleHandle idle_module(const std::string& name, int n, std::function<void()> before_stop = {}) {
    const std::string id = name + " " + std::to_string(n);
    record("start " + id);
    return ModuleHandle::spawn(name, [id, before_stop](const std::atomic<bool>& stop) {
        while (!stop.load()) ::usleep(10000);
        if (before_stop) before_stop();
        record("stop " + id);
    });
}

void start_waiter(const StatePtr& state) {
    spawn_named("esperando", [state] {
        std::unique_lock lk(state->reload_mu);
        const uint64_t read = state->reload.started;
        record("waiting started=" + std::to_string(read));
        const bool woke = state->reload_done.wait_for(lk, std::chrono::seconds(30),
                                                      [&] { return state->reload.finished >= read + 1; });
        record(std::string(woke ? "woke" : "timed out") + " started=" + std::to_string(state->reload.started) +
               " finished=" + std::to_string(state->reload.finished) + " last=" + outcome_text(state->reload.last) +
               " hashes=" + std::to_string(state->current_engine()->hash_signatures()) +
               " error=" + state->reload.error);
    }).detach();
}

void start_busy(const StatePtr& state) {
    spawn_named("ocupado", [state] {
        record("busy running");
        for (;;) {
            (void)state->current_config();
            ::usleep(1000);
        }
    }).detach();
}

void nothing(int) {}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = nothing;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);

    ModuleHooks h = default_hooks();
    if (const char* secs = env_or_null("VORLANDMERE_TEST_HOOKS_QUARANTINE_SECS"))
        h.quarantine_interval = std::chrono::seconds(std::atoi(secs));
    h.make_firewall_shared = [] {
        record("make firewall");
        return std::shared_ptr<FirewallShared>();
    };
    h.firewall_restore = [](const StatePtr&, const config::Config&) { record("restore firewall"); };
    h.firewall_reapply = [](const StatePtr&, const config::Firewall&) {
        record("reapply firewall");
        if (const char* hold = env_or_null("VORLANDMERE_TEST_HOOKS_HOLD")) ::sleep(std::atoi(hold));
    };
    h.realtime_start = [](const StatePtr&) -> Result<RealtimeHandle, ServiceError> {
        const int n = next_instance("realtime");
        if (failing("realtime") || (n > 1 && failing("realtime-restart"))) {
            record("fail realtime " + std::to_string(n));
            return err(ServiceError::of("realtime refused").wrapped("test start failed"));
        }
        if (failing("realtime-refused")) {
            record("fail realtime " + std::to_string(n));
            return err(ServiceError::of("fanotify refused", kExitFacilityRefused));
        }
        // Each instance watches as many filesystems as its number.
        return RealtimeHandle{idle_module("realtime", n), static_cast<uint64_t>(n)};
    };
    // Every sensors instance counts as loaded, so `sensors_active` shows
    // whether the flag follows the running instance.
    h.sensors_start = [](const StatePtr&) { return SensorsHandle{idle_module("sensors", next_instance("sensors")), true}; };
    auto plain = [](const char* name) {
        return [name](const StatePtr&) { return idle_module(name, next_instance(name)); };
    };
    h.console_start = plain("console");
    h.telemetria_start = plain("telemetria");
    h.start_rootkit_scheduler = plain("rootkit");
    h.updates_start = plain("updates");
    h.ipc_start = [](const StatePtr& state) -> Result<ModuleHandle, ServiceError> {
        if (failing("ipc")) {
            record("fail ipc");
            return err(ServiceError::of("ipc refused"));
        }
        if (env_or_null("VORLANDMERE_TEST_HOOKS_WAITER")) start_waiter(state);
        if (env_or_null("VORLANDMERE_TEST_HOOKS_BUSY")) start_busy(state);
        std::weak_ptr<ServiceState> weak = state;
        return idle_module("ipc", next_instance("ipc"), [weak] {
            if (auto s = weak.lock()) {
                std::lock_guard lk(s->reload_mu);
                record("reloads started=" + std::to_string(s->reload.started) +
                       " finished=" + std::to_string(s->reload.finished) + " last=" + outcome_text(s->reload.last) +
                       " sensors_active=" + std::to_string(s->sensors_active.load()));
            }
        });
    };
    return daemon_main(argc, argv, h);
}
