// Message analysis: the whole message once, then every leaf part of it and
// of the messages attached to it, all under one deadline; the findings
// sorted and de-duplicated for the verdict and its log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/core/deadline_io.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/mail/mime.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/scan_report.hpp"

namespace vorlandmere::mail {

struct MailFindings {
    // Every detection of every scan, its location prefixed by the path of the
    // scanned item; sorted by name, then location, and de-duplicated.
    std::vector<records::Detection> detections;
    // Why something was not scanned (the engine's notes, and
    // milter.time_exhausted for each scan skipped after the deadline);
    // sorted, each text once.
    std::vector<std::string> incomplete;
    // Whether the time budget cut a scan or skipped one: a reason that may
    // pass, unlike a structure or size the filter does not read.
    bool timed_out = false;
    // Engine scans started for the message, the whole-message scan included.
    uint64_t parts = 0;
};

// Where a scanned item sits in the message, outermost first.
using PartPath = std::vector<std::string>;

// One scan of one item until the deadline. The analysis scans through this,
// so the same walk runs with the engine or, in the fuzz target, without it.
using ScanFn = std::function<records::ScanReport(std::string_view data, core::Instant deadline)>;

// The engine's buffer scan with no name and the engine's own limits.
ScanFn engine_scanner(const core::ScanEngine& engine);

// Analyses one buffered message within `budget`. Never fails: what could not
// be scanned shows in `incomplete`.
MailFindings analyze_message(const core::ScanEngine& engine, std::string_view message,
                             std::chrono::nanoseconds budget);
MailFindings analyze_message(const ScanFn& scan, std::string_view message, std::chrono::nanoseconds budget);

// The name a part goes by in a location: its attachment name, else
// milter.part with its index in the message's part list.
std::string part_name(const MimePart& part, std::size_t index);

// How many attached messages sent with a transfer encoding are decoded one
// inside the other. Each level is parsed again from its decoded body, so the
// nesting is bounded; a deeper one is scanned as its bytes, with a note.
inline constexpr unsigned kMaxEncodedMessageDepth = 8;

// How many readings of one message are walked when its parts repeat
// Content-Type or Content-Transfer-Encoding with differing values (the
// parser's own included); past them the message is not fully scanned.
inline constexpr std::size_t kMaxMimeReadings = 16;

// Scans every leaf part of `message` (and walks attached messages), and the
// uuencoded and yEnc files inside its text parts, with `path` in front of
// their names; `path` is as given again on return. Only the parser's
// reading of the message: analyze_message walks the other readings too.
void scan_mail_part(const ScanFn& scan, const MimeMessage& message, PartPath& path, core::Instant deadline,
                    MailFindings& findings);

// One scan of one item, merged into the findings; past the deadline only the
// note milter.time_exhausted.
void scan_mail_buffer(const ScanFn& scan, std::string_view data, const PartPath& path, core::Instant deadline,
                      MailFindings& findings);

}  // namespace vorlandmere::mail
