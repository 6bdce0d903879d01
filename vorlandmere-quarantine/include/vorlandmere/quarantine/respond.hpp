// The response to a scanned file with detections: choose between quarantine,
// block and alert from the configured rules, carry it out, and record what
// was done as a security event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::quarantine {

// The mode of the first rule (in file order) whose path prefix covers the
// path, component by component, and whose category equals `category`
// exactly; absent fields match everything. `response.default` otherwise.
config::ResponseMode lookup_response_rule(const config::ResponseConfig& response, const std::string& path, const std::string& category);

// The strongest mode among the rules for the detections of the highest
// severity ("malware" for an empty list). A file that no hash confirms and
// that is not being run is only alerted on when its content is text.
// `fd` is read for the content class only (its head, at offset 0).
config::ResponseMode decide_response_mode(const config::Config& config, const std::string& path,
                                  const std::vector<records::Detection>& detections, int fd, bool executing);

// What the caller knows about the process behind the access.
struct ResponseContext {
    std::optional<std::string> exe;
    std::optional<int32_t> pid;
    bool executing = false;  // the file is being run
};

// Carries the mode out (blocking itself is the caller's; `block_possible`
// says whether it can), records the event owned by the file's owner and
// returns what was done. Never fails: store failures become
// QuarantineFailed with their text, protected paths ProtectedBlocked. When
// the event's line could not be written, `unrecorded` (if given) receives
// why, in the current language.
records::Action apply_response(const QuarantineStore* store, EventLog& event_log, const config::Config& config, config::ResponseMode mode,
                      int fd, const std::string& path, const records::ScanReport& report, records::Source source,
                      const ResponseContext& context, bool block_possible,
                      EventLog::Unrecorded* unrecorded = nullptr);

}  // namespace vorlandmere::quarantine
