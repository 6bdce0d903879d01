// Tray icon images: decoding PNG variants made by ImageMagick, the box
// averaging, greying and the status dot, checked against fixed values and a
// Python model of the same steps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorlandmere/bandeja/icono.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace vt = vorlandmere::testing;

using Argb = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Runs ImageMagick's convert with `args` and the output last; `output` is a
// file name with an optional format prefix ("PNG32:a.png").
std::vector<std::uint8_t> convert(const std::vector<std::string>& args, const std::string& output) {
    vt::TempDir dir;
    // The prefix has to stay in front of the whole path: "PNG32:a.png" becomes "PNG32:" plus the
    // folder and "a.png". Without a colon the file's extension is left to choose the format.
    const std::size_t colon = output.find(':');
    const std::string prefix = colon == std::string::npos ? "" : output.substr(0, colon + 1);
    const std::string file = dir / (colon == std::string::npos ? output : output.substr(colon + 1));
    std::vector<std::string> argv{"convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(prefix + file);
    const vt::RunResult r = vt::run_program(argv, {}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    // The bytes are read before `dir` goes out of scope and takes the file with it. A failed run
    // gives an empty vector, which the callers' size checks or the decoder then report.
    return r.status == 0 ? bytes_of(vt::read_file(file)) : std::vector<std::uint8_t>{};
}

// Pixmap bytes are stored row by row as alpha, red, green, blue. In a picture 32 wide, pixel (24,
// 24) starts at byte 4 * (24 * 32 + 24) = 3168. The coordinates are not checked against the size.
Argb at(const Pixmap& p, int x, int y) {
    const std::size_t i = 4 * (static_cast<std::size_t>(y) * p.width + x);
    return {p.argb[i], p.argb[i + 1], p.argb[i + 2], p.argb[i + 3]};
}

// The colour is given as red, green, blue, alpha, the order of Image; the Argb values expected of
// a Pixmap put alpha first.
Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    Image img{w, h, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.rgba.insert(img.rgba.end(), rgba.begin(), rgba.end());
    return img;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same picture on each
// run and a failure can be repeated. The cast keeps the low eight bits of each number.
Image noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(rng());
    // Plenty of fully transparent and fully opaque pixels.
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) {
        // About a quarter of the pixels become transparent and a quarter opaque; the rest keep
        // their random alpha. Colours are averaged by alpha weight, so zero weights next to full
        // ones exercise that step.
        const unsigned pick = rng() % 4;
        if (pick == 0) img.rgba[i] = 0;
        if (pick == 1) img.rgba[i] = 255;
    }
    return img;
}

// Where the dot lies, in double precision; pixels this close to an edge are
// left to the Python model, which repeats the single-precision steps.
enum class Zone { Dot, Rim, Outside, Edge };
// Distances run from the pixel's centre, hence the added 0.5. For n = 32 the radius is 7.04 and
// the dot's centre 24.46 on both axes, so the colour reaches 5.54 from the centre and the white
// rim the last 1.5 up to 7.04.
Zone zone_of(std::uint32_t n, int x, int y) {
    const double r = 0.22 * n;
    const double c = n - r - 0.5;
    const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
    const double eps = 1e-3;
    // Within 0.001 of either circle, single and double precision could fall on different sides, so
    // such a pixel gets a zone of its own that the callers skip.
    if (std::abs(d - (r - 1.5)) < eps || std::abs(d - r) < eps) return Zone::Edge;
    if (d < r - 1.5) return Zone::Dot;
    if (d < r) return Zone::Rim;
    return Zone::Outside;
}

TEST(IconImages, WhiteSourceGreySetAtThirtyTwo) {
    const auto png = convert({"-size", "256x256", "xc:white"}, "PNG32:white.png");
    const IconSets sets = icon_sets_from_png(png);
    ASSERT_EQ(sets[3].size(), 3u);
    const Pixmap& p = sets[3][0];
    ASSERT_EQ(p.width, 32);
    ASSERT_EQ(p.height, 32);
    // Greying computes (30 r + 59 g + 11 b) / 200 + 64 in whole numbers: for white, 25500 / 200
    // gives 127, and 127 + 64 = 191. The result thus stays between 64 and 191.
    EXPECT_EQ(at(p, 0, 0), (Argb{255, 191, 191, 191}));
    // With the dot's centre at 24.46, pixel (24, 24) lies 0.06 away and takes the dot's colour.
    // Pixel (24, 30) lies 6.04 away, between 5.54 and 7.04, so it is rim; the corner (31, 31),
    // almost 10 away, shows the greyed source.
    EXPECT_EQ(at(p, 24, 24), (Argb{255, 208, 42, 42}));
    EXPECT_EQ(at(p, 24, 30), (Argb{255, 255, 255, 255}));
    EXPECT_EQ(at(p, 31, 31), (Argb{255, 191, 191, 191}));

    // The coloured sets keep white, with their own dots, in the stored order.
    const std::array<Rgb, 4> dots{kDotGreen, kDotAmber, kDotRed, kDotRed};
    for (std::size_t s = 0; s < 4; ++s) {
        ASSERT_EQ(sets[s].size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const Pixmap& q = sets[s][k];
            const int n = static_cast<int>(kIconSizes[k]);
            ASSERT_EQ(q.width, n);
            ASSERT_EQ(q.height, n);
            ASSERT_EQ(q.argb.size(), static_cast<std::size_t>(n) * n * 4);
            // This pixel lies well inside the dot although the centre moves with n. For n = 32 it
            // is 25, whose middle 25.5 is 1.04 from 24.46 on each axis, about 1.47 in all and far
            // less than 5.54.
            const int centre = n * 3 / 4 + 1;
            EXPECT_EQ(at(q, centre, centre), (Argb{255, dots[s].r, dots[s].g, dots[s].b})) << s << " " << n;
            const std::uint8_t base = s == 3 ? 191 : 255;
            EXPECT_EQ(at(q, 0, 0), (Argb{255, base, base, base})) << s << " " << n;
        }
    }
}

// A span is half open and runs from extent * y / n to extent * (y + 1) / n, both rounded down. For
// 256 rows onto 48, row 2 starts at 512 / 48 = 10 and ends at 768 / 48 = 16. Neighbouring boxes
// therefore meet without gap or overlap, though they hold five or six rows.
TEST(IconImages, SourceSpans) {
    EXPECT_EQ(source_span(256, 48, 0), (SourceSpan{0, 5}));
    EXPECT_EQ(source_span(256, 48, 1), (SourceSpan{5, 10}));
    EXPECT_EQ(source_span(256, 48, 2), (SourceSpan{10, 16}));
    EXPECT_EQ(source_span(256, 48, 47), (SourceSpan{250, 256}));
    for (std::uint32_t y = 0; y < 32; ++y) EXPECT_EQ(source_span(256, 32, y), (SourceSpan{8 * y, 8 * y + 8}));
    for (std::uint32_t y = 0; y < 64; ++y) EXPECT_EQ(source_span(256, 64, y), (SourceSpan{4 * y, 4 * y + 4}));

    // Sources smaller than the output repeat rows, never read past the end,
    // and never leave a box empty.
    for (const std::uint32_t extent : {1u, 3u, 31u, 33u, 100u}) {
        for (const std::uint32_t n : kIconSizes) {
            for (std::uint32_t y = 0; y < n; ++y) {
                const SourceSpan s = source_span(extent, n, y);
                EXPECT_LT(s.begin, s.end) << extent << " " << n << " " << y;
                EXPECT_LE(s.end, extent) << extent << " " << n << " " << y;
            }
        }
    }
    // Rounding alone would give row 0 of this case an empty box, so the end is raised to at least
    // begin + 1 and then capped at the extent. The cap comes last, which is why an extent of 0
    // yields the empty span {0, 0}.
    EXPECT_EQ(source_span(1, 64, 63), (SourceSpan{0, 1}));
    EXPECT_EQ(source_span(0, 32, 5), (SourceSpan{0, 0}));
}

TEST(IconImages, DotAndRimCoverAnyImage) {
    // The sources range from fully transparent to opaque, and the 5 x 9 one is neither square nor
    // as large as the output. Dot and rim must come out opaque on each, so they replace the pixel
    // and are not blended with it.
    const std::vector<Image> images{solid(256, 256, {0, 0, 0, 0}), solid(256, 256, {255, 255, 255, 255}),
                                    noise(256, 256, 7), noise(5, 9, 8)};
    for (const Image& img : images) {
        for (const bool grey : {false, true}) {
            for (const std::uint32_t n : kIconSizes) {
                const Pixmap p = pixmap_icono(img, n, kDotAmber, grey);
                int dots = 0;
                int rims = 0;
                for (int y = 0; y < static_cast<int>(n); ++y) {
                    for (int x = 0; x < static_cast<int>(n); ++x) {
                        switch (zone_of(n, x, y)) {
                            case Zone::Dot:
                                ++dots;
                                // The amber is spelled out in numbers, so a change to kDotAmber
                                // itself shows up here as well.
                                EXPECT_EQ(at(p, x, y), (Argb{255, 0xE3, 0xA0, 0x08})) << n << " " << x << "," << y;
                                break;
                            case Zone::Rim:
                                ++rims;
                                EXPECT_EQ(at(p, x, y), (Argb{255, 255, 255, 255})) << n << " " << x << "," << y;
                                break;
                            default:
                                break;
                        }
                    }
                }
                // Without these counts the test would pass with nothing compared if zone_of
                // stopped reporting a dot or a rim.
                EXPECT_GT(dots, 0);
                EXPECT_GT(rims, 0);
            }
        }
    }
}

// Every pixel outside the dot and its rim, for sources whose boxes all hold
// the same value.
TEST(IconImages, UniformSourcesOutsideTheDot) {
    struct Case {
        const char* name;
        Image image;
        // Both expected values are in the Pixmap's order, alpha first, while the images in the
        // table are filled with alpha last.
        Argb coloured;
        Argb grey;
        bool any_alpha = false;  // boxes of odd sizes mix the checker unevenly
    };
    // Opaque blue beside fully transparent red: the red must not tint.
    Image checker{256, 256, {}};
    for (std::uint32_t i = 0; i < 256 * 256; ++i) {
        // Weighting by alpha gives the red a weight of 0, so a mixed box stays pure blue. Greyed,
        // that is 11 * 255 / 200 = 14, plus 64 = 78. A plain average of the colours would bring in
        // half the red.
        const bool blue = ((i % 256) + (i / 256)) % 2 == 0;
        const std::array<std::uint8_t, 4> px = blue ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                                                    : std::array<std::uint8_t, 4>{255, 0, 0, 0};
        checker.rgba.insert(checker.rgba.end(), px.begin(), px.end());
    }
    // A box without any alpha has no colour to divide out and becomes black, so its grey is 0 + 64
    // = 64 with alpha still 0. For the single pixel, (300 + 11800 + 330) / 200 = 62 gives 126; for
    // the strip, 7240 / 200 = 36 gives 100.
    const std::vector<Case> cases{
        {"transparent", solid(256, 256, {0, 0, 0, 0}), {0, 0, 0, 0}, {0, 64, 64, 64}},
        {"transparent with colour", solid(256, 256, {200, 100, 50, 0}), {0, 0, 0, 0}, {0, 64, 64, 64}},
        {"black", solid(256, 256, {0, 0, 0, 255}), {255, 0, 0, 0}, {255, 64, 64, 64}},
        {"white", solid(256, 256, {255, 255, 255, 255}), {255, 255, 255, 255}, {255, 191, 191, 191}},
        {"checker", checker, {0, 0, 0, 255}, {0, 78, 78, 78}, true},
        {"one pixel", solid(1, 1, {10, 200, 30, 77}), {77, 10, 200, 30}, {77, 126, 126, 126}},
        {"one transparent pixel", solid(1, 1, {10, 200, 30, 0}), {0, 0, 0, 0}, {0, 64, 64, 64}},
        {"wide strip", solid(300, 2, {40, 80, 120, 255}), {255, 40, 80, 120}, {255, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        for (const bool grey : {false, true}) {
            for (const std::uint32_t n : kIconSizes) {
                const Pixmap p = pixmap_icono(c.image, n, kDotGreen, grey);
                int outside = 0;
                for (int y = 0; y < static_cast<int>(n); ++y) {
                    for (int x = 0; x < static_cast<int>(n); ++x) {
                        if (zone_of(n, x, y) != Zone::Outside) continue;
                        ++outside;
                        Argb want = grey ? c.grey : c.coloured;
                        Argb got = at(p, x, y);
                        // An 8 x 8 box of the checker is half opaque and averages to 127, but a 5
                        // x 5 box holds 12 or 13 opaque pixels and gives 122 or 132. Alpha is
                        // therefore checked as a range and then zeroed on both sides, leaving the
                        // colours to an exact comparison.
                        if (c.any_alpha) {
                            EXPECT_GT(got[0], 100) << c.name;
                            EXPECT_LT(got[0], 155) << c.name;
                            got[0] = want[0] = 0;
                        }
                        ASSERT_EQ(got, want) << c.name << " N=" << n << " " << x << "," << y;
                    }
                }
                // The dot and its rim fill a circle of radius 0.22 n, about 15 percent of the
                // square, so far more than half the pixels must have been compared.
                EXPECT_GT(outside, static_cast<int>(n * n / 2)) << c.name;
            }
        }
    }
}

// The Python model repeats the steps independently, including the dot's
// single-precision arithmetic (each operation rounded to binary32).
constexpr const char* kModel = R"PY(
import math, struct, sys
def f32(v): return struct.unpack('<f', struct.pack('<f', v))[0]
data = sys.stdin.buffer.read()
w, h, n, grey, dr, dg, db = struct.unpack('<IIIBBBB', data[:16])
src = data[16:]
def span(extent, y):
    b = extent * y // n
    e = min(max(extent * (y + 1) // n, b + 1), extent)
    return b, e
out = bytearray(n * n * 4)
for y in range(n):
    y0, y1 = span(h, y)
    for x in range(n):
        x0, x1 = span(w, x)
        cnt = sa = sr = sg = sb = 0
        for sy in range(y0, y1):
            for sx in range(x0, x1):
                o = 4 * (sy * w + sx)
                r, g, b, a = src[o:o + 4]
                cnt += 1; sa += a; sr += r * a; sg += g * a; sb += b * a
        a = sa // max(cnt, 1)
        r, g, b = (sr // sa, sg // sa, sb // sa) if sa else (0, 0, 0)
        if grey:
            r = g = b = (30 * r + 59 * g + 11 * b) // 200 + 64
        out[4 * (y * n + x):4 * (y * n + x) + 4] = bytes((a, r, g, b))
rad = f32(f32(0.22) * n)
c = f32(f32(n - rad) - 0.5)
inner = f32(rad - 1.5)
for y in range(n):
    dy = f32(f32(y + 0.5) - c)
    for x in range(n):
        dx = f32(f32(x + 0.5) - c)
        d = f32(math.sqrt(f32(f32(dx * dx) + f32(dy * dy))))
        o = 4 * (y * n + x)
        if d <= inner: out[o:o + 4] = bytes((255, dr, dg, db))
        elif d <= rad: out[o:o + 4] = b'\xff\xff\xff\xff'
sys.stdout.buffer.write(out)
)PY";

TEST(IconImages, MatchesIndependentModel) {
    auto artwork = decode_png(built_in_artwork());
    ASSERT_TRUE(artwork.is_ok()) << artwork.error().reason;
    // These sizes make boxes of several pixels, boxes of uneven size and, for the tiny sources,
    // rows and columns that repeat.
    const std::vector<std::pair<const char*, Image>> images{
        {"artwork", artwork.value()}, {"noise", noise(256, 256, 1)}, {"odd", noise(7, 3, 2)},
        {"larger", noise(300, 200, 3)}, {"one pixel", noise(1, 1, 4)}};
    for (const auto& [name, img] : images) {
        for (std::size_t v = 0; v < kIconVariants.size(); ++v) {
            const IconVariant& variant = kIconVariants[v];
            for (const std::uint32_t n : kIconSizes) {
                // The model unpacks a 16-byte header: width, height and n as little-endian 32-bit
                // numbers, then the grey switch and the dot's red, green and blue. The memcpy
                // stores the numbers in the host's byte order, so this layout assumes a
                // little-endian machine.
                std::string input(16, '\0');
                const std::uint32_t head[3] = {img.width, img.height, n};
                std::memcpy(input.data(), head, sizeof head);
                input[12] = variant.grey ? 1 : 0;
                input[13] = static_cast<char>(variant.dot.r);
                input[14] = static_cast<char>(variant.dot.g);
                input[15] = static_cast<char>(variant.dot.b);
                input.append(img.rgba.begin(), img.rgba.end());
                const vt::RunResult r = vt::run_python(kModel, input);
                ASSERT_EQ(r.status, 0) << r.err;
                const Pixmap p = pixmap_icono(img, n, variant.dot, variant.grey);
                // Equal sizes have to be settled first, because the loop below indexes both
                // buffers with the same `i`.
                ASSERT_EQ(p.argb.size(), r.out.size());
                // The size itself stands for no difference. Stopping at the first differing byte
                // gives one message per picture, and dividing that byte's index by 4 names the
                // pixel.
                std::size_t first_diff = p.argb.size();
                for (std::size_t i = 0; i < p.argb.size(); ++i) {
                    // A plain char may be signed, so without the cast a byte of 0xff would compare
                    // as -1 against 255.
                    if (p.argb[i] != static_cast<std::uint8_t>(r.out[i])) {
                        first_diff = i;
                        break;
                    }
                }
                EXPECT_EQ(first_diff, p.argb.size()) << name << " set " << v << " N=" << n << " pixel " << first_diff / 4;
            }
        }
    }
}

TEST(IconImages, BuiltInArtwork) {
    const auto png = built_in_artwork();
    // Eight signature bytes, the header chunk's length and type, its 13 data bytes and its
    // checksum add up to 33, so the offsets used below exist.
    ASSERT_GT(png.size(), 33u);
    // 256 x 256, 8-bit RGBA, not interlaced.
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin() + 16, png.begin() + 29),
              (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 1, 0, 8, 6, 0, 0, 0}));
    const auto image = decode_png(png);
    ASSERT_TRUE(image.is_ok()) << image.error().reason;
    EXPECT_EQ(image->width, 256u);
    EXPECT_EQ(image->height, 256u);
    EXPECT_EQ(image->rgba.size(), 256u * 256u * 4u);
    const IconSets sets = icon_sets(*image);
    for (const IconSet& set : sets) EXPECT_EQ(set.size(), kIconSizes.size());
    // The first two sets differ by their dots. The last two both have the red one, so they can
    // differ by greying alone.
    EXPECT_NE(sets[0], sets[1]);
    EXPECT_NE(sets[2], sets[3]);
}

TEST(PngDecoding, LayoutsDecodeToRgba) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int depth;
        int colour_type;
        bool interlaced;
        bool trns;
        std::array<std::uint8_t, 4> first;
    };
    // The expected bytes follow from the samples: an alpha of 0.4 is 102 of 255, a 4-bit grey of 3
    // widens to 3 * 17 = 51, and a 1-bit grey of 1 to 255.
    const std::vector<Case> cases{
        {"palette", {"-size", "4x4", "xc:#336699"}, "PNG8:p.png", 8, 3, false, false, {51, 102, 153, 255}},
        {"palette with partial alpha, 2-bit",
         {"-size", "2x1", "xc:rgba(51,102,153,0.4)", "xc:red", "+append", "-type", "PaletteAlpha"},
         "pt.png", 2, 3, false, true, {51, 102, 153, 102}},
        {"palette with a transparent entry", {"-size", "4x4", "xc:rgba(51,102,153,0)"}, "PNG8:pz.png", 8, 3, false,
         true, {51, 102, 153, 0}},
        {"grey with alpha",
         {"-size", "4x4", "xc:rgba(51,51,51,0.4)", "-depth", "8", "-define", "png:color-type=4"},
         "ga.png", 8, 4, false, false, {51, 51, 51, 102}},
        {"grey with alpha, 16-bit",
         {"-size", "4x4", "xc:rgba(51,51,51,0.4)", "-depth", "16", "-define", "png:color-type=4", "-define",
          "png:bit-depth=16"},
         "ga16.png", 16, 4, false, false, {51, 51, 51, 102}},
        // Samples whose low byte is not a copy of the high one: stripping
        // keeps the high byte, where scaling would round up.
        {"RGBA, 16-bit", {"-size", "4x4", "xc:#12FF34FF56FF80FF", "-depth", "16"}, "PNG64:rgba16.png", 16, 6,
         false, false, {0x12, 0x34, 0x56, 0x80}},
        {"grey, 1-bit",
         {"-size", "4x4", "xc:white", "-define", "png:bit-depth=1", "-define", "png:color-type=0"},
         "g1.png", 1, 0, false, false, {255, 255, 255, 255}},
        {"grey, 4-bit",
         {"-size", "4x4", "xc:rgb(51,51,51)", "-define", "png:bit-depth=4", "-define", "png:color-type=0"},
         "g4.png", 4, 0, false, false, {51, 51, 51, 255}},
        {"RGB", {"-size", "4x4", "xc:#336699"}, "PNG24:rgb.png", 8, 2, false, false, {51, 102, 153, 255}},
        {"RGBA, interlaced", {"-size", "9x9", "xc:rgba(51,102,153,0.4)", "-interlace", "PNG"}, "PNG32:i.png", 8, 6,
         true, false, {51, 102, 153, 102}},
    };
    for (const Case& c : cases) {
        const auto png = convert(c.args, c.out);
        // This also stops a row whose conversion failed, since convert then returns an empty
        // vector and the header bytes read next would not exist.
        ASSERT_GT(png.size(), 33u) << c.name;
        // The file really has the layout this row is about.
        EXPECT_EQ(png[24], c.depth) << c.name;
        // Counted from the start of the file, the header holds the bit depth at byte 24, the
        // colour type at 25 and the interlace method at 28, where 1 means interlaced.
        EXPECT_EQ(png[25], c.colour_type) << c.name;
        EXPECT_EQ(png[28] == 1, c.interlaced) << c.name;
        const std::string text(png.begin(), png.end());
        EXPECT_EQ(text.find("tRNS") != std::string::npos, c.trns) << c.name;

        const auto image = decode_png(png);
        ASSERT_TRUE(image.is_ok()) << c.name << ": " << image.error().reason;
        EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << c.name;
        EXPECT_EQ((std::array<std::uint8_t, 4>{image->rgba[0], image->rgba[1], image->rgba[2], image->rgba[3]}),
                  c.first)
            << c.name;
        // The last pixel too, so that every row was filled.
        const std::size_t last = image->rgba.size() - 4;
        // This picture is two pixels wide, a translucent blue and an opaque red, so its last pixel
        // rightly differs from its first.
        if (c.out != "pt.png") {
            EXPECT_EQ((std::array<std::uint8_t, 4>{image->rgba[last], image->rgba[last + 1], image->rgba[last + 2],
                                                   image->rgba[last + 3]}),
                      c.first)
                << c.name;
        }
    }
}

TEST(PngDecoding, BrokenInputGivesNoImageSilently) {
    const auto artwork = built_in_artwork();
    const std::vector<std::uint8_t> whole(artwork.begin(), artwork.end());
    std::vector<std::uint8_t> bad_crc = whole;
    // Flip one byte inside the first IDAT's data: its CRC no longer matches.
    const std::string text(whole.begin(), whole.end());
    const std::size_t idat = text.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The four letters of the type come first, so offset 10 is the seventh byte of the chunk's
    // data. The length and type stay intact, and the damage is left for the checksum or the
    // decompression to notice.
    bad_crc[idat + 10] ^= 0x40;

    // Twenty bytes end after the width field, in the middle of the header. The end chunk has no
    // data, so its length, type and checksum make the 12 bytes cut off. The wide picture is a
    // well-formed PNG that must be refused for its size.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
        {"truncated in the image data", {whole.begin(), whole.begin() + whole.size() / 2}},
        {"truncated in the header", {whole.begin(), whole.begin() + 20}},
        {"without its end chunk", {whole.begin(), whole.end() - 12}},
        {"empty", {}},
        {"bad data checksum", bad_crc},
        {"JPEG", convert({"-size", "16x16", "xc:#336699"}, "j.jpg")},
        {"too wide", convert({"-size", "5000x1", "xc:white"}, "PNG32:wide.png")},
        {"text", bytes_of("not an image at all\n")},
    };
    for (const auto& [name, bytes] : cases) {
        ::testing::internal::CaptureStderr();
        const auto decoded = decode_png(bytes);
        // Decoding runs a second time inside the capture, so the path that turns an error into
        // empty sets must keep as quiet as decode_png.
        const IconSets sets = icon_sets_from_png(bytes);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(decoded.is_err()) << name;
        if (decoded.is_err()) {
            EXPECT_FALSE(decoded.error().reason.empty()) << name;
        }
        // A failed decode has to empty the sets altogether; a dot drawn on nothing would count as
        // a failure here.
        for (const IconSet& set : sets) EXPECT_TRUE(set.empty()) << name;
        EXPECT_EQ(said, "") << name;
    }
    // A missing image gives an empty list too, whatever dot and greying are asked for.
    EXPECT_TRUE(iconos_por_tamano(std::nullopt, kDotRed, true).empty());
}

}  // namespace
}  // namespace vorlandmere::bandeja
