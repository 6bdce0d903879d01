// Tray icon images: PNG decoding, downscaling, greying and the status dot.
#include "vorlandmere/bandeja/icono.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace vorlandmere::bandeja {

namespace {

// Everything libpng's callbacks touch: plain data only, because an error
// leaves through longjmp and skips destructors.
struct DecodeContext {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    // A longer message is cut to 159 characters and its terminating zero.
    char reason[160] = {};
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* ctx = static_cast<DecodeContext*>(png_get_io_ptr(png));
    // pos never passes size, so the subtraction cannot wrap, as adding n to pos could. png_error
    // does not return, so the copy runs only when enough bytes are left.
    if (n > ctx->size - ctx->pos) png_error(png, "file ends early");
    std::memcpy(out, ctx->data + ctx->pos, n);
    ctx->pos += n;
}

// libpng requires that its error handler never returns. The message is copied into the context
// first, then the jump lands at the setjmp in decode_rows, which reports Failed.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<DecodeContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->reason, sizeof ctx->reason, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

// A damaged ancillary chunk is no reason to speak: the tray stays silent.
void on_warning(png_structp, png_const_charp) {}

// Frees the libpng structures on every way out of decode_png, also when only the first of them was
// created.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Failed means libpng raised an error and left its reason in the context; OtherLayout means the
// transformed rows would not be 8-bit grey with alpha or RGBA.
enum class Outcome { Decoded, Failed, OtherLayout };

constexpr png_alloc_size_t kMaxChunkBytes = 8'000'000;

// Every ancillary chunk but tRNS, the only one that changes the pixels
// asked for; five bytes each, the name and a terminating zero.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// Holds the only setjmp; this frame has no object with a destructor, so a
// libpng error may unwind into it. The buffers live in the caller.
Outcome decode_rows(png_structp png, png_infop info, std::vector<std::uint8_t>& pixels,
                    std::vector<png_bytep>& rows, std::uint32_t& width, std::uint32_t& height,
                    int& channels) {
    // Returns zero when first called and non-zero when on_error jumps back here, from any libpng
    // call below.
    if (setjmp(png_jmpbuf(png))) return Outcome::Failed;

    png_read_info(png, info);
    png_uint_32 w = 0;
    png_uint_32 h = 0;
    int depth = 0;
    int colour = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);

    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // These requests bring each colour type to 8 bits per channel with alpha. A 4-bit grey image
    // without tRNS is expanded to 8 bits and given 255 as alpha, two channels; a palette image
    // becomes RGB plus alpha, four channels.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // From here on the getters describe the transformed rows, not the file, so the transformations
    // must all be requested before it.
    png_read_update_info(png, info);

    const int out_colour = png_get_color_type(png, info);
    channels = png_get_channels(png, info);
    const bool grey_alpha = out_colour == PNG_COLOR_TYPE_GRAY_ALPHA && channels == 2;
    const bool rgba = out_colour == PNG_COLOR_TYPE_RGB_ALPHA && channels == 4;
    if (png_get_bit_depth(png, info) != 8 || !(grey_alpha || rgba)) return Outcome::OtherLayout;
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    // Rows without padding let the caller find pixel i at i times the channel count.
    if (row_bytes != std::size_t{w} * static_cast<std::size_t>(channels)) return Outcome::OtherLayout;

    pixels.resize(row_bytes * h);
    rows.resize(h);
    // The row pointers point into pixels, so it must not be resized again before the image is
    // read.
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + row_bytes * y;
    png_read_image(png, rows.data());
    // Reads on to the closing chunk, so a file cut off after its pixels fails as well.
    png_read_end(png, nullptr);
    width = w;
    height = h;
    return Outcome::Decoded;
}

}  // namespace

Result<Image, PngError> decode_png(std::span<const std::uint8_t> bytes) {
    DecodeContext ctx;
    ctx.data = bytes.data();
    ctx.size = bytes.size();

    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    if (s.png == nullptr) return err(PngError{"cannot create a PNG reader"});
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return err(PngError{"cannot create a PNG reader"});
    png_set_read_fn(s.png, &ctx, read_bytes);
    // Set before decode_rows reads the header, so that an image with a larger side is refused
    // before its pixel buffer is allocated.
    png_set_user_limits(s.png, kMaxPngSide, kMaxPngSide);
    // No chunk may make the reader allocate more than the image could need,
    // and metadata the icons never use (gamma, colour spaces, texts) is
    // skipped unread rather than buffered.
    png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
    // 17 names of five bytes make 85; the literal's own terminating zero completes the last one.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                                static_cast<int>(sizeof kSkippedChunks / 5));

    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    switch (decode_rows(s.png, s.info, pixels, rows, width, height, channels)) {
        case Outcome::Failed:
            return err(PngError{ctx.reason});
        case Outcome::OtherLayout:
            return err(PngError{"unexpected pixel layout after decoding"});
        case Outcome::Decoded:
            break;
    }

    Image image;
    image.width = width;
    image.height = height;
    if (channels == 4) {
        image.rgba = std::move(pixels);
    } else {
        const std::size_t count = std::size_t{width} * height;
        image.rgba.resize(count * 4);
        // Spreads each grey and alpha pair over four bytes: 200, 255 becomes 200, 200, 200, 255.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t g = pixels[2 * i];
            const std::uint8_t a = pixels[2 * i + 1];
            std::uint8_t* px = &image.rgba[4 * i];
            px[0] = g;
            px[1] = g;
            px[2] = g;
            px[3] = a;
        }
    }
    return image;
}

// Gives the half-open range of source pixels behind output pixel y of n. An extent of 10 over 4
// gives 0-2, 2-5, 5-7 and 7-10, with no gap or overlap. n must not be zero.
SourceSpan source_span(std::uint32_t extent, std::uint32_t n, std::uint32_t y) {
    // Products in 64 bits so that no extent can wrap; the results fit 32.
    const auto begin = static_cast<std::uint32_t>(std::uint64_t{extent} * y / n);
    const auto next = static_cast<std::uint32_t>(std::uint64_t{extent} * (std::uint64_t{y} + 1) / n);
    // When enlarging, the range could be empty, so it is stretched to one pixel: an extent of 2
    // over 4 uses pixels 0, 0, 1, 1. An extent of zero stays empty.
    const std::uint32_t end = std::min(std::max(next, begin + 1), extent);
    return {begin, end};
}

// Averages the block of source pixels behind each output pixel, greys the result if asked, then
// draws the dot over the bottom right corner. Bytes are stored as alpha, red, green, blue.
Pixmap pixmap_icono(const Image& image, std::uint32_t size, Rgb dot, bool grey) {
    Pixmap out;
    out.width = static_cast<std::int32_t>(size);
    out.height = static_cast<std::int32_t>(size);
    out.argb.assign(std::size_t{size} * size * 4, 0);
    // Also keeps source_span from dividing by zero.
    if (size == 0) return out;

    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // A record whose buffer is short of its stated size is read as empty
    // rather than past its end.
    const bool readable = image.rgba.size() >= std::size_t{w} * h * 4;

    for (std::uint32_t y = 0; y < size; ++y) {
        const SourceSpan rows = readable ? source_span(h, size, y) : SourceSpan{};
        for (std::uint32_t x = 0; x < size; ++x) {
            const SourceSpan cols = readable ? source_span(w, size, x) : SourceSpan{};
            std::uint64_t n = 0;
            std::uint64_t sum_a = 0;
            std::uint64_t sum_r = 0;
            std::uint64_t sum_g = 0;
            std::uint64_t sum_b = 0;
            for (std::uint32_t sy = rows.begin; sy < rows.end; ++sy) {
                for (std::uint32_t sx = cols.begin; sx < cols.end; ++sx) {
                    const std::uint8_t* px = &image.rgba[4 * (std::size_t{sy} * w + sx)];
                    const std::uint64_t a = px[3];
                    ++n;
                    sum_a += a;
                    // Colours are weighted by alpha so that transparent pixels do not darken the
                    // edges. An opaque red pixel averaged with a transparent black one keeps red
                    // at 255, and only alpha falls to 127.
                    sum_r += px[0] * a;
                    sum_g += px[1] * a;
                    sum_b += px[2] * a;
                }
            }
            // With no source pixels the divisor becomes 1, which leaves a fully transparent pixel.
            const auto alpha = static_cast<std::uint8_t>(sum_a / std::max<std::uint64_t>(n, 1));
            std::uint32_t r = 0;
            std::uint32_t g = 0;
            std::uint32_t b = 0;
            if (sum_a > 0) {
                r = static_cast<std::uint32_t>(sum_r / sum_a);
                g = static_cast<std::uint32_t>(sum_g / sum_a);
                b = static_cast<std::uint32_t>(sum_b / sum_a);
            }
            if (grey) {
                // Halves the weighted brightness and lifts it by 64: black gives 64 and white 127
                // + 64 = 191, so the value always fits a byte.
                const std::uint32_t v = (30 * r + 59 * g + 11 * b) / 200 + 64;
                r = g = b = v;
            }
            std::uint8_t* o = &out.argb[4 * (std::size_t{y} * size + x)];
            o[0] = alpha;
            o[1] = static_cast<std::uint8_t>(r);
            o[2] = static_cast<std::uint8_t>(g);
            o[3] = static_cast<std::uint8_t>(b);
        }
    }

    // The dot is drawn in single precision, each step rounded as written, so
    // that every build draws the same pixels.
    const float radius = 0.22f * static_cast<float>(size);
    // Places the dot's edge half a pixel inside the right and bottom borders. At size 22 the
    // radius is 4.84, the centre 16.66 and the edge 21.5.
    const float centre = static_cast<float>(size) - radius - 0.5f;
    // The outer 1.5 pixels form an opaque white ring. Up to size 6 this is negative, so no pixel
    // gets the dot's colour.
    const float inner = radius - 1.5f;
    for (std::uint32_t y = 0; y < size; ++y) {
        const float dy = static_cast<float>(y) + 0.5f - centre;
        const float dy2 = dy * dy;
        for (std::uint32_t x = 0; x < size; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - centre;
            const float dx2 = dx * dx;
            const float d = std::sqrt(dx2 + dy2);
            std::uint8_t* o = &out.argb[4 * (std::size_t{y} * size + x)];
            if (d <= inner) {
                o[0] = 255;
                o[1] = dot.r;
                o[2] = dot.g;
                o[3] = dot.b;
            } else if (d <= radius) {
                o[0] = o[1] = o[2] = o[3] = 255;
            }
        }
    }
    return out;
}

IconSet iconos_por_tamano(const std::optional<Image>& image, Rgb dot, bool grey) {
    IconSet set;
    // Without an image the set is empty, rather than holding pixmaps that show only the dot.
    if (!image) return set;
    set.reserve(kIconSizes.size());
    for (const std::uint32_t size : kIconSizes) set.push_back(pixmap_icono(*image, size, dot, grey));
    return set;
}

IconSets icon_sets(const std::optional<Image>& image) {
    IconSets sets;
    for (std::size_t i = 0; i < kIconVariants.size(); ++i) {
        // Set i belongs to variant i, so the order of kIconVariants decides where each set is
        // found.
        sets[i] = iconos_por_tamano(image, kIconVariants[i].dot, kIconVariants[i].grey);
    }
    return sets;
}

// A PNG that cannot be decoded gives empty sets, and the reason is dropped.
IconSets icon_sets_from_png(std::span<const std::uint8_t> png) {
    auto decoded = decode_png(png);
    std::optional<Image> image;
    if (decoded.is_ok()) image = std::move(decoded).value();
    return icon_sets(image);
}

}  // namespace vorlandmere::bandeja
