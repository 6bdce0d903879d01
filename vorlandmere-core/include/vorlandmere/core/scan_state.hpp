// The mutable state of one buffer scan, shared by every nesting level of
// that scan and by the container readers. Never shared between scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorlandmere/core/deadline_io.hpp"

namespace vorlandmere::core {

struct ScanState {
    std::optional<std::string> name;  // the outermost object's name
    Instant deadline;
    uint64_t files_left = 0;     // entries and streams still admitted
    uint64_t extract_left = 0;   // bytes that may still be extracted
    uint64_t max_extracted = 0;  // constant; max_extracted - extract_left = extracted so far
    uint64_t max_ratio = 0;
    uint64_t max_file_size = 0;  // the floor of every entry's cap
    uint64_t stream_cap = 0;     // cap on any one entry or stream
    uint64_t top_size = 0;       // length of the outermost buffer
    uint32_t depth_left = 0;
    bool timed_out = false;      // once set, stays set

    // Notes a passed deadline; true when the scan has timed out.
    bool check_deadline() {
        if (!timed_out && deadline_passed(deadline)) timed_out = true;
        return timed_out;
    }
};

}  // namespace vorlandmere::core
