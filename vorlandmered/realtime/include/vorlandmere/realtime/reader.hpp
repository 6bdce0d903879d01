// The reader: the one thread that reads an instance's fanotify group. It
// answers at once what needs no scan (its own process, its direct children,
// excluded and unwatched files, events it cannot resolve) and hands the rest
// to the worker pools, never waiting on them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/realtime/event.hpp"
#include "vorlandmere/realtime/tables.hpp"
#include "vorlandmere/service/state.hpp"
#include "vorlandmere/config/config.hpp"

namespace vorlandmere::realtime {

using EventRef = std::shared_ptr<RealtimeEvent>;
using WeakEventRef = std::weak_ptr<RealtimeEvent>;
using Heartbeat = std::shared_ptr<std::atomic<uint64_t>>;

inline constexpr std::size_t kPermissionQueueBound = 4096;
inline constexpr std::size_t kWriteQueueBound = 16384;
inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kMetadataSize = 24;
inline constexpr uint8_t kMetadataVersion = 3;
inline constexpr uint64_t kFanCloseWrite = 0x8;
inline constexpr std::string_view kServiceStateDir = config::kStateDir;

// Milliseconds since the process's reference instant (fixed at first use);
// 0 when `now` lies before it.
uint64_t heartbeat_millis(Instant now);
inline uint64_t heartbeat_now() { return heartbeat_millis(std::chrono::steady_clock::now()); }

// One metadata record as the kernel wrote it.
struct RawEvent {
    EventMetadata metadata;
    int32_t fd = -1;
    int32_t pid = 0;
};

// Every complete record in one read, each advanced by its own length; a
// record whose length is shorter than the metadata or runs past the end
// stops the walk.
std::vector<RawEvent> parse_events(const unsigned char* bytes, std::size_t len);

struct Reader {
    std::shared_ptr<const FanotifyGroup> group;
    std::shared_ptr<service::ServiceState> state;
    std::shared_ptr<const std::atomic<bool>> stop;
    Heartbeat heartbeat;
    Sender<EventRef> permission;
    Sender<EventRef> writes;
    Sender<WeakEventRef> deadlines;

    std::atomic<bool>* evictable_marks = &evictable_ignore_marks();
    // Where the files that are or were keys are remembered.
    RealtimeTables* tables = &process_tables();
    Timing timing;
    std::string proc_root = "/proc";
    std::string state_dir = std::string(kServiceStateDir);
    // The process whose events are its own and whose children are let
    // through; 0 takes the reader's process.
    pid_t own_pid = 0;
    // Called before each event is handled (tests hold the reader here).
    std::function<void()> before_event;
};

// Reader-local drop counters.
struct ReaderCounters {
    uint64_t descartados = 0;   // written files the write queue refused
    uint64_t sin_analizar = 0;  // permission events decided unscanned
};

// The body of "rt-lector": returns once the stop flag is seen and the group
// is drained.
void realtime_reader(Reader reader);

// One event of a read, with the snapshot loaded for that read.
void handle_event(Reader& reader, const RawEvent& raw, const config::Config& cfg, pid_t own_pid,
                  ReaderCounters& counters);

// Whether the reader answers `path` at once without a scan: under an
// excluded path, the quarantine folder or the state folder. (The suite's own
// settings files are recognised by the workers, which may ask the user
// database; the reader opens no file.)
bool exempt_path(std::string_view path, const config::Config& cfg, std::string_view state_dir);

// Whether the file behind `fd` lies on the filesystem of some watched path
// (true when that cannot be told).
bool on_watched_filesystem(int fd, const std::vector<std::string>& watched);

}  // namespace vorlandmere::realtime
