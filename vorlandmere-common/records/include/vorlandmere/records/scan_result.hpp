// The reply to a scan through a passed descriptor: the report and the
// action the service took, if any.
#pragma once

#include <optional>
#include <string>

#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::records {

struct ScanResult {
    ScanReport report;
    std::optional<Action> action;  // none: nothing was done; written as null
    // Why the event of the action did not reach the events file, when it
    // did not (set in the process that acted; not part of the JSON form).
    std::optional<std::string> event_unrecorded = std::nullopt;

    bool operator==(const ScanResult&) const = default;
};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

// `report`, then `action` as its own object or null; nothing fails to write.
template <> const Record<ScanResult>& table_of<ScanResult>();

}  // namespace vorlandmere::records::json
