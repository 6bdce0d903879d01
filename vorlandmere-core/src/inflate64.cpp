// Raw Deflate / Deflate64 decoding (RFC 1951; Deflate64 as PKWARE's
// "enhanced deflate"). Every read of input and every back reference is
// bounds-checked: the input is hostile.
#include "inflate64.hpp"

#include <algorithm>
#include <cstring>

#include "decoder_texts.hpp"

namespace vorlandmere::core {
namespace {

// The fast table has 2^9 = 512 entries and resolves codes of up to 9 bits in one lookup; decode
// walks longer ones bit by bit.
constexpr unsigned kFastBits = 9;
constexpr std::size_t kWindow = 65536;  // large enough for both variants
// Wraps positions in the ring buffer, which works because kWindow is a power of two.
constexpr std::size_t kMask = kWindow - 1;

// Indexed by symbol - 257. Symbol 266 has index 9, base 13 and one extra bit, so it stands for the
// lengths 13 and 14.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbol 10 has base 33 and 4 extra bits, so it covers 33 to 48. The last symbol reaches
// 49153 + 16383 = 65536, exactly the window size.
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which the lengths of the code-length code arrive. A block may send just the first few;
// the others stay 0, meaning unused.
constexpr uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::string corrupt() { return std::string(decoder_text::kCorruptDeflate); }
std::string truncated() { return std::string(decoder_text::kUnexpectedEnd); }

}  // namespace

// Keeps a view of the input, so the caller's buffer must outlive the decoder.
Inflater::Inflater(std::string_view input, bool deflate64)
    : input_(input), deflate64_(deflate64), window_(kWindow) {}

uint32_t Inflater::peek(unsigned n) const {
    // Up to 24 bits from bitpos_; bytes past the end read as zero (callers
    // check `need` before trusting them).
    std::size_t byte = bitpos_ / 8;
    // Four bytes give 32 bits, of which the shift drops at most 7. The 25 that remain cover the
    // largest request made here, 16 bits.
    uint64_t v = 0;
    for (unsigned i = 0; i < 4 && byte + i < input_.size(); ++i)
        v |= uint64_t(uint8_t(input_[byte + i])) << (8 * i);
    v >>= bitpos_ % 8;
    return uint32_t(v & ((uint64_t(1) << n) - 1));
}

// Advances without checking, so callers test need(n) first. With n = 0 it returns 0, which suits
// codes without extra bits.
uint32_t Inflater::bits(unsigned n) {
    uint32_t v = peek(n);
    bitpos_ += n;
    return v;
}

// Builds both decoding tables from the code lengths, which must be below 16. An incomplete code is
// accepted here; decode fails if the input then uses a pattern without a symbol.
Result<void, std::string> Inflater::build(Huffman& h, const uint8_t* lengths, unsigned n) {
    std::fill(std::begin(h.count), std::end(h.count), 0);
    for (unsigned s = 0; s < n; ++s) h.count[lengths[s]]++;
    h.count[0] = 0;
    // Counts the codes still free at each length. Three codes of length 1 give 2 - 3 = -1 and are
    // refused.
    int left = 1;
    for (unsigned len = 1; len < 16; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return err(corrupt());  // over-subscribed
    }
    uint16_t offs[16] = {};
    // Finds where the symbols of each length start. For lengths 2, 1, 2 the starts are 0 for
    // length 1 and 1 for length 2, and symbol becomes 1, 0, 2.
    for (unsigned len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h.count[len];
    h.symbol.assign(n, 0);
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s]) h.symbol[offs[lengths[s]]++] = uint16_t(s);

    h.fast.assign(std::size_t(1) << kFastBits, 0);
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len < 16; ++len) {
        // Computes the first code of each length. In the same example length 1 starts at 0 and
        // length 2 at binary 10, so symbols 0 and 2 get 10 and 11.
        code = (code + (len > 1 ? h.count[len - 1] : 0)) << 1;
        next[len] = code;
    }
    for (unsigned s = 0; s < n; ++s) {
        unsigned len = lengths[s];
        if (len == 0 || len > kFastBits) {
            if (len) next[len]++;
            continue;
        }
        uint32_t c = next[len]++;
        uint32_t rev = 0;
        // Codes arrive with their top bit first, while peek puts the first bit read lowest, so the
        // code is reversed: 110 is stored under 011.
        for (unsigned i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
        // Fills every index whose low len bits are this code, since the bits above belong to
        // whatever follows. A 3-bit code takes 64 of the 512 entries.
        for (uint32_t k = rev; k < (1u << kFastBits); k += 1u << len)
            h.fast[k] = uint16_t((s << 4) | len);
    }
    return ok();
}

Result<int, std::string> Inflater::decode(const Huffman& h) {
    uint16_t e = h.fast[peek(kFastBits)];
    // Near the end of the input peek pads with zeros, so a hit may rest on bits that do not exist.
    // The length test sends that case to the slow path, which reports the truncation.
    if (e != 0 && need(e & 15)) {
        bitpos_ += e & 15;
        return int(e >> 4);
    }
    // Slow path: one bit at a time through the canonical code.
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len < 16; ++len) {
        if (!need(1)) return err(truncated());
        code |= int(bits(1));
        int count = h.count[len];
        // first is the lowest code of this length and index the place of its symbol. With lengths
        // 2, 1, 2 and input bits 1, 1, length 2 has code 3, first 2 and index 1, which selects
        // symbol[2].
        if (code - count < first) return int(h.symbol[std::size_t(index + (code - first))]);
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return err(corrupt());  // a pattern no symbol has
}

Result<void, std::string> Inflater::dynamic_tables() {
    if (!need(14)) return err(truncated());
    unsigned nlen = bits(5) + 257;
    unsigned ndist = bits(5) + 1;
    unsigned ncode = bits(4) + 4;
    // Bounds the two counts; even in Deflate64 they add up to at most 286 + 32 = 318, within the
    // 320 bytes of ll.
    if (nlen > 286 || (!deflate64_ && ndist > 30)) return err(corrupt());
    uint8_t lengths[320] = {};
    if (!need(3 * ncode)) return err(truncated());
    for (unsigned i = 0; i < ncode; ++i) lengths[kClenOrder[i]] = uint8_t(bits(3));
    Huffman clen;
    VL_TRY_VOID(build(clen, lengths, 19));

    uint8_t ll[320] = {};
    unsigned i = 0;
    // Literal and distance lengths form one sequence, because a repeat may run from the first
    // table into the second. They are split after the loop.
    while (i < nlen + ndist) {
        VL_TRY(int sym, decode(clen));
        if (sym < 16) {
            ll[i++] = uint8_t(sym);
            continue;
        }
        unsigned rep;
        uint8_t val = 0;
        if (sym == 16) {
            // Symbol 16 repeats the previous length, and at the start there is none.
            if (i == 0) return err(corrupt());
            val = ll[i - 1];
            if (!need(2)) return err(truncated());
            rep = 3 + bits(2);
        } else if (sym == 17) {
            if (!need(3)) return err(truncated());
            rep = 3 + bits(3);
        } else {
            if (!need(7)) return err(truncated());
            rep = 11 + bits(7);
        }
        // Refuses a repeat that would pass the announced total, which also keeps the writes inside
        // ll.
        if (i + rep > nlen + ndist) return err(corrupt());
        while (rep--) ll[i++] = val;
    }
    if (ll[256] == 0) return err(corrupt());  // no end-of-block code
    VL_TRY_VOID(build(lit_, ll, nlen));
    VL_TRY_VOID(build(dist_, ll + nlen, ndist));
    return ok();
}

Result<void, std::string> Inflater::header() {
    if (!need(3)) return err(truncated());
    // Just remembered here; read acts on it once this block has ended.
    last_ = bits(1) != 0;
    unsigned type = bits(2);
    if (type == 0) {
        // Stored data starts on a byte boundary: bit position 11 moves to 16. It stays a multiple
        // of 8 through the block, which lets read copy whole input bytes.
        bitpos_ = (bitpos_ + 7) / 8 * 8;
        if (!need(32)) return err(truncated());
        uint32_t len = bits(16);
        uint32_t nlen = bits(16);
        // The second length is the bitwise complement of the first.
        if ((len ^ 0xffffu) != nlen) return err(corrupt());
        stored_left_ = len;
        mode_ = Mode::Stored;
    } else if (type == 1) {
        // The fixed code assigns lengths to 288 symbols, though 286 and 287 stand for no length;
        // read refuses them by index.
        uint8_t l[288];
        std::fill(l, l + 144, 8);
        std::fill(l + 144, l + 256, 9);
        std::fill(l + 256, l + 280, 7);
        std::fill(l + 280, l + 288, 8);
        VL_TRY_VOID(build(lit_, l, 288));
        // All 32 distance symbols get a 5-bit code; read refuses 30 and 31 in plain Deflate.
        uint8_t d[32];
        std::fill(d, d + 32, 5);
        VL_TRY_VOID(build(dist_, d, 32));
        mode_ = Mode::Codes;
    } else if (type == 2) {
        VL_TRY_VOID(dynamic_tables());
        mode_ = Mode::Codes;
    } else {
        return err(corrupt());
    }
    return ok();
}

// Runs a state machine until `out` is full or the stream ends. Its state lives in the members, so
// a match or stored block cut off by a full `out` goes on in the next call. An empty `out` also
// returns 0, without decoding anything.
Result<std::size_t, std::string> Inflater::read(std::span<char> out) {
    std::size_t n = 0;
    auto put = [&](char c) {
        out[n++] = c;
        // Output goes into the ring as well, because later matches may reach back to bytes handed
        // out in earlier calls.
        window_[wpos_] = c;
        wpos_ = (wpos_ + 1) & kMask;
        ++written_;
    };
    while (n < out.size()) {
        // A pending match comes before any new input, or its remaining bytes would be lost or
        // misplaced.
        if (copy_left_ > 0) {
            // The copy goes byte by byte because a match may overlap its own output: distance 1
            // with length 5 repeats the last byte five times.
            std::size_t k = std::min(copy_left_, out.size() - n);
            copy_left_ -= k;
            while (k--) put(window_[(wpos_ - copy_dist_) & kMask]);
            continue;
        }
        switch (mode_) {
        case Mode::Done:
            return n;
        case Mode::Header:
            // This mode is entered at the start and after each block, so the final flag of the
            // block just finished is tested before another header is read.
            if (last_) {
                mode_ = Mode::Done;
                break;
            }
            VL_TRY_VOID(header());
            break;
        case Mode::Stored: {
            if (stored_left_ == 0) {
                mode_ = Mode::Header;
                break;
            }
            std::size_t at = bitpos_ / 8;
            std::size_t k = std::min(stored_left_, out.size() - n);
            // Tests the whole piece before copying, so a stored block that runs past the input
            // adds none of that piece.
            if (at + k > input_.size()) return err(truncated());
            for (std::size_t i = 0; i < k; ++i) put(input_[at + i]);
            bitpos_ += k * 8;
            stored_left_ -= k;
            break;
        }
        case Mode::Codes: {
            VL_TRY(int sym, decode(lit_));
            if (sym < 256) {
                put(char(sym));
                break;
            }
            if (sym == 256) {
                mode_ = Mode::Header;
                break;
            }
            unsigned idx = unsigned(sym) - 257;
            if (idx >= 29) return err(corrupt());
            std::size_t len;
            // In Deflate64 symbol 285 means 3 plus 16 extra bits, up to 65538; in plain Deflate
            // the table gives it a fixed 258.
            if (deflate64_ && idx == 28) {
                if (!need(16)) return err(truncated());
                len = 3 + bits(16);
            } else {
                if (!need(kLenExtra[idx])) return err(truncated());
                len = kLenBase[idx] + bits(kLenExtra[idx]);
            }
            VL_TRY(int dsym, decode(dist_));
            if (dsym >= (deflate64_ ? 32 : 30)) return err(corrupt());
            if (!need(kDistExtra[dsym])) return err(truncated());
            std::size_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
            // A distance beyond the output so far would read window bytes that were not written
            // yet.
            if (dist > written_) return err(std::string(decoder_text::kDistanceTooFar));
            // Just records the match; the next turn of the loop copies it.
            copy_left_ = len;
            copy_dist_ = dist;
            break;
        }
        }
    }
    return n;
}

}  // namespace vorlandmere::core
