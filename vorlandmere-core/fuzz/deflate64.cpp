// Fuzzes the own Deflate/Deflate64 decoder; the first byte picks the variant.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inflate64.hpp"

// An odd first byte sets the decoder's flag. Reading stops at an error, at a read of 0 bytes or
// once 8 MiB came out, so a small input that expands hugely stays cheap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    vorlandmere::core::Inflater inf(in, (data[0] & 1) != 0);
    std::string buf(4093, '\0');
    std::size_t total = 0;
    while (total < (8u << 20)) {
        auto r = inf.read(std::span<char>(buf.data(), buf.size()));
        if (r.is_err() || *r == 0) break;
        total += *r;
    }
    return 0;
}
