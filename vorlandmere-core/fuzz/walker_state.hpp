// The scan state the container-walker targets run under: caps small enough
// that one input stays cheap, and a deadline so that none can hang.
#pragma once

#include <cstdint>
#include <optional>

#include "vorlandmere/core/scan.hpp"

inline vorlandmere::core::ScanState fuzz_walker_state(std::size_t size, uint64_t files) {
    vorlandmere::core::ScanLimits limits;
    limits.max_files = files;
    limits.max_extracted = 4 << 20;
    limits.max_ratio = 100;
    limits.max_file_size = 1 << 20;
    return vorlandmere::core::make_scan_state(limits, vorlandmere::core::instant_after(vorlandmere::core::monotonic_now(), 5, 0), size,
                                        std::nullopt);
}
