// What the main thread does once the service is ready: wait for SIGHUP,
// SIGINT or SIGTERM, one at a time, and reload or stop. Reload and stop both
// run here, so they never overlap; a signal that arrives meanwhile stays
// pending until the next wait.
#pragma once

#include <signal.h>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::service {

// The handles of the running modules, kept by the main thread.
struct Modules {
    RealtimeHandle realtime;
    SensorsHandle sensors;
    ModuleHandle console;
    ModuleHandle telemetria;
    ModuleHandle rootkit;
    ModuleHandle updates;
    ModuleHandle ipc;
};

// SIGTERM, SIGINT and SIGHUP.
sigset_t service_signals();

// Reloads on SIGHUP until SIGINT or SIGTERM, then stops the modules and
// returns success. A failed wait stops nothing and returns the system error.
Result<void, ServiceError> signal_loop(const StatePtr& state, const ModuleHooks& hooks, Modules modules);

// Configuration and signatures read again; on success the new snapshots are
// published and real-time protection, sensors, console and telemetry are
// each started anew before their old instance stops.
void reload(const StatePtr& state, const ModuleHooks& hooks, Modules& modules);

// The stop sequence for the signal `sig`: the clients' way in closes first,
// real-time protection last, then the log is drained (2 s at most).
void stop(ServiceState& state, const ModuleHooks& hooks, Modules modules, int sig);

}  // namespace vorlandmere::service
