// Bundle files come from the network and the signature folder: the header
// checks and the entry table must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/core/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    static const std::vector<vorlandmere::core::Ed25519PublicKey> keys = vorlandmere::core::trusted_keys();
    auto b = vorlandmere::core::parse_bundle(in, keys);
    if (b.is_err()) (void)vorlandmere::core::bundle_error_text(b.error());
    // The body reader sees inflated bytes only after a good signature; feed
    // it directly as well.
    auto e = vorlandmere::core::parse_bundle_entries(in);
    if (e.is_err()) (void)vorlandmere::core::bundle_error_text(e.error());
    return 0;
}
