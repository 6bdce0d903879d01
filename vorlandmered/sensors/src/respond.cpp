/*
 * Turns a rule's detections into a recorded security event, after killing the process where that
 * is both wished and allowed. sensor_respond asks decide only if enforce and the wish to kill both
 * hold. decide then goes through the may_kill hook, the protected processes and the brake, in that
 * order, and returns what was really done. The brake belongs to the caller and carries the recent
 * kill attempts from one call to the next.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/policy.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::sensors {

namespace {

bool protected_name(std::string_view name) {
    for (auto n : kProtectedProcessNames)
        if (n == name) return true;
    return false;
}

bool is_protected(const PolicySetup& setup, const SensorEvent& event) {
    if (event.pid == 0 || event.pid == 1) return true;
    if (event.pid == setup.own_pid) return true;
    // On Linux, pid 2 is the parent of the kernel's threads.
    if (event.ppid == 2) return true;
    // The name may have changed since the event, so both the present one and the event's are
    // tested. If the present one cannot be read, the event's stands in for it.
    const auto comm_file = read_optional_text(setup.proc_root + "/" + std::to_string(event.pid) + "/comm");
    const std::string comm = comm_file.is_ok() && comm_file.value() ? std::string(utf8::trim(*comm_file.value())) : event.comm;
    if (!protected_name(comm) && !protected_name(event.comm)) return false;
    // A name is anyone's to take: it counts only for an installed program.
    const auto dirs = setup.installed_dirs.empty() ? procesos::installed_program_dirs() : setup.installed_dirs;
    return procesos::runs_installed_program(static_cast<int32_t>(event.pid), dirs, setup.proc_root);
}

// A pidfd stays bound to its process, so a pid reused meanwhile is never hit. Without one the
// answer is ESRCH; there is no falling back to the bare number. Returns 0 or the error number.
int kill_through_pidfd(const SensorEvent& event) {
    if (!event.pidfd) return ESRCH;
    // Through the system call: this C library's header declares the wrapper
    // without C linkage.
    return ::syscall(SYS_pidfd_send_signal, event.pidfd.get(), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
}

// Refused and protected targets leave before the brake is touched, so they use up none of its
// slots.
records::Action decide(const PolicySetup& setup, const SensorEvent& event, int32_t pid, KillBrake& brake) {
    if (setup.may_kill && !setup.may_kill(event)) return records::Action::alerted();
    if (is_protected(setup, event)) {
        log::event_key(log::Level::Warn, log_target::kSensors, "svc.sens.protected",
                       {{"pid", std::to_string(pid)}, {"comm", event.comm}});
        return records::Action::alerted();
    }
    // The brake does not loosen when the window has passed. Policy::handle resets it when the
    // configuration is replaced.
    if (brake.engaged) return records::Action::alerted();
    const MonoTime now = setup.clock.monotonic();
    // An instant exactly at the window's edge still counts; one in the
    // future cannot be aged and stops the pruning.
    while (!brake.kills.empty() && brake.kills.front() <= now && now - brake.kills.front() > kBrakeWindow)
        brake.kills.pop_front();
    // Were kBrakeKills 3, three attempts within the window would go ahead and the fourth would
    // engage the brake and only alert. Later calls return at the engaged test above, so this is
    // logged once per engagement.
    if (brake.kills.size() >= kBrakeKills) {
        brake.engaged = true;
        log::event_key(log::Level::Error, log_target::kSensors, "svc.sens.brake",
                       {{"cortes", std::to_string(kBrakeKills)},
                        {"minutos", std::to_string(kBrakeWindow.count() / 60)}});
        return records::Action::alerted();
    }
    // The slot is taken before the kill: a failed attempt counts too.
    brake.kills.push_back(now);
    // A kill hook must follow kill_through_pidfd: 0 for success, otherwise an error number.
    const int err = setup.kill ? setup.kill(event) : kill_through_pidfd(event);
    if (err == 0) return records::Action::killed_process(pid);
    log::event_key(log::Level::Warn, log_target::kSensors, "svc.sens.kill_failed",
                   {{"pid", std::to_string(pid)}, {"error", i18n::os_error_text(err)}});
    return records::Action::alerted();
}

}  // namespace

void sensor_respond(service::ServiceState& state, const PolicySetup& setup, bool enforce, const SensorEvent& event,
                    int32_t pid, std::string path, std::string exe, std::vector<records::Detection> detections,
                    bool kill_wish, KillBrake& brake) {
    // Decided before the event is built, so the record shows the outcome and not the wish. A
    // failed kill is recorded as an alert.
    records::Action action =
        enforce && kill_wish ? decide(setup, event, pid, brake) : records::Action::alerted();
    state.sensor_alerts.fetch_add(1);
    records::SecurityEvent ev;
    ev.time = setup.clock.wall();
    ev.source = records::Source::Sensor;
    ev.path = std::move(path);
    ev.pid = pid;
    ev.exe = std::move(exe);
    ev.detections = std::move(detections);
    ev.action = std::move(action);
    state.events.record_event(ev, std::nullopt);
}

}  // namespace vorlandmere::sensors
