// Content filters: rules and heuristics look at bytes, not at what a file
// is. For one scanned level they keep, drop or hold back the findings by
// content: tar archives, databases and documents, scripts that no shell
// runs, and mostly-prose text re-scanned with its prose removed.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "vorlandmere/content/contenido.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/core/scan_state.hpp"

namespace vorlandmere::core {

// Trusted on documents and data files: hash findings, "test" findings and
// rule findings whose rule carries `documentos = true`.
bool is_document_safe(const ScanEngine& engine, const records::Detection& d);

// The time limit of a rule pass: the time left until the deadline, but at
// least 100 ms (a pass that starts just before the deadline still gets a
// fair chance; a passed deadline leaves 100 ms).
std::chrono::nanoseconds rule_pass_limit(Instant deadline);

struct FilteredFindings {
    std::vector<records::Detection> kept;       // in the order of the findings
    std::vector<records::Detection> held_back;  // reported only at the outermost level
    // Kept only when the parts nested in the buffer could not all be
    // scanned in full: a tar's raw bytes, whose members are scanned again
    // one by one, unless one of them could not be.
    std::vector<records::Detection> unless_nested_complete;
};

// `head` is the first 4,096 bytes of `buffer`; `level_name` the name of this
// level (the last location element, or the outermost name); `kind` the
// content class of the head and that name. The state gives the outermost
// name and the deadline; a passed deadline is recorded in it.
FilteredFindings filter_findings(const ScanEngine& engine, std::string_view buffer, std::string_view head,
                                 std::string_view level_name, content::ContentKind kind, ScanState& state,
                                 std::vector<records::Detection> findings);

}  // namespace vorlandmere::core
