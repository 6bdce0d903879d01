// The events recorded after a sequence number a client already holds, each
// with its own sequence number.
#pragma once

#include <cstdint>
#include <vector>

#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::records {

struct RecentEvent {
    uint64_t seq = 0;
    SecurityEvent event;

    bool operator==(const RecentEvent&) const = default;
};

struct RecentEvents {
    uint64_t last = 0;  // the newest sequence number recorded; the client's next `after`
    std::vector<RecentEvent> events;  // oldest first

    bool operator==(const RecentEvents&) const = default;
};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

// Writing fails when an event's time cannot be written: the whole record,
// not only that event.
template <> const Record<RecentEvent>& table_of<RecentEvent>();
template <> const Record<RecentEvents>& table_of<RecentEvents>();
template <> struct Codec<RecentEvent> : TableCodec<RecentEvent> {};

}  // namespace vorlandmere::records::json
