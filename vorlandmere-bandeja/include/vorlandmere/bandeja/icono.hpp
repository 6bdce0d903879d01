// Tray icon images: the built-in artwork, decoded once at start-up and scaled
// to StatusNotifierItem pixmaps with a status dot in the lower right corner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::bandeja {

// A decoded image: straight (not premultiplied) RGBA, 8 bits per channel,
// 4 bytes per pixel, rows top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const Image&) const = default;
};

// One `IconPixmap` element: ARGB32 in network byte order (alpha, red, green,
// blue per pixel), rows top to bottom.
struct Pixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;

    bool operator==(const Pixmap&) const = default;
};

// The pixmaps of one icon, in the order of kIconSizes.
using IconSet = std::vector<Pixmap>;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    bool operator==(const Rgb&) const = default;
};

inline constexpr std::array<std::uint32_t, 3> kIconSizes{32, 48, 64};

inline constexpr Rgb kDotGreen{0x2E, 0xA0, 0x43};
inline constexpr Rgb kDotAmber{0xE3, 0xA0, 0x08};
inline constexpr Rgb kDotRed{0xD0, 0x2A, 0x2A};

struct IconVariant {
    Rgb dot;
    bool grey = false;
};

// The four icon sets in the order the tray keeps them: protected, warning
// and threat on the coloured image, then no protection on the grey one.
inline constexpr std::array<IconVariant, 4> kIconVariants{{
    {kDotGreen, false},
    {kDotAmber, false},
    {kDotRed, false},
    {kDotRed, true},
}};

using IconSets = std::array<IconSet, kIconVariants.size()>;

// Only the built-in artwork (256 pixels a side) is ever decoded; a larger
// claim is refused rather than allocated.
inline constexpr std::uint32_t kMaxPngSide = 4096;

struct PngError {
    std::string reason;  // libpng's text or the layout that was refused

    bool operator==(const PngError&) const = default;
};

// Decodes a PNG to 8-bit RGBA: palettes and grey below 8 bits expanded, a
// transparency chunk turned into alpha, 16-bit samples stripped to 8 and an
// opaque alpha added where none is left; grey-with-alpha (g, a) becomes
// (g, g, g, a). No gamma or colour-space handling. Writes nothing anywhere.
Result<Image, PngError> decode_png(std::span<const std::uint8_t> bytes);

// Half-open range [begin, end) of source rows (or columns) that output row y
// of n averages, from a source `extent` long. Never empty unless the source
// is, and never past its end.
struct SourceSpan {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;

    bool operator==(const SourceSpan&) const = default;
};
SourceSpan source_span(std::uint32_t extent, std::uint32_t n, std::uint32_t y);

// The image averaged down to size x size, greyed when asked, with the status
// dot in `dot` and its white rim drawn on top.
Pixmap pixmap_icono(const Image& image, std::uint32_t size, Rgb dot, bool grey);

// One pixmap per size of kIconSizes; empty without an image.
IconSet iconos_por_tamano(const std::optional<Image>& image, Rgb dot, bool grey);

// The four sets of kIconVariants from one image (all empty without one).
IconSets icon_sets(const std::optional<Image>& image);
// The same from PNG bytes; an undecodable file gives four empty sets.
IconSets icon_sets_from_png(std::span<const std::uint8_t> png);

// The tray's own artwork, a 256 x 256 RGBA PNG compiled into the program.
std::span<const std::uint8_t> built_in_artwork();

}  // namespace vorlandmere::bandeja
