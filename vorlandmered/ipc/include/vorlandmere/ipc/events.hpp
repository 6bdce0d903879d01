// The event requests' reading of the events file: the newest lines of its
// last 8 MiB as JSON values, and the process-wide memory of the byte range
// already examined, so an unreadable line is reported once per file and not
// once per request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vorlandmere/ipc/reply.hpp"

namespace vorlandmere::ipc {

// At most this many bytes of the file's end are read per request.
inline constexpr uint64_t kEventsWindow = 8'388'608;
// The most entries one `events` request gathers.
inline constexpr uint64_t kEventsMax = 10'000;

// The number of entries an `events` request gathers for its `last`: 0
// counts as 1, more than 10,000 as 10,000.
uint64_t events_requested(uint64_t last);

// Which lines of which file were already looked at. Its lock is held only
// while the offsets are compared and the range updated.
class UnreadableMemory {
public:
    // The offsets among `unreadable` not yet examined in the file `inode`,
    // and the range [low, high) examined now merged into what is
    // remembered (or replacing it when the two are apart). A new inode
    // starts afresh with an empty range at `low`.
    uint64_t note(uint64_t inode, const std::vector<uint64_t>& unreadable, uint64_t low, uint64_t high);

private:
    std::mutex mu_;
    uint64_t inode_ = 0;
    uint64_t low_ = 0;
    uint64_t high_ = 0;
};

// The one memory of the service process.
UnreadableMemory& unreadable_memory();

struct EventsRead {
    std::vector<Value> entries;  // file order
    uint64_t unreadable = 0;     // unreadable lines not reported before
};

// The newest `count` lines of the last 8 MiB of `path` (the window's first
// line dropped when the file is larger, as it begins mid-event), each read
// as a JSON value and taken unchanged; blank lines are skipped and lines
// that do not read are left out and noted in `memory`. A file that cannot
// be opened, positioned or read gives no entries.
EventsRead read_events_file(const std::string& path, uint64_t count, UnreadableMemory& memory);

}  // namespace vorlandmere::ipc
