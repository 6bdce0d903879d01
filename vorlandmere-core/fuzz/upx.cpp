// Feeds arbitrary bytes to the UPX decoders and unpackers. The first byte
// picks what is exercised; the rest is the input. Every call must return
// within its caps and never read or write out of bounds.
#include <cstdint>
#include <cstdlib>

#include "upx.hpp"

using namespace vorlandmere::core::upx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const ByteView in(data + 1, size - 1);
    switch (mode % 4) {
        case 0: {
            // One decoder, with a small cap so runs stay quick.
            static constexpr Algo kAlgos[] = {Algo::Nrv2b, Algo::Nrv2d, Algo::Nrv2e};
            static constexpr int kWidths[] = {8, 16, 32};
            Bytes out;
            const std::size_t limit = 1 << 20;
            nrv_decode(kAlgos[(mode >> 2) % 3], kWidths[(mode >> 4) % 3], in, out, limit);
            if (out.size() > limit) std::abort();
            break;
        }
        case 1: {
            Bytes out;
            const std::size_t expected = (std::size_t(mode >> 2) + 1) * 1024;
            lzma_decode(in, expected, out);
            if (out.size() > expected) std::abort();
            break;
        }
        case 2: {
            auto image = upx_unpack_elf(in);
            if (image && (image->size() <= 64 || image->size() > kMaxOutput || (*image)[0] != 0x7F)) std::abort();
            break;
        }
        default: {
            auto image = upx_unpack_pe(in);
            if (image && image->size() > kMaxOutput + 4096) std::abort();
            break;
        }
    }
    return 0;
}
