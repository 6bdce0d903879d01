// Hash lists come inside bundles and from the custom rules folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/core/hashdb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vorlandmere::core::HashDb db;
    db.add_list(in);
    db.add_list(in);
    db.finish();
    vorlandmere::Sha256Digest d{};
    if (size >= 32) std::copy(data, data + 32, d.begin());
    (void)db.lookup(d);
    return 0;
}
