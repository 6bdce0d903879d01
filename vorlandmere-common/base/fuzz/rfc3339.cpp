// Feeds arbitrary bytes to the RFC 3339 reader; whatever reads must write
// back and read again as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/base/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = vorlandmere::parse_rfc3339(text);
    if (r.is_ok()) {
        auto w = vorlandmere::format_rfc3339(*r);
        if (w.is_err()) std::abort();
        auto back = vorlandmere::parse_rfc3339(*w);
        if (back.is_err() || !back->identical(*r)) std::abort();
    }
    return 0;
}
