// The service with recording hooks: every module start and stop appends one
// line ("start realtime", "stop ipc", ...) to the file named by
// VORLANDMERE_TEST_HOOKS_LOG, and the start named by
// VORLANDMERE_TEST_HOOKS_FAIL ("realtime" or "ipc") fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vorlandmere/base/fsutil.hpp"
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

bool failing(const char* name) {
    const char* fail = std::getenv("VORLANDMERE_TEST_HOOKS_FAIL");
    return fail != nullptr && std::string(fail) == name;
}

// A module thread that runs until its stop flag is set, and records that.
ModuleHandle idle_module(const char* name) {
    record(std::string("start ") + name);
    return ModuleHandle::spawn(name, [name](const std::atomic<bool>& stop) {
        while (!stop.load()) ::usleep(10000);
        record(std::string("stop ") + name);
    });
}

}  // namespace

int main(int argc, char** argv) {
    ModuleHooks h = default_hooks();
    h.make_firewall_shared = [] {
        record("make firewall");
        return std::shared_ptr<FirewallShared>();
    };
    h.firewall_restore = [](const StatePtr&, const config::Config&) { record("restore firewall"); };
    h.realtime_start = [](const StatePtr&) -> Result<RealtimeHandle, ServiceError> {
        if (failing("realtime")) {
            record("fail realtime");
            return err(ServiceError::of("realtime refused").wrapped("test start failed"));
        }
        return RealtimeHandle{idle_module("realtime"), 0};
    };
    h.sensors_start = [](const StatePtr&) { return SensorsHandle{idle_module("sensors"), false}; };
    auto plain = [](const char* name) {
        return [name](const StatePtr&) { return idle_module(name); };
    };
    h.console_start = plain("console");
    h.telemetria_start = plain("telemetria");
    h.start_rootkit_scheduler = plain("rootkit");
    h.updates_start = plain("updates");
    h.ipc_start = [](const StatePtr&) -> Result<ModuleHandle, ServiceError> {
        if (failing("ipc")) {
            record("fail ipc");
            return err(ServiceError::of("ipc refused"));
        }
        return idle_module("ipc");
    };
    return daemon_main(argc, argv, h);
}
