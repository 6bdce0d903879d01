// The UCL-family decoders (NRV2B, NRV2D, NRV2E) as the UPX packer uses them,
// and LZMA blocks through liblzma.
//
// An NRV stream mixes two things read from one position: control bits, taken
// most significant first from a little-endian word of 8, 16 or 32 bits that
// is refilled when it runs out, and whole bytes (literals and the low byte of
// match offsets). A literal is announced by a 1 bit; a match by a 0 bit, an
// Elias-gamma-like offset prefix and a length code. An offset of all ones ends
// the stream.
#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "upx.hpp"

namespace vorlandmere::core::upx {
namespace {

// The end marker: an offset prefix of 2 + 16,777,216 followed by byte FF
// gives (prefix - 3) * 256 + 255 = FFFFFFFF.
constexpr std::uint64_t kEndOffset = 0xFFFFFFFFu;
// A tighter cap would reject the end marker itself. Testing the prefix after each doubling also
// keeps it far from overflowing 64 bits.
constexpr std::uint64_t kMaxOffsetPrefix = kMaxOffsetCode + 2;

// Bits and bytes share pos_. A refill takes a whole word, so a byte read while bits are left over
// comes from behind that word and leaves those bits waiting.
template <int Width>
class BitStream {
public:
    explicit BitStream(ByteView in) : in_(in) {}

    // False when the input ran out.
    bool bit(std::uint32_t& b) {
        if (left_ == 0) {
            constexpr std::size_t n = Width / 8;
            // pos_ never passes the end, so the subtraction cannot wrap. A partial last word
            // counts as exhausted: 3 bytes left are not enough at width 32.
            if (in_.size() - pos_ < n) return false;
            std::uint32_t w = 0;
            for (std::size_t i = 0; i < n; ++i) w |= std::uint32_t(in_[pos_ + i]) << (8 * i);
            pos_ += n;
            word_ = w;
            left_ = Width;
        }
        // Counting down first makes left_ the index of the bit: after a 32-bit refill the first
        // one out is bit 31.
        --left_;
        b = (word_ >> left_) & 1u;
        return true;
    }

    bool byte(std::uint32_t& b) {
        if (pos_ >= in_.size()) return false;
        b = in_[pos_++];
        return true;
    }

private:
    ByteView in_;
    std::size_t pos_ = 0;
    std::uint32_t word_ = 0;
    int left_ = 0;
};

// Returns from the function or lambda it stands in, and needs a stream named `bits` there.
#define VL_BIT(dst)                                          \
    do {                                                     \
        if (!bits.bit(dst)) return DecodeStatus::InputExhausted; \
    } while (0)

// Whatever was appended stays in `out` on failure too; unpack_blocks relies on that for a
// truncated last block.
template <Algo A, int Width>
DecodeStatus decode(ByteView in, Bytes& out, std::size_t limit) {
    BitStream<Width> bits(in);
    const std::size_t start = out.size();
    limit = std::min(limit, kMaxOutput);
    // A reuse code met before any coded offset repeats the byte just written.
    std::uint64_t last_off = 1;
    std::uint32_t b = 0;

    for (;;) {
        // Literals.
        for (;;) {
            VL_BIT(b);
            if (!b) break;
            std::uint32_t lit;
            if (!bits.byte(lit)) return DecodeStatus::InputExhausted;
            if (out.size() - start >= limit) return DecodeStatus::Error;
            out.push_back(static_cast<std::uint8_t>(lit));
        }

        // Offset prefix.
        std::uint64_t off = 1;
        // Each round shifts in a data bit, then reads a stop bit where 1 ends the prefix. The
        // smallest results are 2 (bits 0 1) and 3 (bits 1 1).
        for (;;) {
            VL_BIT(b);
            off = off * 2 + b;
            if (off > kMaxOffsetPrefix) return DecodeStatus::Error;
            VL_BIT(b);
            if constexpr (A == Algo::Nrv2b) {
                if (!b) continue;
                break;
            } else {
                if (b) break;
                VL_BIT(b);
                // NRV2D and NRV2E put one more data bit after a 0 stop bit: 3 followed by a 0
                // gives (3 - 1) * 2 = 4, and the next round makes it 8 or 9.
                off = (off - 1) * 2 + b;
                if (off > kMaxOffsetPrefix) return DecodeStatus::Error;
            }
        }

        std::uint64_t len = 0;
        // Prefix 2 means the previous offset again and has no low byte. The length bit that NRV2D
        // and NRV2E otherwise hide in the offset must then be read on its own.
        if (off == 2) {
            off = last_off;
            if constexpr (A != Algo::Nrv2b) {
                VL_BIT(b);
                len = b;
            }
        } else {
            std::uint32_t low;
            if (!bits.byte(low)) return DecodeStatus::InputExhausted;
            // The prefix is at least 3 here, so this cannot wrap. Prefix 3 with low byte 10 hex
            // gives 16, which becomes distance 17 in NRV2B.
            off = (off - 3) * 256 + low;
            // Must come before the shift below, which would halve the marker and hide it.
            if (off == kEndOffset) return DecodeStatus::Finished;
            if constexpr (A != Algo::Nrv2b) {
                // The lowest offset bit, inverted, is the first length bit: 16 gives len 1, and
                // the rest, 8, becomes distance 9.
                len = (off ^ 1u) & 1u;
                off >>= 1;
            }
            last_off = ++off;
        }

        // Length.
        auto gamma = [&](std::uint64_t& v) -> DecodeStatus {
            // Same data and stop bit scheme as the prefix, starting from 1, so the smallest result
            // is 2. VL_BIT leaves only this lambda, so callers must pass on its status; Finished
            // here means the number is complete, not the stream.
            for (;;) {
                VL_BIT(b);
                v = v * 2 + b;
                if (v > kMaxLengthCode) return DecodeStatus::Error;
                VL_BIT(b);
                if (b) return DecodeStatus::Finished;
            }
        };
        if constexpr (A != Algo::Nrv2e) {
            // NRV2B codes both short-length bits here; NRV2D took the first
            // one with the offset.
            if constexpr (A == Algo::Nrv2b) {
                VL_BIT(b);
                len = b;
            }
            VL_BIT(b);
            // Values 1 to 3 stand for themselves. Zero switches to the gamma code, whose smallest
            // result 2 becomes 4, so the ranges join without a gap.
            len = len * 2 + b;
            if (len == 0) {
                len = 1;
                if (auto s = gamma(len); s != DecodeStatus::Finished) return s;
                len += 2;
            }
        } else {
            // First bit 1 gives 1 or 2, bits 0 1 give 3 or 4, and bits 0 0 lead to a gamma code
            // giving 5 or more.
            if (len) {
                VL_BIT(b);
                len = 1 + b;
            } else {
                VL_BIT(b);
                if (b) {
                    VL_BIT(b);
                    len = 3 + b;
                } else {
                    len = 1;
                    if (auto s = gamma(len); s != DecodeStatus::Finished) return s;
                    len += 3;
                }
            }
        }
        // Distant matches are one byte longer: in NRV2B a len of 1 copies 2 bytes at distance
        // 3,328 but 3 bytes at 3,329.
        len += off > (A == Algo::Nrv2b ? 0xD00u : 0x500u) ? 1 : 0;

        // Copy len + 1 bytes from `off` back, within this block's output.
        const std::size_t have = out.size() - start;
        if (off == 0 || off > have) return DecodeStatus::Error;
        const std::uint64_t count = len + 1;
        // `have` never exceeds `limit`, because literals and matches are both checked before they
        // are added, so the subtraction cannot wrap.
        if (count > limit - have) return DecodeStatus::Error;
        const std::size_t from = out.size() - static_cast<std::size_t>(off);
        out.resize(out.size() + static_cast<std::size_t>(count));
        // Taken after the resize, which may move the buffer.
        std::uint8_t* d = out.data();
        std::size_t to = out.size() - static_cast<std::size_t>(count);
        // Source and target may overlap, so this must go forward byte by byte: distance 1 with
        // count 5 repeats the last byte five times.
        for (std::size_t i = 0; i < count; ++i) d[to + i] = d[from + i];
    }
}

#undef VL_BIT

// Turns the run-time width into a template argument.
template <Algo A>
DecodeStatus decode_width(int width, ByteView in, Bytes& out, std::size_t limit) {
    switch (width) {
        case 8: return decode<A, 8>(in, out, limit);
        case 16: return decode<A, 16>(in, out, limit);
        case 32: return decode<A, 32>(in, out, limit);
        default: return DecodeStatus::Error;
    }
}

}  // namespace

DecodeStatus nrv_decode(Algo algo, int width_bits, ByteView in, Bytes& out, std::size_t limit) {
    switch (algo) {
        case Algo::Nrv2b: return decode_width<Algo::Nrv2b>(width_bits, in, out, limit);
        case Algo::Nrv2d: return decode_width<Algo::Nrv2d>(width_bits, in, out, limit);
        case Algo::Nrv2e: return decode_width<Algo::Nrv2e>(width_bits, in, out, limit);
    }
    return DecodeStatus::Error;
}

// Writes straight into the tail of `out`, then trims it to what was produced.
DecodeStatus lzma_decode(ByteView in, std::size_t expected, Bytes& out) {
    if (in.size() < 2) return DecodeStatus::Error;
    const unsigned b0 = in[0], b1 = in[1];
    const unsigned pb = b0 & 7, lp = b1 >> 4, lc = b1 & 15;
    // The upper five bits of the first byte repeat lc + lp as a cross-check. For lc 3, lp 0, pb 2
    // the bytes are 1A 03, and the property byte below becomes 2 * 45 + 3 = 93.
    if (b1 > 0x4F || pb > 4 || lc > 8 || lc + lp != (b0 >> 3)) return DecodeStatus::Error;
    if (expected > kMaxOutput) return DecodeStatus::Error;

    // liblzma's .lzma reader takes the properties, dictionary size and the
    // known uncompressed size from a 13-byte header in front of the stream.
    std::uint8_t header[13];
    header[0] = static_cast<std::uint8_t>(pb * 45 + lp * 9 + lc);
    // No match can reach back further than the whole output, so its length is a sufficient
    // dictionary size.
    const std::uint32_t dict = static_cast<std::uint32_t>(std::max<std::size_t>(expected, 4096));
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<std::uint8_t>(dict >> (8 * i));
    const std::uint64_t size = expected;
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, kMaxOutput) != LZMA_OK) return DecodeStatus::Error;
    // Frees the decoder's state on every return from here on.
    struct End {
        lzma_stream* s;
        ~End() { lzma_end(s); }
    } end{&strm};

    const std::size_t start = out.size();
    out.resize(start + expected);
    strm.next_out = out.data() + start;
    strm.avail_out = expected;

    strm.next_in = header;
    strm.avail_in = sizeof header;
    // LZMA_RUN, because the stream itself is only handed over afterwards; LZMA_FINISH then tells
    // liblzma that no more input will come.
    lzma_ret r = lzma_code(&strm, LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
        out.resize(start);
        return DecodeStatus::Error;
    }

    const ByteView data = in.subspan(2);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    DecodeStatus status = DecodeStatus::Error;
    for (;;) {
        const std::size_t before_in = strm.avail_in, before_out = strm.avail_out;
        r = lzma_code(&strm, LZMA_FINISH);
        if (r == LZMA_STREAM_END) {
            status = strm.avail_out == 0 ? DecodeStatus::Finished : DecodeStatus::Error;
            break;
        }
        if (r == LZMA_OK) {
            // liblzma reports a first call without progress as LZMA_OK, so a stall has to be
            // detected here.
            if (strm.avail_in == before_in && strm.avail_out == before_out) {
                status = strm.avail_in == 0 ? DecodeStatus::InputExhausted : DecodeStatus::Error;
                break;
            }
            continue;
        }
        if (r == LZMA_BUF_ERROR && strm.avail_in == 0) status = DecodeStatus::InputExhausted;
        break;
    }
    // avail_out is the part never written; dropping it keeps partial output but no filler zeros.
    out.resize(start + (expected - strm.avail_out));
    return status;
}

// NRV methods ignore `expected`, so callers must compare the size themselves, as decode_block and
// unpack_blocks do.
DecodeStatus decode_method(std::uint8_t method, ByteView in, std::size_t expected, Bytes& out,
                           std::size_t limit) {
    switch (method) {
        case 2: return nrv_decode(Algo::Nrv2b, 32, in, out, limit);
        case 3: return nrv_decode(Algo::Nrv2b, 8, in, out, limit);
        case 4: return nrv_decode(Algo::Nrv2b, 16, in, out, limit);
        case 5: return nrv_decode(Algo::Nrv2d, 32, in, out, limit);
        case 6: return nrv_decode(Algo::Nrv2d, 8, in, out, limit);
        case 7: return nrv_decode(Algo::Nrv2d, 16, in, out, limit);
        case 8: return nrv_decode(Algo::Nrv2e, 32, in, out, limit);
        case 9: return nrv_decode(Algo::Nrv2e, 8, in, out, limit);
        case 10: return nrv_decode(Algo::Nrv2e, 16, in, out, limit);
        case 14: return lzma_decode(in, expected, out);
        default: return DecodeStatus::Error;
    }
}

std::optional<Bytes> decode_block(ByteView data, std::uint8_t method, std::size_t expected) {
    if (expected > kMaxOutput) return std::nullopt;
    Bytes out;
    // More output than expected can never succeed, so the cap is `expected`.
    if (decode_method(method, data, expected, out, expected) != DecodeStatus::Finished) return std::nullopt;
    // An NRV stream can reach its end marker early, so finishing alone does not prove the size.
    if (out.size() != expected) return std::nullopt;
    return out;
}

}  // namespace vorlandmere::core::upx
