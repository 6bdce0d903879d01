#include "vorlandmere/sensors/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/procinfo.hpp"

namespace vorlandmere::sensors {

namespace {

bool has_prefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool in_temp(std::string_view f) { return has_prefix(f, "/tmp/") || has_prefix(f, "/var/tmp/"); }

}  // namespace

bool seen_recently(DuplicateFilter& filter, const std::string& key, MonoTime now) {
    if (auto it = filter.find(key); it != filter.end()) {
        const MonoTime t = it->second;
        if (t > now) return true;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - t) < kDuplicateWindow) return true;
    }
    filter[key] = now;
    if (filter.size() > kDuplicatePruneAbove)
        std::erase_if(filter, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kDuplicateWindow; });
    return false;
}

records::Detection heuristic_detection(std::string_view name, records::Severity severity, std::string_view category) {
    records::Detection d;
    d.name = std::string(name);
    d.kind = records::DetectionKind::Heuristic;
    d.severity = severity;
    d.category = std::string(category);
    return d;
}

Policy::Policy(service::StatePtr state, PolicySetup setup)
    : state_(std::move(state)), setup_(std::move(setup)), lang_(i18n::detect_language()) {
    if (setup_.installed_dirs.empty()) setup_.installed_dirs = procesos::installed_program_dirs();
    if (setup_.own_pid == 0) setup_.own_pid = static_cast<uint32_t>(::getpid());
    held_ = state_->current_config();
}

bool Policy::seen_recently(const std::string& key) {
    return sensors::seen_recently(filter_, key, setup_.clock.monotonic());
}

void Policy::handle(SensorEvent event) {
    std::shared_ptr<const config::Config> cfg = state_->current_config();
    if (!cfg) return;
    if (cfg != held_) {
        // A reload: the brake starts afresh, as its message promises.
        held_ = cfg;
        brake_.reset();
    }
    current_ = cfg.get();
    switch (event.kind) {
    case SensorEventKind::Exec:
        if (event.filename.starts_with("/dev/fd/") || event.filename.starts_with("/proc/")) {
            // Started through a descriptor: judge the program it runs.
            if (auto link = read_link_lossy(setup_.proc_root + "/" + std::to_string(event.pid) + "/exe"))
                event.filename = std::move(*link);
        }
        if (cfg->sensors.monitor_pipes && setup_.rules.pipeline) setup_.rules.pipeline(*this, event, *cfg);
        exec_rules(event, *cfg);
        break;
    case SensorEventKind::Module:
        if (setup_.rules.module) setup_.rules.module(*this, event, *cfg);
        break;
    case SensorEventKind::Ptrace:
        if (setup_.rules.ptrace) setup_.rules.ptrace(*this, event, *cfg);
        break;
    case SensorEventKind::Args:
        if (cfg->sensors.monitor_inline && setup_.rules.inline_code) setup_.rules.inline_code(*this, event, *cfg);
        break;
    }
    current_ = nullptr;
}

void Policy::exec_rules(const SensorEvent& event, const config::Config& cfg) {
    const std::string_view f = event.filename;
    const bool memfd = f.find("memfd:") != std::string_view::npos;
    if (has_prefix(f, "/dev/shm/")) {
        if (memfd)
            memfd_copy_check(event, cfg);
        else
            report_fileless(event, cfg);
    } else if (memfd) {
        memfd_copy_check(event, cfg);
    } else if (has_prefix(f, "/run/shm/")) {
        report_fileless(event, cfg);
    } else if (f.ends_with(" (deleted)") && in_temp(f)) {
        report_fileless(event, cfg);
    } else if (cfg.sensors.flag_temp_exec && in_temp(f)) {
        report_detection(event, heuristic_detection(kTempExecDetection, records::Severity::Medium, "behavior"), false);
    }
    // Anything else, a deleted program elsewhere included (the old file of a
    // package updated while it runs), is left alone.
}

void Policy::report_fileless(const SensorEvent& event, const config::Config& cfg) {
    report_detection(event, heuristic_detection(kFilelessDetection, records::Severity::High, "behavior"),
                     cfg.sensors.enforce);
}

void Policy::memfd_copy_check(const SensorEvent& event, const config::Config& cfg) {
    const auto candidates = installed_program_candidates(memfd_name(event.filename), setup_.installed_dirs);
    if (candidates.empty()) return report_fileless(event, cfg);

    const std::string exe = setup_.proc_root + "/" + std::to_string(event.pid) + "/exe";
    struct stat mst {};
    if (::stat(exe.c_str(), &mst) != 0) return report_fileless(event, cfg);
    const auto digest = sha256_of_fd(UniqueFd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!digest) return report_fileless(event, cfg);

    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || st.st_size != mst.st_size) continue;
        UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        const auto other = sha256_of_fd(std::move(fd));
        if (other && *other == *digest) {
            log::event_key(log::Level::Debug, log_target::kSensors, "svc.sens.memfd_copy",
                           {{"pid", std::to_string(event.pid)}, {"exe", event.filename}});
            return;
        }
    }
    report_fileless(event, cfg);
}

void Policy::report_detection(const SensorEvent& event, records::Detection detection, bool kill_wish,
                              std::string described_path) {
    const std::string key = detection.name + ":" + std::to_string(event.pid) + ":0";
    if (seen_recently(key)) return;

    std::string path, exe;
    if (event.kind == SensorEventKind::Exec || event.kind == SensorEventKind::Args) {
        path = event.filename;
        exe = event.filename;
    } else {
        if (event.kind == SensorEventKind::Module)
            path = i18n::tr_args(lang_, "svc.sens.module_load", {{"comm", event.comm}, {"module", event.filename}});
        else
            path = std::move(described_path);
        exe = read_link_lossy(setup_.proc_root + "/" + std::to_string(event.pid) + "/exe").value_or(event.comm);
    }
    const bool enforce = current_ ? current_->sensors.enforce : state_->current_config()->sensors.enforce;
    std::vector<records::Detection> detections;
    detections.push_back(std::move(detection));
    sensor_respond(*state_, setup_, enforce, event, static_cast<int32_t>(event.pid), std::move(path), std::move(exe),
                   std::move(detections), kill_wish, brake_);
}

void sensor_loop(service::StatePtr state, Receiver<SensorEvent> events, PolicySetup setup) {
    Policy policy(std::move(state), std::move(setup));
    while (auto event = events.recv()) policy.handle(std::move(*event));
}

}  // namespace vorlandmere::sensors
