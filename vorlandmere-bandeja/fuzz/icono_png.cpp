// Feeds arbitrary bytes to the icon decoder, then scales whatever decodes.
// A decoded image must hold exactly width x height RGBA pixels within the
// size limit, and every pixmap exactly size x size ARGB pixels.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorlandmere/bandeja/icono.hpp"

using namespace vorlandmere::bandeja;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto decoded = decode_png(bytes);
    if (decoded.is_err()) {
        for (const IconSet& set : icon_sets_from_png(bytes)) {
            if (!set.empty()) std::abort();
        }
        return 0;
    }
    const Image& image = decoded.value();
    if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide || image.height > kMaxPngSide) std::abort();
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4) std::abort();

    // An odd size as well as the tray's own, so boxes of every shape occur.
    const std::uint32_t odd = 1 + (size > 0 ? data[size - 1] % 70 : 0);
    const Pixmap p = pixmap_icono(image, odd, kDotRed, (odd & 1) != 0);
    if (p.width != static_cast<std::int32_t>(odd) || p.argb.size() != std::size_t{odd} * odd * 4) std::abort();
    for (const IconSet& set : icon_sets(image)) {
        if (set.size() != kIconSizes.size()) std::abort();
    }
    return 0;
}
