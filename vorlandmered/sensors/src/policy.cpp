#include "vorlandmere/sensors/policy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/procinfo.hpp"

namespace vorlandmere::sensors {

namespace {

bool has_prefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool in_temp(std::string_view f) { return has_prefix(f, "/tmp/") || has_prefix(f, "/var/tmp/"); }
bool in_shm(std::string_view f) { return has_prefix(f, "/dev/shm/") || has_prefix(f, "/run/shm/"); }

constexpr uint32_t kTmpfsMagic = 0x01021994;
constexpr uint32_t kHugetlbfsMagic = 0x958458f6;
constexpr std::string_view kDeletedMark = " (deleted)";

bool under_any(const ebpf::ExecFile& file, const std::vector<Policy::Folder>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return file_under(file, f); });
}

// The folder and its parents up to its filesystem's root; 0 when a parent
// cannot be looked at.
uint32_t depth_on_filesystem(const std::string& path, const struct stat& folder) {
    uint32_t depth = 1;
    struct stat at = folder;
    std::string up = path;
    while (depth < ebpf::kDirsWalked) {
        up += "/..";
        struct stat parent {};
        if (::stat(up.c_str(), &parent) != 0) return 0;
        if (parent.st_dev != at.st_dev || parent.st_ino == at.st_ino) return depth;
        ++depth;
        at = parent;
    }
    return depth;
}

std::vector<Policy::Folder> folders_of(const std::vector<std::string>& paths) {
    std::vector<Policy::Folder> out;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back({path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                           depth_on_filesystem(path, st)});
    }
    return out;
}

// The path of a program that lies directly in one of `folders`, from the
// kernel's facts and the name it gave; nothing when it lies deeper.
std::optional<std::string> path_in_folder(const SensorEvent& event, const std::vector<Policy::Folder>& folders) {
    if (event.exe_name.empty() || event.exe_name.size() >= ebpf::kExeNameLen - 1) return std::nullopt;
    for (const auto& f : folders)
        if (file_under(event.file, f) && f.depth != 0 && event.file.depth == f.depth)
            return join_path(f.path, event.exe_name) + (event.file.nlink == 0 ? std::string(kDeletedMark) : "");
    return std::nullopt;
}

}  // namespace

bool file_under(const ebpf::ExecFile& file, const Policy::Folder& folder) {
    return file.known() && file.dev == folder.dev &&
           std::find(file.dirs.begin(), file.dirs.end(), folder.ino) != file.dirs.end();
}

bool runs_memory_file(const SensorEvent& event) {
    const ebpf::ExecFile& f = event.file;
    return f.known() && f.depth == 0 && (f.magic == kTmpfsMagic || f.magic == kHugetlbfsMagic) &&
           event.exe_name.starts_with("memfd:");
}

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
    // Opened before the first look, so a mount made in between is signalled.
    mount_table_.reset(::open(setup_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
    find_folders();
}

bool Policy::mounts_changed() {
    if (!mount_table_) return true;
    // The kernel flags the table's descriptor at every mount and unmount of
    // this namespace; a poll that reports it also clears it.
    pollfd p{mount_table_.get(), POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

void Policy::find_folders() {
    temp_folders_ = folders_of(setup_.temp_dirs);
    shm_folders_ = folders_of(setup_.shm_dirs);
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
        find_folders();  // a folder may have been mounted since
    }
    current_ = cfg.get();
    switch (event.kind) {
    case SensorEventKind::Exec:
        if (mounts_changed()) find_folders();
        prepare_exec_path(event);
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
        // Arguments sent only for a pipe end are no inline code.
        if (cfg->sensors.monitor_inline && setup_.rules.inline_code && (event.flags == 0 || (event.flags & ebpf::ARGS_INLINE)))
            setup_.rules.inline_code(*this, event, *cfg);
        if (cfg->sensors.monitor_pipes && setup_.rules.pipeline && (event.flags & ebpf::ARGS_PIPE))
            setup_.rules.pipeline(*this, event, *cfg);
        break;
    }
    current_ = nullptr;
}

void Policy::prepare_exec_path(SensorEvent& event) const {
    // The path is only shown: the rules judge the file the kernel named.
    // A path through a descriptor ("/dev//fd/3" included) or a relative one
    // is replaced by what the process runs, while that can still be read.
    if (!ebpf::exec_path_hides_program(event.filename)) return;
    if (auto link = read_link_lossy(setup_.proc_root + "/" + std::to_string(event.pid) + "/exe")) {
        event.filename = std::move(*link);
        return;
    }
    // Gone already: the link as it read when the record came, the folder
    // the kernel's facts put the file in, or a memory file's name.
    if (event.exe_path) {
        event.filename = *event.exe_path;
        return;
    }
    const std::string normal = lexical_path(event.filename);
    const bool descriptor = normal.starts_with("/dev/fd/") || normal.starts_with("/proc/");
    if (!descriptor) return;
    auto in_folder = path_in_folder(event, temp_folders_);
    if (!in_folder) in_folder = path_in_folder(event, shm_folders_);
    if (in_folder)
        event.filename = std::move(*in_folder);
    else if (runs_memory_file(event))
        event.filename = "/" + event.exe_name + std::string(kDeletedMark);
}

void Policy::exec_rules(const SensorEvent& event, const config::Config& cfg) {
    // Prefix tests run on the lexical form, so "/dev//shm/x" and
    // "/tmp/../tmp/x" cannot pass for other places. They back up the
    // kernel's facts, which cover relative paths, descriptors and folders
    // reached through links.
    const std::string f = lexical_path(event.filename);
    const ebpf::ExecFile& file = event.file;
    const bool memfd = file.known() ? runs_memory_file(event) : f.find("memfd:") != std::string::npos;
    const bool deleted = file.known() ? file.nlink == 0 : f.ends_with(kDeletedMark);
    const bool shm = in_shm(f) || under_any(file, shm_folders_);
    const bool temp = in_temp(f) || under_any(file, temp_folders_);
    if (memfd) {
        memfd_copy_check(event, cfg);
    } else if (shm) {
        report_fileless(event, cfg);
    } else if (deleted && temp) {
        report_fileless(event, cfg);
    } else if (cfg.sensors.flag_temp_exec && temp) {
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
    const std::string name = event.filename.find("memfd:") != std::string::npos || event.exe_name.empty()
                                 ? memfd_name(event.filename)
                                 : memfd_name(event.exe_name);
    const auto candidates = installed_program_candidates(name, setup_.installed_dirs);
    if (candidates.empty()) return report_fileless(event, cfg);

    const std::string exe = setup_.proc_root + "/" + std::to_string(event.pid) + "/exe";
    UniqueFd mfd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat mst {};
    if (!mfd || ::fstat(mfd.get(), &mst) != 0) return report_fileless(event, cfg);
    // The pid may run another program by now: only the file of the exec counts.
    if (event.file.known() && static_cast<uint64_t>(mst.st_ino) != event.file.ino) return report_fileless(event, cfg);
    const auto digest = sha256_of_fd(std::move(mfd));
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
                              std::string described_path, std::string_view key_tail) {
    const std::string key = detection.name + ":" + std::to_string(event.pid) + ":" + std::string(key_tail);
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
