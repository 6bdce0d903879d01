// The walk over one read of the group, on arbitrary bytes: every record it
// yields is whole, and together they never run past the read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorlandmere/realtime/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto events = vorlandmere::realtime::parse_events(data, size);
    std::size_t used = 0;
    for (const auto& e : events) {
        if (e.metadata.event_len < vorlandmere::realtime::kMetadataSize) std::abort();
        used += e.metadata.event_len;
    }
    if (used > size) std::abort();
    return 0;
}
