// Update manifests come from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/core/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto m = vorlandmere::core::parse_manifest(in);
    // An accepted manifest must name a bundle, and the name may hold no slash; the trap makes a
    // breach crash visibly.
    if (m.is_ok() && (m->bundle.empty() || m->bundle.find('/') != std::string::npos)) __builtin_trap();
    return 0;
}
