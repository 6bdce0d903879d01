// The body of every real-time worker: take events from a queue and, for
// each, answer it (from the verdict cache, by a limit, or after a scan),
// cache the verdict, mark clean files, and carry out the response.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/procesos/secretos.hpp"
#include "vorlandmere/realtime/event.hpp"
#include "vorlandmere/realtime/tables.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::realtime {

using EventRef = std::shared_ptr<RealtimeEvent>;
using EventQueue = Receiver<EventRef>;

// Lower bounds of a real-time scan over the loaded engine's own limits.
inline constexpr uint32_t kRealtimeMaxDepth = 3;
inline constexpr uint64_t kRealtimeMaxFiles = 1000;
inline constexpr uint64_t kRealtimeMaxExtracted = 64ull << 20;
inline constexpr uint64_t kRealtimeEntryCap = 32ull << 20;

// Time kept back before the deadline to write the answer, and the least
// time a scan is given.
inline constexpr std::chrono::milliseconds kAnswerMargin{250};
inline constexpr std::chrono::milliseconds kMinScanBudget{50};

core::ScanLimits realtime_limits(const core::ScanLimits& engine_limits);
// The time left until `deadline` less the margin, never below 50 ms.
std::chrono::nanoseconds scan_budget(Instant deadline, Instant now);
// The instant the memory and claim waits give up.
Instant cut_off(Instant deadline);
// The programs of the suite that keep a user's settings in
// <home>/.config/vorlandmere/<program>/.
inline constexpr std::array<std::string_view, 1> kSettingsPrograms = {"vorlandmere-anv"};

// The home folder of a user id; nothing for an unknown user.
using HomeLookup = std::function<std::optional<std::string>(uid_t)>;
// The system's user database.
std::optional<std::string> passwd_home(uid_t uid);

// Whether `path`, a file with status `st`, is one of the suite's own settings
// files: a regular file directly in <home>/.config/vorlandmere/<program>/,
// <home> being the home of the user who owns it and <program> one of
// kSettingsPrograms. Those are opened without a scan; anything else in such a
// folder is scanned like any file.
bool is_user_settings_file(std::string_view path, const struct stat& st, const HomeLookup& home_of);

// Whether some process has the file behind `fd` (opened read-only) open for
// writing, a writable shared mapping included; true as well when the kernel
// cannot tell.
bool open_for_writing(int fd);

// Whether a file starting with `head` needs extraction memory: a known
// container, or an ELF image packed with UPX.
bool needs_extraction_memory(std::string_view head);

struct Worker {
    std::shared_ptr<const FanotifyGroup> group;
    std::shared_ptr<service::ServiceState> state;
    std::shared_ptr<const std::atomic<bool>> stop;
    // Permission workers record what they scan in this slot.
    std::optional<std::size_t> busy_slot;

    // Process-wide unless a test brings its own.
    RealtimeTables* tables = &process_tables();
    std::atomic<bool>* evictable_marks = &evictable_ignore_marks();
    Timing timing;
    std::string proc_root = "/proc";
    procesos::KeyVerdictSetup key_setup;
    // Called right before the engine runs (tests slow the scan or count it).
    std::function<void(const RealtimeEvent&)> before_scan;
    // Called when the worker is done with an event (tests wait for it).
    std::function<void(const RealtimeEvent&)> after_event;
    // The scan itself; unset: the engine's scan_file. Tests stand in a
    // report (a time-out, say) without depending on how fast the machine is.
    std::function<Result<records::ScanReport, records::EngineError>(const core::ScanEngine&, int fd, const std::string& path,
                                                                    std::chrono::nanoseconds budget, const core::ScanLimits&)>
        scan;
    HomeLookup home_of = passwd_home;
};

// Receives until the queue disconnects, or until the stop flag is seen
// while the queue is idle; events taken after the stop are allowed unscanned.
void scan_realtime_event(const Worker& worker, EventQueue& queue);

// One event, start to end.
void process_event(const Worker& worker, RealtimeEvent& event);

// The warning written when an event is answered by a limit rather than by
// its verdict: the event, how long it waited and ran, and what every
// permission worker is busy with.
void log_limit_event(const RealtimeEvent& event, bool allow, std::string_view message, const BusySlots& busy,
                     Instant now);

}  // namespace vorlandmere::realtime
