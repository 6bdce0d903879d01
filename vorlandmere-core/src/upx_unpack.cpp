// Rebuilding the decompressed image of UPX-packed ELF and PE files.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "upx.hpp"

namespace vorlandmere::core::upx {
namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

constexpr std::array<std::uint8_t, 4> kMagic = {'U', 'P', 'X', '!'};
constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxBlocks = 64;
constexpr std::size_t kHeaderScanWindow = 8192;
// How far before a PE file's packed section its pack header is looked for.
constexpr std::size_t kPeHeaderLead = 64;

// Fixed-width reads that are only called after the caller checked the range.
std::uint32_t rd32(ByteView b, std::size_t at, bool big) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte = b[at + i];
        v |= big ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
}
std::uint16_t rd16le(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
bool fits(ByteView b, std::uint64_t at, std::uint64_t len) {
    return at <= b.size() && len <= b.size() - at;
}

// Offset of the first "UPX!" at or after `from` and starting before `until`.
std::optional<std::size_t> find_magic(ByteView b, std::size_t from, std::size_t until) {
    const std::string_view hay(reinterpret_cast<const char*>(b.data()), b.size());
    const auto at = hay.find(std::string_view(reinterpret_cast<const char*>(kMagic.data()), kMagic.size()), from);
    if (at == std::string_view::npos || at >= until) return std::nullopt;
    return at;
}

bool passed(const Deadline& deadline) {
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

bool method_supported_elf(unsigned m) { return (m >= 2 && m <= 10) || m == 14; }

// Header offsets where the bytes look like a packer header and a first block
// header, whatever the magic says (the magic may have been overwritten).
bool looks_like_header(ByteView b, std::size_t h, bool big) {
    if (!fits(b, h, 36)) return false;
    const unsigned version = b[h + 10];
    if (version < 10 || version > 14) return false;
    const std::uint32_t usize = rd32(b, h + 24, big);
    const std::uint32_t csize = rd32(b, h + 28, big);
    if (usize > kMaxOutput || csize < 1 || csize > usize) return false;
    return method_supported_elf(b[h + 32]);
}

struct Block {
    std::size_t data;  // offset of the compressed bytes
    std::size_t csize;  // bytes available (cut at the end of the buffer when truncated)
    std::uint32_t usize;
    std::uint8_t method;
    bool truncated;
    bool stored;
};

std::optional<Bytes> unpack_blocks(ByteView b, std::size_t first, bool big, const Deadline& deadline) {
    std::vector<Block> blocks;
    std::size_t at = first;
    while (blocks.size() < kMaxBlocks) {
        if (!fits(b, at, 12)) break;
        const std::uint32_t usize = rd32(b, at, big);
        const std::uint32_t csize = rd32(b, at + 4, big);
        if (usize > kMaxOutput || csize == 0 || csize > usize) break;
        const std::size_t data = at + 12;
        const bool truncated = csize > b.size() - data;
        const std::size_t avail = truncated ? b.size() - data : csize;
        blocks.push_back({data, avail, usize, b[at + 8], truncated, csize == usize && !truncated});
        if (truncated) break;
        at = data + csize;
    }

    Bytes out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (passed(deadline)) return std::nullopt;
        const Block& blk = blocks[i];
        const ByteView data = b.subspan(blk.data, blk.csize);
        const std::size_t before = out.size();
        if (std::uint64_t(before) + blk.usize > kMaxOutput && !blk.truncated) return std::nullopt;
        if (blk.stored) {
            out.insert(out.end(), data.begin(), data.end());
            continue;
        }
        // A complete block can only add its own size; a truncated one keeps
        // whatever came out before its data ran out.
        const std::size_t limit = blk.truncated ? kMaxOutput - before : blk.usize;
        const DecodeStatus s = decode_method(blk.method, data, blk.usize, out, limit);
        if (s == DecodeStatus::InputExhausted && blk.truncated && i > 0) break;
        if (s != DecodeStatus::Finished) return std::nullopt;
        if (out.size() - before != blk.usize) return std::nullopt;
    }

    static constexpr std::uint8_t kElf[4] = {0x7F, 'E', 'L', 'F'};
    if (out.size() <= 64 || std::memcmp(out.data(), kElf, 4) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Bytes> upx_unpack_elf(ByteView b, Deadline deadline) {
    if (b.size() < 64 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return std::nullopt;
    if (b[5] != 1 && b[5] != 2) return std::nullopt;
    const bool big = b[5] == 2;
    const auto magic = find_magic(b, 0, b.size());
    if (!magic) return std::nullopt;

    std::vector<std::size_t> candidates;
    auto add = [&](std::size_t h) {
        if (candidates.size() < kMaxCandidates &&
            std::find(candidates.begin(), candidates.end(), h) == candidates.end()) {
            candidates.push_back(h);
        }
    };
    if (*magic >= 4) add(*magic - 4);
    const std::size_t window = std::min(b.size(), kHeaderScanWindow);
    for (std::size_t h = 0; h + 36 < window && candidates.size() < kMaxCandidates; h += 4) {
        if (looks_like_header(b, h, big)) add(h);
    }

    for (std::size_t h : candidates) {
        if (passed(deadline)) continue;
        if (auto image = unpack_blocks(b, h + 24, big, deadline)) return image;
    }
    return std::nullopt;
}

namespace {

// Whether a decoded PE body carries the original program's PE headers, as
// the packer stores them after the section data: "PE" 00 00 with the packed
// file's machine, at least one section, and the optional header and section
// table inside the output. Such a body is the program even when it is
// smaller than the section it unpacks into.
bool carries_pe_headers(const Bytes& out, std::uint16_t machine) {
    const ByteView o(out);
    static constexpr std::uint8_t kPe[4] = {'P', 'E', 0, 0};
    for (auto it = std::search(o.begin(), o.end(), std::begin(kPe), std::end(kPe)); it != o.end();
         it = std::search(it + 1, o.end(), std::begin(kPe), std::end(kPe))) {
        const std::size_t q = static_cast<std::size_t>(it - o.begin());
        if (!fits(o, q, 24) || rd16le(o, q + 4) != machine) continue;
        const std::uint16_t sections = rd16le(o, q + 6);
        if (sections == 0) continue;
        if (fits(o, std::uint64_t(q) + 24 + rd16le(o, q + 20), std::uint64_t(sections) * 40)) return true;
    }
    return false;
}

}  // namespace

std::optional<Bytes> upx_unpack_pe(ByteView b, Deadline deadline) {
    if (b.size() < 1024 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
    const std::uint32_t e = rd32(b, 60, false);
    if (!fits(b, e, 24)) return std::nullopt;
    if (b[e] != 'P' || b[e + 1] != 'E' || b[e + 2] != 0 || b[e + 3] != 0) return std::nullopt;
    const std::uint16_t machine = rd16le(b, e + 4);
    if (machine != 0x14C && machine != 0x8664) return std::nullopt;
    if (rd16le(b, e + 6) < 2) return std::nullopt;
    const std::uint64_t table = std::uint64_t(e) + 24 + rd16le(b, e + 20);
    if (!fits(b, table, 80)) return std::nullopt;

    struct Section {
        std::uint32_t vsize, vaddr, raw_size, raw_ptr;
    };
    auto section = [&](std::size_t i) {
        const std::size_t s = static_cast<std::size_t>(table) + 40 * i;
        return Section{rd32(b, s + 8, false), rd32(b, s + 12, false), rd32(b, s + 16, false),
                       rd32(b, s + 20, false)};
    };
    const Section s0 = section(0), s1 = section(1);
    if (s0.raw_size != 0 || s0.vsize < 4096) return std::nullopt;
    if (s1.raw_size == 0 || s1.raw_ptr >= b.size()) return std::nullopt;
    const std::size_t start = s1.raw_ptr;
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), std::uint64_t(start) + s1.raw_size));

    // The packer writes its pack header just before the section's data, so
    // the search starts a little before the section.
    std::optional<Bytes> body;
    const std::size_t search_from = start >= kPeHeaderLead ? start - kPeHeaderLead : 0;
    if (auto p = find_magic(b, search_from, std::min<std::size_t>(start + 128, end))) {
        if (!fits(b, *p, 24)) return std::nullopt;
        const std::uint8_t method = b[*p + 6];
        const std::uint32_t ulen = rd32(b, *p + 16, false);
        const std::uint32_t clen = rd32(b, *p + 20, false);
        if (ulen < 1 || ulen > kMaxOutput || clen < 1 || clen > ulen) return std::nullopt;
        static constexpr std::uint8_t kPeMethods[] = {2, 3, 5, 8, 9, 14};
        if (std::find(std::begin(kPeMethods), std::end(kPeMethods), method) == std::end(kPeMethods)) {
            return std::nullopt;
        }
        const std::uint64_t from = std::uint64_t(*p) + 32;
        const std::uint64_t to = std::min<std::uint64_t>(end, from + clen);
        if (from > to || passed(deadline)) return std::nullopt;
        body = decode_block(b.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)), method, ulen);
    } else {
        // No pack header: try the usual decoders from each early offset and
        // take the first output whose size fits the sections it unpacks into,
        // or that is smaller but carries the program's own PE headers. Up to
        // 480 decodes of many MiB each: the scan's deadline bounds them.
        const std::uint64_t min_len = s0.vsize;
        const std::uint64_t max_len = std::min<std::uint64_t>(std::uint64_t(s0.vsize) + s1.vsize, kMaxOutput);
        const std::uint16_t machine = rd16le(b, e + 4);
        static constexpr std::pair<Algo, int> kTries[] = {
            {Algo::Nrv2b, 32}, {Algo::Nrv2e, 32}, {Algo::Nrv2d, 32}, {Algo::Nrv2b, 8}, {Algo::Nrv2e, 8}};
        for (std::size_t s = start; s < start + 96 && s < end && !body; ++s) {
            for (const auto& [algo, width] : kTries) {
                if (min_len > max_len) break;
                if (passed(deadline)) return std::nullopt;
                Bytes out;
                const auto st = nrv_decode(algo, width, b.subspan(s, end - s), out, static_cast<std::size_t>(max_len));
                if (st != DecodeStatus::Finished || out.size() > max_len) continue;
                if (out.size() >= min_len || carries_pe_headers(out, machine)) {
                    body = std::move(out);
                    break;
                }
            }
        }
    }
    if (!body) return std::nullopt;

    Bytes image(b.begin(), b.begin() + std::min<std::size_t>(start, 4096));
    image.insert(image.end(), body->begin(), body->end());
    return image;
}

}  // namespace vorlandmere::core::upx
