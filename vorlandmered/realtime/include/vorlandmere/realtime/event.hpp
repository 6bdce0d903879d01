// The record of one fanotify event, shared by reference count between the
// reader, the queues and the workers (the deadline keeper holds weak
// references). It owns the event's descriptor and makes sure a permission
// event is answered exactly once: by whoever first flips `answered`, or
// with allow when its last strong reference goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorlandmere/procesos/secretos.hpp"
#include "vorlandmere/realtime/fanotify.hpp"

namespace vorlandmere::realtime {

using Instant = std::chrono::steady_clock::time_point;
using procesos::KeyKind;

// Instant arithmetic that stops at the ends of the clock's range instead of
// overflowing: deadlines and waits are computed from values a test, a
// suspended machine or a huge setting can push to either end.
Instant saturating_add(Instant at, std::chrono::nanoseconds d);
Instant saturating_sub(Instant at, std::chrono::nanoseconds d);
// `to - from`, clamped to the range of a nanosecond count.
std::chrono::nanoseconds saturating_between(Instant from, Instant to);

enum class RealtimeEventKind : uint8_t { Exec = 0, Open = 1, Write = 2 };

// "Exec", "Open" or "Write".
const char* kind_name(RealtimeEventKind kind);

struct EventMetadata {
    uint32_t event_len = 0;
    uint8_t vers = 0;
    uint8_t reserved = 0;
    uint16_t metadata_len = 0;
    uint64_t mask = 0;
};

class RealtimeEvent {
public:
    struct Fields {
        std::string path;
        std::optional<std::string> exe;
        Instant deadline{};
        Instant received_at{};
        EventMetadata metadata;
        int32_t fd = -1;  // owned from construction on
        int32_t pid = 0;
        RealtimeEventKind kind = RealtimeEventKind::Open;
        KeyKind key_kind = KeyKind::None;
    };
    RealtimeEvent(std::shared_ptr<const FanotifyGroup> group, Fields fields);
    ~RealtimeEvent();
    RealtimeEvent(const RealtimeEvent&) = delete;
    RealtimeEvent& operator=(const RealtimeEvent&) = delete;

    const std::string path;
    const std::optional<std::string> exe;
    const Instant deadline;
    const Instant received_at;
    const std::shared_ptr<const FanotifyGroup> group;
    const EventMetadata metadata;
    const int32_t fd;
    const int32_t pid;
    const RealtimeEventKind kind;
    const KeyKind key_kind;
    std::atomic<bool> answered{false};

    bool is_permission() const { return kind != RealtimeEventKind::Write; }

    // Set once; later calls change nothing and return false.
    bool set_scan_started(Instant at);
    std::optional<Instant> scan_started_at() const;

private:
    mutable std::mutex started_mu_;
    std::optional<Instant> scan_started_at_;
};

// Writes the event's answer when it is a permission event and this call
// is the one that flips `answered`; returns whether it wrote.
bool answer_once(RealtimeEvent& event, bool allow);

}  // namespace vorlandmere::realtime
