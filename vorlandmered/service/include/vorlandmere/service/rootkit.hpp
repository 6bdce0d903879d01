// Rootkit scans in the service: one operation for every run (the periodic
// thread "rootkit", the control socket's request, the console's command),
// which records each finding as a security event, logs the outcome and keeps
// the report as the service's last rootkit result. Runs are not serialised;
// each builds its own report on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::service {

// The event recorded for one finding: source rootkit, action alerted, the
// first evidence line (or the check id) as path, one heuristic detection
// "Rootkit.Check.<id>" whose location is the evidence.
records::SecurityEvent rootkit_finding_event(const records::Finding& finding, const DateTime& time);

// One run with the configuration current when it starts: the configured
// checks (all eight when none are listed), an event per finding, the log
// lines, and `last_rootkit_run` replaced. Returns the report.
records::Report run_rootkit_scan(ServiceState& state);

// The ids of `checks` that name no check, in order, each once.
std::vector<std::string> unknown_rootkit_checks(const config::Rootkit& section);
// One WARN `svc.rk.unknown_check` per such id of the current configuration;
// called at start-up and after every successful reload.
void warn_unknown_rootkit_checks(const ServiceState& state);

// `from` plus `secs` seconds, or the clock's last instant when that cannot
// be represented: a due time that saturates never comes.
std::chrono::steady_clock::time_point saturating_due(std::chrono::steady_clock::time_point from, uint64_t secs);

// What the periodic thread waits with and what it runs; tests drive time and
// replace the run.
struct RootkitSchedulerEnv {
    Clock clock = system_clock();
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep
    std::function<void(ServiceState&)> run;                // empty: run_rootkit_scan
};

// The body of the thread "rootkit": a run once `startup_delay` has passed,
// then `interval_minutes` (0 counting as 1, read after each run) after the
// end of each run, until `stop` is set; the flag is looked at every 500 ms.
void rootkit_scheduler(const std::atomic<bool>& stop, ServiceState& state, std::chrono::seconds startup_delay,
                       const RootkitSchedulerEnv& env = {});

// Logs the unknown check ids, then WARN `svc.rk.disabled` and no thread when
// the scheduler is off, else the thread "rootkit" and INFO `svc.rk.active`.
ModuleHandle start_rootkit_scheduler(const StatePtr& state, const RootkitSchedulerEnv& env = {});

}  // namespace vorlandmere::service
