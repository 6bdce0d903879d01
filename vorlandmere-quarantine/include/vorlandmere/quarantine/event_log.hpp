// The event log of a process: every security event goes through
// `record_event`, which drops repeats of real-time and rootkit events within
// a day (or by the caller's own rule), keeps the newest 256 in a ring with sequence numbers, logs a
// warning and appends one line to the events file, rotated at 50 MiB into
// `.1` (newest) to `.5`. Three locks (repeat keys, ring, file) are taken one
// after the other, never nested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::quarantine {

inline constexpr std::size_t kEventRingSize = 256;
inline constexpr std::size_t kRepeatKeysMax = 10000;
inline constexpr std::chrono::seconds kRepeatWindow{86400};
inline constexpr uint64_t kEventsFileRotateBytes = 52428800;  // 50 MiB
inline constexpr int kEventsFileCopies = 5;

// Which earlier event makes this one a repeat: the same key recorded less
// than `window` ago.
struct RepeatRule {
    std::string key;
    std::chrono::seconds window = kRepeatWindow;
};

struct RingEntry {
    records::SecurityEvent event;
    std::optional<uint32_t> owner;  // owner of the file concerned; none for rootkit and sensor events
    uint64_t seq = 0;
};

struct RecentEvents {
    uint64_t last = 0;  // the newest sequence number given out
    std::vector<std::pair<uint64_t, records::SecurityEvent>> events;
};

// "bloqueado", "cuarentena", "alerta", "cuarentena-fallida", "protegido", "terminado".
std::string_view action_word(records::ActionKind kind);
// path, NUL, the SHA-256 (or for an alert the detection names joined with
// ","), NUL, the action word.
std::string repeat_key(const records::SecurityEvent& e);

// Creates the parent folders (0750) and opens the file for appending,
// creating it with mode 0640, never through a symbolic link; readable as
// well where the file lets us, so that a writer can see whether the last
// line was left without its line feed.
Result<UniqueFd, OsError> open_event_log(const std::string& path);

class EventLog {
public:
    // Opens the events file (an empty path means none); a failure is logged
    // and retried at the next event.
    explicit EventLog(std::string events_path, Clock clock = system_clock());
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // None when the event's line was written (or there is no events file,
    // or the event was a repeat); otherwise why it was not, in the current
    // language, for the caller to show: the ring and the program log still
    // have the event.
    using Unrecorded = std::optional<std::string>;
    Unrecorded record_event(const records::SecurityEvent& event, std::optional<uint32_t> owner);
    // The same with the caller's own repeat rule instead of the built-in
    // one, whatever the event's source.
    Unrecorded record_event(const records::SecurityEvent& event, std::optional<uint32_t> owner, const RepeatRule& repeat);

    // Ring entries after `after`, oldest first; a filter uid other than 0
    // keeps only entries owned by that user.
    RecentEvents events_after(uint64_t after, uint32_t filter_uid) const;
    // The newest n entries owned by `uid`, oldest first.
    std::vector<records::SecurityEvent> last_events(uint32_t uid, std::size_t n) const;

    const std::string& events_path() const { return events_path_; }

private:
    bool is_repeat(const RepeatRule& rule);
    Unrecorded record_unfiltered(const records::SecurityEvent& event, std::optional<uint32_t> owner);
    Unrecorded append_line(const records::SecurityEvent& event);
    void rotate();

    const std::string events_path_;
    const Clock clock_;

    std::mutex keys_mu_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> recent_keys_;

    mutable std::mutex ring_mu_;
    std::deque<RingEntry> ring_;
    std::atomic<uint64_t> last_seq_{0};

    std::mutex file_mu_;
    UniqueFd file_;
};

struct EventsFile {
    std::vector<records::SecurityEvent> events;
    uint64_t bad_lines = 0;
};

// The events of a file's text, one per line (LF, an optional CR before it;
// blank lines skipped); every other line that is not exactly one event,
// one that is not valid UTF-8 included, counts as bad.
EventsFile events_file_read(std::string_view text);

// One warning for `count` lines of the events file at `path` that could not
// be read (nothing when the count is 0). Every reader of the file reports
// through here: the service's event requests, console shipping and
// telemetry, and the clients reading the file in local mode.
void log_unreadable_events(uint64_t count, std::string_view path);

}  // namespace vorlandmere::quarantine
