// The stream decoders of the container readers: zlib, libbz2, liblzma and
// libzstd driven over in-memory input, with their return codes mapped to
// fixed texts.
#include "stream_readers.hpp"

#include <lzma.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "decoder_texts.hpp"
#include "little_endian.hpp"

namespace vorlandmere::core {
namespace {

// Upper limits on the input offered to a decoder in one call. They also keep the count within the
// 32-bit avail_in of zlib.
constexpr std::size_t kGzipInput = 32 * 1024;
constexpr std::size_t kZipInput = 64 * 1024;
constexpr std::size_t kXzInput = 8 * 1024;

IoError fail(std::string_view text) { return other_io_error(std::string(text)); }

// True for an empty rest as well, so input that stops right after a member or stream counts as
// ended.
bool all_zero(std::string_view rest) {
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
}

// zlib and libbz2 count in unsigned int. A larger buffer is offered only in part, and the caller
// gets a short read.
unsigned clamp_uint(std::size_t n) { return unsigned(std::min<std::size_t>(n, UINT_MAX)); }

// Length of the gzip member header at the start of `d`, or 0 when it is
// not a valid header.
std::size_t gzip_header_length(std::string_view d) {
    // Without the cast a byte such as 0x8b could turn negative where char is signed, and the
    // comparisons and the shift below would go wrong.
    auto u = [&](std::size_t i) { return uint8_t(d[i]); };
    if (d.size() < 10 || u(0) != 0x1f || u(1) != 0x8b || u(2) != 8 || (u(3) & 0xe0) != 0) return 0;
    uint8_t flags = u(3);
    std::size_t p = 10;
    if (flags & 4) {  // FEXTRA
        if (p + 2 > d.size()) return 0;
        // Two length bytes, low one first: 05 00 gives xlen 5, and p goes from 10 to 17.
        std::size_t xlen = u(p) | (std::size_t(u(p + 1)) << 8);
        p += 2 + xlen;
        if (p > d.size()) return 0;
    }
    // The name comes before the comment in the header, so the bits must be tried in this order.
    // Each text ends at its zero byte; a missing one makes the header invalid.
    for (uint8_t bit : {uint8_t(8), uint8_t(16)}) {  // FNAME, FCOMMENT
        if (!(flags & bit)) continue;
        auto z = d.find('\0', p);
        if (z == std::string_view::npos) return 0;
        p = z + 1;
    }
    // The two bytes are stepped over, not compared; the size test in the return catches a header
    // cut off inside them.
    if (flags & 2) p += 2;  // FHCRC
    return p <= d.size() ? p : 0;
}

IoError zlib_error(int rc) {
    if (rc == Z_MEM_ERROR) return fail(decoder_text::kOutOfMemory);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail(decoder_text::kCorruptDeflate);
    return fail(decoder_text::kDecoderFailed);
}

// Negative window bits select raw deflate with no zlib header or trailer, since the readers handle
// the framing themselves. The stream lives on the heap because zlib's state points back to it, so
// its address must stay the same when a reader is moved. The zeroed struct selects zlib's default
// allocators.
std::unique_ptr<z_stream> raw_inflater() {
    auto zs = std::make_unique<z_stream>();
    if (inflateInit2(zs.get(), -15) != Z_OK) return nullptr;
    return zs;
}

struct InflateStep {
    int rc;
    std::size_t produced;
};

// One inflate call over at most `chunk` bytes of `data` from `pos` into
// `buf`; `pos` moves past what was consumed. Fails where the input ran out
// or the data is bad; Z_OK and Z_STREAM_END are left to the caller.
Result<InflateStep, IoError> inflate_step(z_stream& zs, std::string_view data, std::size_t& pos, std::size_t chunk,
                                          std::span<char> buf) {
    std::size_t avail = std::min(chunk, data.size() - pos);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = unsigned(avail);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = clamp_uint(buf.size());
    unsigned out_before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t consumed = avail - zs.avail_in;
    std::size_t produced = out_before - zs.avail_out;
    pos += consumed;
    // No progress has two causes. With all input consumed, the data was cut off; otherwise the
    // decoder is stuck and the code is turned into an error. Callers must not pass an empty
    // buffer, as missing output room would look like the second case.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && consumed == 0)) {
        if (pos == data.size()) return err(fail(decoder_text::kUnexpectedEnd));
        if (produced == 0 && consumed == 0) return err(zlib_error(rc));
        rc = Z_OK;
    } else if (rc != Z_OK && rc != Z_STREAM_END) {
        // What came out before bad data is given first; zlib gives the
        // same error again at the next call.
        if (produced > 0) return InflateStep{Z_OK, produced};
        return err(zlib_error(rc));
    }
    return InflateStep{rc, produced};
}

}  // namespace

// ---- gzip ------------------------------------------------------------------

GzipReader::GzipReader(std::string_view data) : data_(data), zs_(raw_inflater()) {}
// A reader that was moved from has a null zs_, so the inflater is ended once, by its last owner.
GzipReader::~GzipReader() {
    if (zs_) inflateEnd(zs_.get());
}
GzipReader::GzipReader(GzipReader&&) noexcept = default;

// Returns as soon as a step gives bytes, so one call never joins the output of two members. Zero
// means the end, or an empty `buf`. A fault held in pending_ is repeated at each later read.
Result<std::size_t, IoError> GzipReader::read(std::span<char> buf) {
    if (!zs_) return err(fail(decoder_text::kOutOfMemory));
    if (pending_) return err(*pending_);
    while (!done_ && !buf.empty()) {
        if (!in_member_) {
            std::string_view rest = data_.substr(pos_);
            // Zero bytes count as padding only after a member. Empty input has had none, so it
            // fails with the header error instead of passing as an empty file.
            if (members_ > 0 && all_zero(rest)) {
                done_ = true;
                break;
            }
            std::size_t h = gzip_header_length(rest);
            if (h == 0) return err(fail(decoder_text::kGzipHeader));
            pos_ += h;
            // The same inflater serves each member. The reset clears its state without allocating
            // again, and the checksum and length below start over with it.
            inflateReset(zs_.get());
            in_member_ = true;
            crc_ = 0;
            isize_ = 0;
            ++members_;
        }
        VL_TRY(InflateStep step, inflate_step(*zs_, data_, pos_, kGzipInput, buf));
        std::size_t produced = step.produced;
        crc_ = uint32_t(crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), unsigned(produced)));
        isize_ += uint32_t(produced);
        if (step.rc == Z_STREAM_END) {
            std::optional<IoError> fault;
            // Eight bytes follow the deflate data: the CRC of the output, then its length, both
            // little-endian. crc_ and isize_ must already include this step's bytes here, so the
            // order above matters.
            if (data_.size() - pos_ < 8)
                fault = fail(decoder_text::kUnexpectedEnd);
            else if (le32(data_, pos_) != crc_ || le32(data_, pos_ + 4) != isize_)
                fault = fail(decoder_text::kGzipChecksum);
            if (fault) {
                // The member's last bytes are given first, as gzip writes
                // them out; the fault comes with the next read.
                done_ = true;
                if (produced == 0) return err(std::move(*fault));
                pending_ = std::move(fault);
                return produced;
            }
            pos_ += 8;
            in_member_ = false;
        }
        // A step may take input and give nothing, for example with an empty member. The loop goes
        // on then, because returning zero would tell the caller that the data has ended.
        if (produced > 0) return produced;
    }
    return std::size_t(0);
}

// ---- bzip2 -----------------------------------------------------------------

Bzip2Reader::Bzip2Reader(std::string_view data) : data_(data), bz_(std::make_unique<bz_stream>()) {}
// open_ is cleared in read when a stream ends, which keeps the decoder from being ended a second
// time here.
Bzip2Reader::~Bzip2Reader() {
    if (bz_ && open_) BZ2_bzDecompressEnd(bz_.get());
}
Bzip2Reader::Bzip2Reader(Bzip2Reader&&) noexcept = default;

Result<std::size_t, IoError> Bzip2Reader::read(std::span<char> buf) {
    if (pending_) return err(*pending_);
    while (!done_ && !buf.empty()) {
        if (!open_) {
            std::string_view rest = data_.substr(pos_);
            // At position 0 nothing counts as padding. Empty input therefore opens a decoder,
            // which makes no progress, and the read fails with the unexpected end text.
            if (pos_ > 0 && all_zero(rest)) {
                done_ = true;
                break;
            }
            *bz_ = bz_stream{};
            // Each stream of a concatenated file gets a fresh decoder, since libbz2 has no reset
            // call.
            int rc = BZ2_bzDecompressInit(bz_.get(), 0, 0);
            if (rc != BZ_OK) return err(fail(rc == BZ_MEM_ERROR ? decoder_text::kOutOfMemory : decoder_text::kDecoderFailed));
            open_ = true;
        }
        std::size_t avail = std::min<std::size_t>(64 * 1024, data_.size() - pos_);
        bz_->next_in = const_cast<char*>(data_.data() + pos_);
        bz_->avail_in = unsigned(avail);
        bz_->next_out = buf.data();
        bz_->avail_out = clamp_uint(buf.size());
        unsigned out_before = bz_->avail_out;
        int rc = BZ2_bzDecompress(bz_.get());
        std::size_t consumed = avail - bz_->avail_in;
        std::size_t produced = out_before - bz_->avail_out;
        pos_ += consumed;
        // The decoder is released at once, and bytes from this last step still go out through the
        // return at the loop's end. With input left, the next turn looks for padding or another
        // stream.
        if (rc == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(bz_.get());
            open_ = false;
            if (pos_ == data_.size()) done_ = true;
        } else if (rc == BZ_OK) {
            // All input is taken and the decoder still wants more. When output came out the read
            // succeeds first, and this error follows at a later call.
            if (produced == 0 && consumed == 0 && pos_ == data_.size())
                return err(fail(decoder_text::kUnexpectedEnd));
        } else {
            IoError fault = fail(rc == BZ_DATA_ERROR_MAGIC ? decoder_text::kBzip2Header
                                 : rc == BZ_DATA_ERROR     ? decoder_text::kBzip2Corrupt
                                 : rc == BZ_MEM_ERROR      ? decoder_text::kOutOfMemory
                                                           : decoder_text::kDecoderFailed);
            // What came out before the fault is given first.
            if (produced == 0) return err(std::move(fault));
            pending_ = std::move(fault);
            return produced;
        }
        if (produced > 0) return produced;
    }
    return std::size_t(0);
}

// ---- zstd ------------------------------------------------------------------

int zstd_window_log_for(uint64_t cap) {
    // A window larger than the output cap is never needed to reach the cap,
    // but frames from the zstd tool use up to 2^23 at their usual levels.
    int log = 23;
    while ((uint64_t(1) << log) < std::min(cap, kWindowBudget)) ++log;
    // The smallest log from 23 up whose window covers the lesser of the cap and the budget. If
    // that is 20 MiB, 2^24 is 16 MiB and too small, so 25 comes out; at 8 MiB or less it stays 23.
    return log;
}

namespace {
// The cause of a libzstd error code.
std::string_view zstd_text(std::size_t rc) {
    switch (ZSTD_getErrorCode(rc)) {
    case ZSTD_error_prefix_unknown: return decoder_text::kUnknownFrame;
    case ZSTD_error_frameParameter_unsupported: return decoder_text::kUnsupportedOptions;
    case ZSTD_error_frameParameter_windowTooLarge: return decoder_text::kMemoryLimit;
    case ZSTD_error_corruption_detected: return decoder_text::kCorruptData;
    case ZSTD_error_checksum_wrong: return decoder_text::kInvalidChecksum;
    case ZSTD_error_srcSize_wrong: return decoder_text::kUnexpectedEnd;
    case ZSTD_error_memory_allocation: return decoder_text::kOutOfMemory;
    default: return decoder_text::kDecoderFailed;
    }
}
}  // namespace

// Reads the header only and decodes no content. libzstd returns 0 for a complete header, an error
// code, or the number of bytes it needs to go on.
Result<void, std::string> check_zstd_frame_header(std::string_view data) {
    ZSTD_frameHeader h{};
    std::size_t rc = ZSTD_getFrameHeader(&h, data.data(), data.size());
    if (ZSTD_isError(rc)) return err(std::string(zstd_text(rc)));
    // More bytes are needed than the data holds.
    if (rc > 0) return err(std::string(decoder_text::kUnexpectedEnd));
    return ok();
}

ZstdReader::ZstdReader(std::string_view data, int window_log)
    : data_(data), dctx_(ZSTD_createDCtx()), window_log_(window_log) {
    // Any window the format allows is accepted: the decoder's buffer is
    // only touched as far as the output goes, and the output of a frame
    // with a window above the budget is stopped at the budget.
    if (dctx_) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
}
ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }
// dctx_ is a raw pointer, so the move has to empty the source; a plain copy of it would have both
// destructors free one context. ZSTD_freeDCtx accepts the null left behind.
ZstdReader::ZstdReader(ZstdReader&& o) noexcept
    : data_(o.data_), pos_(o.pos_), dctx_(std::exchange(o.dctx_, nullptr)), last_(o.last_), done_(o.done_),
      window_log_(o.window_log_), frame_left_(o.frame_left_) {}

Result<std::size_t, IoError> ZstdReader::read(std::span<char> buf) {
    if (!dctx_) return err(fail(decoder_text::kOutOfMemory));
    while (!done_ && !buf.empty()) {
        // last_ holds the previous result of the decoder, and 0 means a frame was finished and
        // flushed. Only then is the end of the input a proper end.
        if (pos_ == data_.size() && last_ == 0) {
            done_ = true;
            break;
        }
        if (last_ == 0 || pos_ == 0) {
            // A frame starts: how much of it the window budget lets out.
            frame_left_ = UINT64_MAX;
            ZSTD_frameHeader h{};
            const std::size_t rc = ZSTD_getFrameHeader(&h, data_.data() + pos_, data_.size() - pos_);
            const uint64_t budget = uint64_t(1) << window_log_;
            // An unknown content size is the largest 64-bit value, so the window decides then.
            // With window_log_ 23 the budget is 8 MiB: a 128 MiB window with 1 MiB of content is
            // not limited, but with unknown content it is. If the header cannot be read, no limit
            // is set and the decoder below reports the cause.
            if (rc == 0 && h.frameType == ZSTD_frame && std::min<uint64_t>(h.windowSize, h.frameContentSize) > budget)
                frame_left_ = budget;
        }
        // Reached once the budget's bytes have been handed out, so the caller has them before it
        // sees the error.
        if (frame_left_ == 0) return err(fail(decoder_text::kMemoryLimit));
        ZSTD_inBuffer in{data_.data() + pos_, data_.size() - pos_, 0};
        ZSTD_outBuffer out{buf.data(), std::size_t(std::min<uint64_t>(buf.size(), frame_left_)), 0};
        std::size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
        pos_ += in.pos;
        if (ZSTD_isError(rc)) return err(fail(zstd_text(rc)));
        last_ = rc;
        if (frame_left_ != UINT64_MAX) frame_left_ -= out.pos;
        if (out.pos > 0) return out.pos;
        // Nothing was written, as the line above would have returned. With no input taken either
        // and the frame unfinished, the data was cut off. A skippable frame gives no output but
        // takes input, so the loop goes on.
        if (in.pos == 0 && rc != 0) return err(fail(decoder_text::kUnexpectedEnd));
    }
    return std::size_t(0);
}

// ---- xz --------------------------------------------------------------------

namespace {
// LZMA_BUF_ERROR means that no progress was possible. run_lzma offers output room on each turn, so
// the cause is missing input.
std::string_view lzma_text(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return decoder_text::kOutOfMemory;
    case LZMA_MEMLIMIT_ERROR: return decoder_text::kMemoryLimit;
    case LZMA_FORMAT_ERROR: return decoder_text::kUnknownFormat;
    case LZMA_OPTIONS_ERROR: return decoder_text::kUnsupportedOptions;
    case LZMA_DATA_ERROR: return decoder_text::kCorruptData;
    case LZMA_BUF_ERROR: return decoder_text::kUnexpectedEnd;
    default: return decoder_text::kDecoderFailed;
    }
}
}  // namespace

namespace {

struct LzmaEnd {
    lzma_stream* s;
    ~LzmaEnd() { lzma_end(s); }
};

// Runs one liblzma decoder over the input from `pos` until it ends; `pos`
// moves past what it consumed. `out` is the scratch the output goes
// through, `produced` counts it.
Result<void, std::string> run_lzma(lzma_stream& strm, std::string_view data, std::size_t& pos, BoundedSink* sink,
                                   std::string& out, uint64_t& produced) {
    // Each turn offers a piece of input and the whole scratch. A null sink is used for decoding
    // that gives no output, as with the index.
    for (;;) {
        std::size_t n = std::min(kXzInput, data.size() - pos);
        strm.next_in = reinterpret_cast<const uint8_t*>(data.data() + pos);
        strm.avail_in = n;
        strm.next_out = reinterpret_cast<uint8_t*>(out.data());
        strm.avail_out = out.size();
        // LZMA_FINISH is given only when no input is left. On cut-off data liblzma then answers
        // LZMA_BUF_ERROR after repeated calls without progress, which ends the loop.
        lzma_action action = n == 0 ? LZMA_FINISH : LZMA_RUN;
        lzma_ret rc = lzma_code(&strm, action);
        // Only what was taken counts: with 8192 bytes offered and 192 left over, `pos` moves by
        // 8000. It thus stops exactly at the end of a block or index, where the caller continues.
        pos += n - strm.avail_in;
        std::size_t made = out.size() - strm.avail_out;
        produced += made;
        // Output is passed on before `rc` is looked at, so bytes decoded ahead of an error still
        // reach the sink and are counted.
        if (made > 0 && sink) {
            auto w = sink->write(std::string_view(out.data(), made));
            if (w.is_err()) return err(std::move(w.error().text));
        }
        if (rc == LZMA_STREAM_END) return ok();
        if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
    }
}

// The header decoder is given no allocator and so takes the options from malloc, which is why free
// fits. LZMA_VLI_UNKNOWN ends the list.
void free_filters(lzma_filter* filters) {
    for (std::size_t i = 0; i < LZMA_FILTERS_MAX && filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        std::free(filters[i].options);
        filters[i].options = nullptr;
    }
}

// One block from its header at `pos`, its dictionary cut to `dict_max`.
Result<void, std::string> decode_xz_block(std::string_view data, std::size_t& pos, lzma_check check,
                                          BoundedSink& sink, uint64_t dict_max, std::string& out) {
    // One slot more than the maximum, for the end mark. `block` points to this array, so it must
    // stay alive while the decoder runs.
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = check;
    block.filters = filters;
    // The caller has checked that `pos` is inside the data and that the byte is not zero, which
    // would mean the index. A byte of 2 stands for a header of (2 + 1) * 4 = 12 bytes.
    block.header_size = lzma_block_header_size_decode(uint8_t(data[pos]));
    // lzma_block_header_decode takes no input length and trusts header_size, so the bytes must be
    // known to be there first.
    if (data.size() - pos < block.header_size) return err(std::string(decoder_text::kUnexpectedEnd));
    lzma_ret rc = lzma_block_header_decode(&block, nullptr, reinterpret_cast<const uint8_t*>(data.data() + pos));
    if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
    struct Free {
        lzma_filter* f;
        ~Free() { free_filters(f); }
    } free_them{filters};
    // What a block's output up to `dict_max` bytes needs of its dictionary
    // is never more than that: the rest of a larger one would stay empty.
    bool cut = false;
    for (std::size_t i = 0; i < LZMA_FILTERS_MAX && filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        if (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_LZMA1) continue;
        auto* opt = static_cast<lzma_options_lzma*>(filters[i].options);
        // The change must come before lzma_block_decoder, which sizes its dictionary from these
        // options. A 64 MiB dictionary with a `dict_max` of 8 MiB becomes 8 MiB; a `dict_max`
        // under liblzma's minimum is raised to it. The cast loses nothing, as the new value is
        // either below the 32-bit dict_size or that minimum.
        if (opt->dict_size > dict_max) {
            opt->dict_size = uint32_t(std::max<uint64_t>(dict_max, LZMA_DICT_SIZE_MIN));
            cut = true;
        }
    }
    pos += block.header_size;
    lzma_stream strm = LZMA_STREAM_INIT;
    rc = lzma_block_decoder(&strm, &block);
    if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
    // Declared after free_them and so destroyed before it: the decoder is gone before the filter
    // options are freed.
    LzmaEnd end{&strm};
    uint64_t produced = 0;
    auto r = run_lzma(strm, data, pos, &sink, out, produced);
    // A reference further back than the cut dictionary reads as corrupt
    // data: it is the window budget that stopped the block.
    if (r.is_err() && cut && produced >= dict_max && r.error() == decoder_text::kCorruptData)
        return err(std::string(decoder_text::kMemoryLimit));
    return r;
}

}  // namespace

// Walks the container by hand: stream header, blocks, index, footer, then any further stream.
// Going block by block gives decode_xz_block the chance to cut the dictionary between reading a
// header and starting its decoder. Output goes to `sink` as it comes, so on an error the sink may
// already hold part of it.
Result<void, std::string> decode_xz(std::string_view data, BoundedSink& sink, uint64_t dict_max) {
    std::string out(64 * 1024, '\0');
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            // Stream padding: zero bytes in groups of four.
            while (data.size() - pos >= 4 && le32(data, pos) == 0) pos += 4;
            // One to three bytes left over are no full padding group; they fall through to the
            // length check and count as corrupt data.
            if (pos == data.size()) return ok();
        }
        if (data.size() - pos < LZMA_STREAM_HEADER_SIZE)
            return err(std::string(first ? decoder_text::kUnknownFormat : decoder_text::kCorruptData));
        lzma_stream_flags flags{};
        lzma_ret rc = lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(data.data() + pos));
        if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
        pos += LZMA_STREAM_HEADER_SIZE;
        for (;;) {
            if (pos >= data.size()) return err(std::string(decoder_text::kUnexpectedEnd));
            // The zero stands where a block header would have its size byte. It is not stepped
            // over, since the index decoder expects to read it itself.
            if (data[pos] == 0) break;  // the index
            VL_TRY_VOID(decode_xz_block(data, pos, flags.check, sink, dict_max, out));
        }
        lzma_index* index = nullptr;
        lzma_stream strm = LZMA_STREAM_INIT;
        rc = lzma_index_decoder(&strm, &index, UINT64_MAX);
        if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
        {
            LzmaEnd end{&strm};
            uint64_t none = 0;
            auto r = run_lzma(strm, data, pos, nullptr, out, none);
            // The index is set only when decoding succeeded. It is freed before the result is
            // tested, because the macro below may return.
            if (index) lzma_index_end(index, nullptr);
            VL_TRY_VOID(std::move(r));
        }
        if (data.size() - pos < LZMA_STREAM_HEADER_SIZE) return err(std::string(decoder_text::kUnexpectedEnd));
        lzma_stream_flags footer{};
        rc = lzma_stream_footer_decode(&footer, reinterpret_cast<const uint8_t*>(data.data() + pos));
        if (rc != LZMA_OK) return err(std::string(lzma_text(rc)));
        if (lzma_stream_flags_compare(&flags, &footer) != LZMA_OK) return err(std::string(decoder_text::kCorruptData));
        pos += LZMA_STREAM_HEADER_SIZE;
    }
}

// ---- zip entries -----------------------------------------------------------

ZipEntryReader::ZipEntryReader(std::string_view compressed, uint16_t method, uint32_t expected_crc)
    : in_(compressed), method_(method), expected_crc_(expected_crc) {
    // Only the decoder for the entry's method is created; method 0 is copied and needs none. pos_
    // serves methods 0 and 8, while the other two readers keep their own position.
    if (method == 8) zs_ = raw_inflater();
    if (method == 9) inflater_ = std::make_unique<Inflater>(compressed, true);
    if (method == 12) bzip2_ = std::make_unique<Bzip2Reader>(compressed);
}

// Has to agree with the constructor and read_raw. For a method outside this list no decoder is
// made, and read_raw would end in its out of memory error, so ask here before building a reader.
bool zip_method_supported(uint16_t method) { return method == 0 || method == 8 || method == 9 || method == 12; }
ZipEntryReader::~ZipEntryReader() {
    if (zs_) inflateEnd(zs_.get());
}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;

Result<std::size_t, IoError> ZipEntryReader::read_raw(std::span<char> buf) {
    if (method_ == 0) {
        std::size_t n = std::min(buf.size(), in_.size() - pos_);
        std::copy_n(in_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    if (method_ == 9) return inflater_->read(buf).map_err([](std::string e) { return other_io_error(std::move(e)); });
    if (method_ == 12) return bzip2_->read(buf);
    if (!zs_) return err(fail(decoder_text::kOutOfMemory));
    // Repeats while a step only takes input, since zero tells read that the entry has ended. Data
    // that stops before the deflate end mark fails inside inflate_step.
    for (;;) {
        if (ended_) return std::size_t(0);
        VL_TRY(InflateStep step, inflate_step(*zs_, in_, pos_, kZipInput, buf));
        if (step.rc == Z_STREAM_END) ended_ = true;
        if (step.produced > 0 || ended_) return step.produced;
    }
}

// The checksum is compared when read_raw reports the end, after all bytes have been handed out. A
// caller must therefore read until it gets zero before it can count on the content.
Result<std::size_t, IoError> ZipEntryReader::read(std::span<char> buf) {
    // Without this return an empty buffer would give n == 0, and the checksum of a half-read entry
    // would be compared.
    if (buf.empty()) return std::size_t(0);
    VL_TRY(std::size_t n, read_raw(buf));
    if (n == 0) {
        if (crc_ != expected_crc_) return err(fail(decoder_text::kInvalidChecksum));
        return std::size_t(0);
    }
    crc_ = uint32_t(crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), unsigned(n)));
    return n;
}

Result<std::size_t, IoError> SliceReader::read(std::span<char> buf) {
    std::size_t n = std::min(buf.size(), bytes_.size());
    // A cut-off entry first gives the bytes it has; the error comes once they are used up. An
    // empty `buf` gets zero, not the error.
    if (n == 0 && truncated_ && !buf.empty()) return err(fail(decoder_text::kTarUnexpectedEnd));
    std::copy_n(bytes_.data(), n, buf.data());
    bytes_.remove_prefix(n);
    return n;
}

// Rebuilds a sparse file from its stored segments and gives zeros for the holes. With segments at
// offset 0, length 4, and offset 10, length 3, and a real size of 16, the reads give 4 stored
// bytes, 6 zeros, 3 stored bytes and 3 zeros. The map must be in ascending order of offset, as
// segment_ only moves forward.
Result<std::size_t, IoError> SparseReader::read(std::span<char> buf) {
    const auto& map = *map_;
    if (buf.empty() || pos_ >= real_size_) return std::size_t(0);
    // Past the segments that are behind.
    while (segment_ < map.size() && pos_ >= map[segment_].offset + map[segment_].length) {
        // stored_pos_ is where the current segment starts in stored_, the sum of the lengths
        // passed so far. Segments of length zero are skipped here too.
        stored_pos_ += map[segment_].length;
        ++segment_;
    }
    uint64_t want = std::min<uint64_t>(buf.size(), real_size_ - pos_);
    if (segment_ == map.size() || pos_ < map[segment_].offset) {
        // A hole, up to the next segment or the end.
        const uint64_t hole_end = segment_ == map.size() ? real_size_ : map[segment_].offset;
        // `want` already stops at real_size_, so a segment that starts beyond it cannot stretch
        // the hole past the end.
        const std::size_t n = std::size_t(std::min(want, hole_end - pos_));
        std::fill_n(buf.data(), n, '\0');
        pos_ += n;
        return n;
    }
    const SparseSegment& s = map[segment_];
    const uint64_t into = pos_ - s.offset;
    // With the map above and pos_ at 11, `into` is 1 and stored_pos_ is 4, so reading goes on at
    // stored byte 5.
    const uint64_t at = stored_pos_ + into;
    if (at >= stored_.size()) return err(fail(decoder_text::kTarUnexpectedEnd));
    // Bounded by the buffer and real size, by the segment, and by what is stored. If the stored
    // data is short, its last bytes go out and the next read gives the error above.
    const std::size_t n = std::size_t(std::min({want, s.length - into, uint64_t(stored_.size() - at)}));
    std::copy_n(stored_.data() + at, n, buf.data());
    pos_ += n;
    return n;
}

}  // namespace vorlandmere::core
