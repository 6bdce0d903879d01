/*
 * Runs the rootkit checks on a timer and turns their findings into security events. The scheduler
 * thread waits out the startup delay, scans, then sets the next due time from the interval in the
 * current configuration, looking at its stop flag between short sleeps. A scan records its events
 * first, then logs a summary, and at last stores its report under rootkit_mu. Configured check
 * names that the table does not know only cause warnings.
 */
#include "vorlandmere/service/rootkit.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/service/log_targets.hpp"

namespace vorlandmere::service {

namespace {

using std::chrono::steady_clock;
// Bounds the nap between looks at the stop flag: stopping waits for about this long at most, plus
// the rest of a scan already running.
constexpr std::chrono::milliseconds kStopCheck{500};

void warn_key(std::string_view key, log::Fields fields = {}) {
    log::event_key(log::Level::Warn, log_target::kRootkit, key, std::move(fields));
}

// A warning whose message takes arguments.
void warn_text(std::string_view key, const i18n::Args& args) {
    if (!log::enabled(log::Level::Warn, log_target::kRootkit)) return;
    log::warn(log_target::kRootkit, i18n::t(key, args));
}

}  // namespace

records::SecurityEvent rootkit_finding_event(const records::Finding& finding, const DateTime& time) {
    records::SecurityEvent e;
    e.time = time;
    e.source = records::Source::Rootkit;
    // The event shows a single path: the first piece of evidence, or the check's own name when
    // there is none. The full list goes into the detection's location.
    e.path = finding.evidence.empty() ? finding.check : finding.evidence.front();
    records::Detection d;
    d.name = "Rootkit.Check." + finding.check;
    d.kind = records::DetectionKind::Heuristic;
    d.severity = finding.severity;
    d.category = "rootkit";
    d.location = finding.evidence;
    e.detections.push_back(std::move(d));
    e.action = records::Action::alerted();
    return e;
}

records::Report run_rootkit_scan(ServiceState& state) {
    // One snapshot for the whole run, whatever a reload swaps in meanwhile.
    const auto cfg = state.current_config();
    const rootkit::RootkitOptions options;
    // An empty list means every check, not none.
    records::Report report = cfg->rootkit.checks.empty() ? rootkit::run_all_checks(options)
                                                         : rootkit::run_checks(options, cfg->rootkit.checks);

    // Repeats within a day are dropped by the event log, not here.
    for (const auto& finding : report.findings)
        state.events.record_event(rootkit_finding_event(finding, system_clock().wall()), std::nullopt);

    for (const auto& error : report.errors) warn_text("svc.rk.error", {{"error", error}});
    const std::string ms = std::to_string(report.duration_ms);
    if (!report.findings.empty()) {
        warn_key("svc.rk.findings", {{"hallazgos", std::to_string(report.findings.size())}, {"ms", ms}});
    } else {
        log::event_key(log::Level::Info, log_target::kRootkit, "svc.rk.clean",
                       {{"chequeos", std::to_string(report.checks_run.size())}, {"ms", ms}});
    }

    const auto ended = steady_clock::now();
    {
        std::lock_guard lock(state.rootkit_mu);
        // The new report replaces the previous one; end time and report change together under the
        // lock.
        state.last_rootkit_run.emplace(ended, report);
    }
    return report;
}

std::vector<std::string> unknown_rootkit_checks(const config::Rootkit& section) {
    const auto& table = rootkit::rootkit_checks();
    std::vector<std::string> unknown;
    for (const auto& id : section.checks) {
        const bool known = std::any_of(table.begin(), table.end(), [&](const auto& c) { return c.id == id; });
        // An unknown name is kept once, in order of first appearance: a list x, y, x with neither
        // in the table gives x, y.
        if (!known && std::find(unknown.begin(), unknown.end(), id) == unknown.end()) unknown.push_back(id);
    }
    return unknown;
}

void warn_unknown_rootkit_checks(const ServiceState& state) {
    const auto cfg = state.current_config();
    for (const auto& id : unknown_rootkit_checks(cfg->rootkit)) warn_text("svc.rk.unknown_check", {{"id", id}});
}

steady_clock::time_point saturating_due(steady_clock::time_point from, uint64_t secs) {
    using Dur = steady_clock::duration;
    const auto max = steady_clock::time_point::max();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(max - from).count();
    // Clamping keeps the addition below from overflowing: with 100 seconds of room, 99 are added,
    // while 100 or more give the latest time point. A negative room is caught first, since the
    // cast would turn it into a huge number.
    if (room < 0 || secs >= static_cast<uint64_t>(room)) return max;
    return from + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<int64_t>(secs)));
}

void rootkit_scheduler(const std::atomic<bool>& stop, ServiceState& state, std::chrono::seconds startup_delay,
                       const RootkitSchedulerEnv& env) {
    const auto now = [&] { return env.clock.monotonic(); };
    // A negative delay counts as zero, which makes the first scan due at once.
    auto due = saturating_due(now(), static_cast<uint64_t>(std::max<int64_t>(startup_delay.count(), 0)));
    while (!stop.load()) {
        if (now() >= due) {
            if (env.run) {
                env.run(state);
            } else {
                run_rootkit_scan(state);
            }
            // Read afresh after each run, so a reloaded interval takes effect when the next due
            // time is set; 0 is raised to 1 minute.
            const uint64_t minutes = std::max<uint64_t>(state.current_config()->rootkit.interval_minutes, 1);
            // Tested before multiplying, because the product could wrap to a short interval;
            // saturating_due turns the maximum into the latest time point.
            const uint64_t secs = minutes > std::numeric_limits<uint64_t>::max() / 60
                                      ? std::numeric_limits<uint64_t>::max()
                                      : minutes * 60;
            // Counted from the end of the run: a 10-minute scan with a 60-minute interval starts
            // about every 70 minutes.
            due = saturating_due(now(), secs);
        }
        if (env.sleep) {
            env.sleep(kStopCheck);
        } else {
            std::this_thread::sleep_for(kStopCheck);  // resumes after a signal for the rest of the time
        }
    }
}

ModuleHandle start_rootkit_scheduler(const StatePtr& state, const RootkitSchedulerEnv& env) {
    warn_unknown_rootkit_checks(*state);
    const config::Rootkit section = state->current_config()->rootkit;
    if (!section.enabled) {
        warn_key("svc.rk.disabled");
        return ModuleHandle{};
    }
    const auto delay = section.startup_delay_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::chrono::seconds::max()
                           : std::chrono::seconds(static_cast<int64_t>(section.startup_delay_secs));
    ModuleHandle handle;
    try {
        handle = ModuleHandle::spawn("rootkit", [state, delay, env](const std::atomic<bool>& stop) {
            rootkit_scheduler(stop, *state, delay, env);
        });
    } catch (const std::system_error& e) {
        // Requested runs still work; only the periodic ones are lost.
        warn_text("svc.rk.error", {{"error", i18n::os_error_text(e.code().value())}});
        return ModuleHandle{};
    }
    log::event_key(log::Level::Info, log_target::kRootkit, "svc.rk.active",
                   {{"cada_minutos", std::to_string(section.interval_minutes)}});
    return handle;
}

}  // namespace vorlandmere::service
