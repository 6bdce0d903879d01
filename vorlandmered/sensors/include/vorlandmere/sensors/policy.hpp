// The policy thread "sensores-politica": every kernel event judged against
// the sensor rules, repeated reports dropped, and each remaining report
// answered (alert, or a kill where enforce and the rule ask for it, with a
// brake on too many kills).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/ebpf/events.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::sensors {

using ebpf::SensorEvent;
using ebpf::SensorEventKind;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTempExecDetection = "Comportamiento.EjecucionEnTemporal";
inline constexpr std::string_view kFilelessDetection = "Comportamiento.EjecucionSinArchivo";

// Command names never killed, provided the process runs an installed
// program (a copy of a program under a chosen name is no protection). The
// last three are the kernel's 15-byte forms of longer names.
inline constexpr std::array<std::string_view, 21> kProtectedProcessNames = {
    "gdm",           "sshd",         "sddm",          "Xorg",           "login",           "agetty",
    "systemd",       "kwin_x11",     "Xwayland",      "ksmserver",      "dbus-daemon",     "dbus-broker",
    "sddm-helper",   "plasmashell",  "gnome-shell",   "kwin_wayland",   "systemd-udevd",   "systemd-logind",
    "systemd-journal", "dbus-broker-lau", "gdm-session-wor"};

// A report is dropped when the same key was reported less than this ago.
inline constexpr std::chrono::seconds kDuplicateWindow{8};
// Above this many keys, the filter forgets keys older than the window.
inline constexpr std::size_t kDuplicatePruneAbove = 4096;
// At most this many kills within the window; the next report engages the
// brake until the configuration changes.
inline constexpr std::size_t kBrakeKills = 5;
inline constexpr std::chrono::seconds kBrakeWindow{600};

using DuplicateFilter = std::unordered_map<std::string, MonoTime>;

// True when `key` was reported less than 8 seconds before `now` (or at a
// later instant); the stored instant is then left as it is. Otherwise the
// key is stored with `now`, and the filter pruned when it grew too large.
bool seen_recently(DuplicateFilter& filter, const std::string& key, MonoTime now);

struct KillBrake {
    std::deque<MonoTime> kills;  // oldest first
    bool engaged = false;
    void reset() {
        kills.clear();
        engaged = false;
    }
};

// A detection made by a sensor rule: kind heuristic, no location.
records::Detection heuristic_detection(std::string_view name, records::Severity severity, std::string_view category);

class Policy;

// Args events: code given inline to an interpreter (inline_rule.hpp).
void inline_code_rule(Policy& policy, const SensorEvent& event, const config::Config& cfg);

// The rules that live in their own layers plug in here; an unset rule sees
// nothing (the inline-code rule is set by default). Each gets the policy (for report_detection, seen_recently and
// the setup), the event and the snapshot of this event.
struct SensorRules {
    using Rule = std::function<void(Policy&, const SensorEvent&, const config::Config&)>;
    Rule pipeline;     // Exec events, and Args events sent for a pipe end, when monitor_pipes is on
    Rule module;       // Module events
    Rule ptrace;       // Ptrace events
    Rule inline_code = inline_code_rule;  // Args events, when monitor_inline is on
};

// Where the policy looks and how it acts; the defaults are the service's.
struct PolicySetup {
    std::string proc_root = "/proc";
    std::vector<std::string> installed_dirs;  // empty: the installed program folders
    // The folders whose programs count as started from a temporary folder,
    // and those of shared memory, found above the program's file by the
    // identity (device and inode) they have here.
    std::vector<std::string> temp_dirs = {"/tmp", "/var/tmp"};
    std::vector<std::string> shm_dirs = {"/dev/shm", "/run/shm"};
    // The mount table whose changes make the folders be looked up again (a
    // mount over a folder gives it another identity).
    std::string mountinfo = "/proc/self/mountinfo";
    Clock clock = system_clock();
    uint32_t own_pid = 0;  // 0: this process
    // Sends SIGKILL to the event's process; 0 or an errno. Unset: through
    // the event's pidfd, never by the bare pid.
    std::function<int(const SensorEvent&)> kill;
    // For tests only: a process it refuses is alerted and never killed, so
    // a test with enforce on can touch nothing but its own processes.
    std::function<bool(const SensorEvent&)> may_kill;
    SensorRules rules;
};

class Policy {
public:
    Policy(service::StatePtr state, PolicySetup setup);

    // Judges one event with the configuration snapshot current now.
    void handle(SensorEvent event);

    // The common report path: key, duplicate test, path and exe texts, then
    // the response. `described_path` is the path text of a Ptrace report;
    // the key is the detection's name, the pid and `key_tail`.
    void report_detection(const SensorEvent& event, records::Detection detection, bool kill_wish,
                          std::string described_path = {}, std::string_view key_tail = "0");
    bool seen_recently(const std::string& key);

    const PolicySetup& setup() const { return setup_; }
    service::ServiceState& state() { return *state_; }
    KillBrake& brake() { return brake_; }
    i18n::Lang lang() const { return lang_; }

    // A folder of `temp_dirs` or `shm_dirs` as found when the policy was
    // made, the configuration last changed or the mount table last changed.
    struct Folder {
        std::string path;
        uint64_t dev = 0;
        uint64_t ino = 0;
        // The directories from the folder up to its filesystem's root, both
        // counted: a file directly in the folder has this many above it.
        uint32_t depth = 0;
    };

private:
    void find_folders();
    // Whether the mount table changed since the last look (true the first
    // time when it cannot be watched: the folders are then looked up at
    // every execution).
    bool mounts_changed();
    void prepare_exec_path(SensorEvent& event) const;
    void exec_rules(const SensorEvent& event, const config::Config& cfg);
    void memfd_copy_check(const SensorEvent& event, const config::Config& cfg);
    void report_fileless(const SensorEvent& event, const config::Config& cfg);

    service::StatePtr state_;
    PolicySetup setup_;
    i18n::Lang lang_;
    std::shared_ptr<const config::Config> held_;
    const config::Config* current_ = nullptr;  // during handle()
    DuplicateFilter filter_;
    KillBrake brake_;
    std::vector<Folder> temp_folders_, shm_folders_;
    UniqueFd mount_table_;
};

// Whether the kernel's facts put the program's file inside `folder`: on its
// filesystem, with the folder among the directories above it.
bool file_under(const ebpf::ExecFile& file, const Policy::Folder& folder);

// Whether the program runs from a memory file (memfd_create): a file of
// shared memory or huge pages that no directory holds, and whose name the
// kernel starts with "memfd:".
bool runs_memory_file(const SensorEvent& event);

// The thread body: handles events until the channel is closed and drained.
void sensor_loop(service::StatePtr state, Receiver<SensorEvent> events, PolicySetup setup);

// The response to one report: kill when enforce and the wish allow it, the
// process is not protected and the brake lets it; count the alert; record
// the sensor event with no owner.
void sensor_respond(service::ServiceState& state, const PolicySetup& setup, bool enforce, const SensorEvent& event,
                    int32_t pid, std::string path, std::string exe, std::vector<records::Detection> detections,
                    bool kill_wish, KillBrake& brake);

}  // namespace vorlandmere::sensors
