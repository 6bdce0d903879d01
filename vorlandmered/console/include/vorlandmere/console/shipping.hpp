// Shipping the event log to the console: each cycle sends the events
// appended since the last shipment in one signed batch, from the console's
// own saved position in the events file. The position is saved only after
// the console took the batch, the batch size follows what the console
// accepts, and an event too large to send is trimmed or left out (the local
// event log always keeps it whole).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/console/client.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::console {

inline constexpr std::string_view kEventsOffsetFile = "events.offset";
inline constexpr uint64_t kBatchLimitStart = 3'145'728;
inline constexpr uint64_t kBatchLimitFloor = 65'536;
// What a batch starts at: room for the envelope around the events.
inline constexpr uint64_t kEnvelopeAllowance = 1'024;
inline constexpr std::chrono::seconds kShipWarnEvery{3'600};
// An event that cannot be written has this size, so it never fits.
inline constexpr uint64_t kUnwritableSize = UINT64_MAX;

// The bytes the event takes in a signed batch: its compact JSON escaped
// once more as the contents of the envelope's payload string, plus one for
// the separating comma.
uint64_t event_upload_size(const records::SecurityEvent& event);

// The largest single event a batch limit allows.
uint64_t largest_event(uint64_t batch_limit);

// The copy of an event that is sent when the whole one is too large: its
// most severe detections (ties in the event's order), as many as fit, or
// else its most severe one with `location` emptied. Nothing when even that
// is too large or the event has no detections.
struct TrimmedEvent {
    records::SecurityEvent event;
    std::size_t kept = 0;
    std::size_t omitted = 0;
};
std::optional<TrimmedEvent> trim_event(const records::SecurityEvent& event, uint64_t largest);

// What the console thread keeps from one cycle to the next.
struct ShippingState {
    uint32_t failures = 0;  // in a row, saturating
    bool failing = false;   // a warning was logged in this run of failures
    std::optional<std::chrono::steady_clock::time_point> next_warning;
    uint64_t batch_limit = kBatchLimitStart;  // never grows again
};

// The shipping step of the console cycle.
class EventShipper {
public:
    explicit EventShipper(Clock clock = system_clock()) : clock_(std::move(clock)) {}

    // Ships one batch from `logging.events_file` of `config` with the offset
    // file in `console_dir`; logs its outcome.
    void ship(const ConsoleSession& session, const std::string& console_dir, const config::Config& config);

    ShippingState& state() { return state_; }
    const ShippingState& state() const { return state_; }

    // Runs between the read of the lines and the read that checks them, when
    // that second read is made (tests change the file there).
    std::function<void()> between_reads;

private:
    void succeeded();
    void failed(const std::string& error, bool too_large);

    Clock clock_;
    ShippingState state_;
};

}  // namespace vorlandmere::console
