/*
 * Walks a tar archive held in memory one header at a time and hands out members with a view of
 * their bytes. TarArchive::next checks a header's sum, works out where its data and the following
 * header lie, then either absorbs it as metadata for the member that follows or returns an entry.
 * Only the position changes between calls; long names and pax records live within one call. Sparse
 * maps come from header slots, pax records or the head of the data, and an unusable one marks its
 * entry instead of ending the walk. Entry data points into the caller's bytes, which must outlive
 * it.
 */
#include "tar_archive.hpp"

#include <algorithm>
#include <vector>

#include "decoder_texts.hpp"
#include "vorlandmere/base/decimal.hpp"

namespace vorlandmere::core {
namespace {

constexpr uint64_t kBlock = 512;

// Text up to the first NUL, or the full width when there is none: a name of exactly 100 bytes
// fills its field with no terminator.
std::string_view field(std::string_view hdr, std::size_t off, std::size_t len) {
    std::string_view f = hdr.substr(off, len);
    auto z = f.find('\0');
    return z == std::string_view::npos ? f : f.substr(0, z);
}

// Octal (with leading blanks or NULs, ended by a blank or NUL) or, when the
// first byte has its high bit set, GNU base-256.
std::optional<uint64_t> parse_number(std::string_view f) {
    if (!f.empty() && (uint8_t(f[0]) & 0x80)) {
        if (uint8_t(f[0]) == 0xff) return std::nullopt;  // negative
        uint64_t v = uint8_t(f[0]) & 0x7f;
        for (std::size_t i = 1; i < f.size(); ++i) {
            // The next shift drops the top eight bits, so a value already using them would
            // overflow. Leading zero bytes cost nothing, which lets a 12-byte field hold any
            // 64-bit value.
            if (v >> 56) return std::nullopt;
            v = (v << 8) | uint8_t(f[i]);
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
    uint64_t v = 0;
    for (; i < f.size() && f[i] != ' ' && f[i] != '\0'; ++i) {
        // Multiplying by 8 pushes out the top three bits, so they must still be clear.
        if (f[i] < '0' || f[i] > '7' || (v >> 61)) return std::nullopt;
        v = v * 8 + uint64_t(f[i] - '0');
    }
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    // A field of blanks or NULs alone has no digits and reads as 0, not as a fault.
    return v;
}

bool checksum_ok(std::string_view hdr) {
    auto stored = parse_number(hdr.substr(148, 8));
    if (!stored) return false;
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        // The sum is defined with the checksum field itself taken as eight blanks. Both signed and
        // unsigned sums are kept because some old tar programs added signed chars: a byte 0xE9
        // counts 233 in one and -23 in the other, and either total is accepted.
        char c = (i >= 148 && i < 156) ? ' ' : hdr[i];
        usum += uint8_t(c);
        ssum += int8_t(c);
    }
    return *stored == usum || int64_t(*stored) == ssum;
}

// What the pax headers before one entry have said. Several such headers add to the same object,
// and a later path or size record replaces an earlier one.
struct Pax {
    std::optional<std::string> path;
    std::optional<uint64_t> size;
    // GNU sparse records: the real name and size, the format version and,
    // for 0.0 and 0.1, the map itself.
    std::optional<std::string> sparse_name;
    std::optional<uint64_t> sparse_real_size;
    std::optional<uint64_t> sparse_major;
    std::vector<SparseSegment> sparse_map;
    bool sparse_map_bad = false;
    std::optional<uint64_t> pending_offset;  // 0.0: an offset waiting for its length
};

std::optional<uint64_t> pax_number(std::string_view value) {
    // Nineteen digits always fit in 64 bits, since 10^19 - 1 is below 2^64; twenty might not.
    return value.size() > 19 ? std::nullopt : parse_decimal<uint64_t>(value);
}

// "offset,length,offset,length..." (the 0.1 map).
bool parse_sparse_list(std::string_view v, std::vector<SparseSegment>& map) {
    // Numbers are gathered first and paired afterwards, so a faulty list adds nothing to the map.
    // "0,512,1024,512" becomes {0,512} and {1024,512}; an empty list gives no segments, and a
    // comma at the very end is tolerated.
    std::vector<uint64_t> numbers;
    while (!v.empty()) {
        auto comma = v.find(',');
        auto n = pax_number(v.substr(0, comma));
        if (!n) return false;
        numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    if (numbers.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < numbers.size(); i += 2) map.push_back({numbers[i], numbers[i + 1]});
    return true;
}

// Faults here set sparse_map_bad and do not fail the header, so the member is still yielded with
// its name and size.
void apply_sparse_record(std::string_view key, std::string_view value, Pax& pax) {
    if (key == "GNU.sparse.name") {
        pax.sparse_name = std::string(value);
        return;
    }
    auto n = pax_number(value);
    if (key == "GNU.sparse.map") {
        if (!parse_sparse_list(value, pax.sparse_map)) pax.sparse_map_bad = true;
        // A map record marks the member as sparse even without a version record, but a version
        // already recorded is kept.
        pax.sparse_major = pax.sparse_major.value_or(0);
        return;
    }
    if (!n) {
        // This covers keys that are otherwise ignored too: any sparse record besides the name and
        // the map must hold a number.
        pax.sparse_map_bad = true;
        return;
    }
    if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
        pax.sparse_real_size = *n;
    } else if (key == "GNU.sparse.major") {
        pax.sparse_major = *n;
    } else if (key == "GNU.sparse.offset") {
        pax.pending_offset = *n;
        pax.sparse_major = pax.sparse_major.value_or(0);
    } else if (key == "GNU.sparse.numbytes") {
        // Offsets and lengths come as separate records in strict turn. The reset below means a
        // second length without a new offset is a fault, not a reuse of the old one.
        if (!pax.pending_offset) pax.sparse_map_bad = true;
        else pax.sparse_map.push_back({*pax.pending_offset, *n});
        pax.pending_offset.reset();
    }
}

// Records "<length> <key>=<value>\n", the length counting the whole record.
bool parse_pax(std::string_view d, Pax& pax) {
    while (!d.empty()) {
        auto sp = d.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20) return false;
        const auto parsed_len = parse_decimal<uint64_t>(d.substr(0, sp));
        if (!parsed_len) return false;
        const uint64_t len = *parsed_len;
        // The lower bound keeps len - sp - 2 from wrapping below zero. For "18 path=dir/a.txt\n",
        // sp is 2 and len is 18, so the record is the 14 bytes from offset 3, without the newline.
        if (len <= sp + 1 || len > d.size() || d[len - 1] != '\n') return false;
        std::string_view rec = d.substr(sp + 1, len - sp - 2);
        auto eq = rec.find('=');
        if (eq == std::string_view::npos) return false;
        // The split is at the first '=', so a value may contain more of them.
        std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key == "path") {
            pax.path = std::string(value);
        } else if (key == "size") {
            // At most 19 digits, whatever their value.
            const auto v = pax_number(value);
            if (!v) return false;
            pax.size = *v;
        } else if (key.starts_with("GNU.sparse.")) {
            apply_sparse_record(key, value, pax);
        }
        d.remove_prefix(len);
    }
    return true;
}

// The old GNU map: four segments in the header from offset 386, the
// "extended" flag at 482 and the real size at 483; each extension block
// holds 21 more and its own flag at 504.
struct OldGnuSparse {
    std::vector<SparseSegment> map;
    uint64_t real_size = 0;
    uint64_t extension_blocks = 0;
    bool bad = false;
};

OldGnuSparse read_old_gnu_sparse(std::string_view data, uint64_t header_pos) {
    OldGnuSparse out;
    auto take = [&](std::string_view block, std::size_t at, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::string_view off = block.substr(at + i * 24, 12), len = block.substr(at + i * 24 + 12, 12);
            // An offset of zero in use is written with the digit '0', so a NUL first byte does
            // mean an empty slot. This ends the current block only; the extension flag is still
            // followed.
            if (off[0] == '\0') return;  // unused slots are zero
            auto o = parse_number(off), l = parse_number(len);
            if (!o || !l) {
                out.bad = true;
                return;
            }
            out.map.push_back({*o, *l});
        }
    };
    std::string_view hdr = data.substr(header_pos, kBlock);
    take(hdr, 386, 4);
    auto real = parse_number(hdr.substr(483, 12));
    if (!real) out.bad = true;
    else out.real_size = *real;
    bool extended = hdr[482] != '\0';
    uint64_t pos = header_pos + kBlock;
    while (extended && !out.bad) {
        // The header block was within the data and each step adds a block already checked, so pos
        // never passes the end and the subtraction cannot wrap.
        if (data.size() - pos < kBlock) {
            out.bad = true;
            break;
        }
        std::string_view ext = data.substr(pos, kBlock);
        take(ext, 0, 21);
        extended = ext[504] != '\0';
        pos += kBlock;
        // The caller needs this count to find the member's data, which starts after the last
        // extension block.
        ++out.extension_blocks;
    }
    return out;
}

// The 1.0 map at the head of the data: the segment count, then an offset
// and a length per segment, each a decimal number on a line of its own,
// padded with zeros to a whole block. The length of the map, or nothing.
std::optional<uint64_t> read_sparse_map_v1(std::string_view d, std::vector<SparseSegment>& map) {
    std::size_t pos = 0;
    auto number = [&]() -> std::optional<uint64_t> {
        auto nl = d.find('\n', pos);
        // An empty line is refused along with a missing newline.
        if (nl == std::string_view::npos || nl == pos) return std::nullopt;
        auto n = pax_number(d.substr(pos, nl - pos));
        pos = nl + 1;
        return n;
    };
    auto count = number();
    // Every segment takes several bytes of text, so a count above the data size cannot be true and
    // is refused before the loop.
    if (!count || *count > d.size()) return std::nullopt;
    for (uint64_t i = 0; i < *count; ++i) {
        auto o = number();
        auto l = number();
        if (!o || !l) return std::nullopt;
        map.push_back({*o, *l});
    }
    // Rounds up to a whole block: "1\n0\n5\n" is 6 bytes long, so the data starts at 512.
    uint64_t padded = (pos + kBlock - 1) / kBlock * kBlock;
    if (padded > d.size()) return std::nullopt;
    return padded;
}

// Segments in order, apart, inside the real file, their bytes within the
// stored size.
bool sparse_map_sound(const std::vector<SparseSegment>& map, uint64_t real_size, uint64_t stored) {
    uint64_t end = 0, total = 0;
    for (const auto& s : map) {
        // The length is tested before the subtraction so that it cannot wrap. As segments cannot
        // overlap and end by real_size, neither sum overflows. An empty segment exactly at
        // real_size passes, but one starting before the previous end does not.
        if (s.offset < end || s.length > real_size || s.offset > real_size - s.length) return false;
        end = s.offset + s.length;
        total += s.length;
    }
    return total <= stored;
}

}  // namespace

bool TarEntry::is_regular() const {
    switch (type) {
    case '1': case '2': case '3': case '4': case '5': case '6':  // links, devices, directories, fifos
    case 'D': case 'V': case 'N': case 'g':                       // GNU dump directory, volume label, old names; pax globals
        return false;
    default:
        return true;
    }
}

Result<std::optional<TarEntry>, std::string> TarArchive::next() {
    // Local to the call, so names and records gathered here reach the entry it returns and not a
    // later one.
    std::optional<std::string> long_name;
    Pax pax;
    const uint64_t size = data_.size();
    for (;;) {
        // A remainder shorter than a block is a quiet end, not an error. The position stays put at
        // the end and on errors, so calling again gives the same answer.
        if (pos_ >= size || size - pos_ < kBlock) return std::optional<TarEntry>{};
        std::string_view hdr = data_.substr(pos_, kBlock);
        if (std::all_of(hdr.begin(), hdr.end(), [](char c) { return c == 0; })) return std::optional<TarEntry>{};
        if (!checksum_ok(hdr)) return err(std::string(decoder_text::kTarChecksum));
        auto recorded = parse_number(hdr.substr(124, 12));
        if (!recorded) return err(std::string(decoder_text::kTarSizeField));
        char type = hdr[156];
        // A pax size replaces the header's, but describes the member: a further metadata header
        // keeps its own recorded size, or the walk would land in the wrong place.
        uint64_t entry_size = (pax.size && type != 'x' && type != 'L' && type != 'K') ? *pax.size : *recorded;

        uint64_t data_off = pos_ + kBlock;
        OldGnuSparse old_sparse;
        if (type == 'S') {
            old_sparse = read_old_gnu_sparse(data_, pos_);
            data_off += old_sparse.extension_blocks * kBlock;
            if (data_off > size) return err(std::string(decoder_text::kTarUnexpectedEnd));
        }
        // Relies on data_off being at most size, which the block check above and the extension
        // check ensure.
        uint64_t avail = size - data_off;
        bool truncated = entry_size > avail;
        std::string_view payload = data_.substr(data_off, std::min(entry_size, avail));
        // Rounding is done only for sizes that fit in the archive, so a huge recorded size cannot
        // overflow it. A size of 700 takes 1024 bytes; the minimum below allows for padding
        // missing at the very end.
        uint64_t padded = entry_size > avail ? avail : (entry_size + kBlock - 1) / kBlock * kBlock;
        uint64_t next_pos = std::min(size, data_off + padded);

        if (type == 'L' || type == 'K' || type == 'x') {
            // Half a name or record list is useless, so this is an error, while a cut-off member
            // is returned with its truncated flag set.
            if (truncated) return err(std::string(decoder_text::kTarUnexpectedEnd));
            if (type == 'L') {
                auto z = payload.find('\0');
                long_name = std::string(z == std::string_view::npos ? payload : payload.substr(0, z));
            } else if (type == 'x') {
                if (!parse_pax(payload, pax)) return err(std::string(decoder_text::kTarPax));
            }
            pos_ = next_pos;
            continue;
        }

        TarEntry e;
        // A pax path wins over a GNU long name, and both win over the header's own fields.
        if (pax.path) {
            e.path = *pax.path;
        } else if (long_name) {
            e.path = *long_name;
        } else {
            std::string_view name = field(hdr, 0, 100);
            std::string_view prefix = field(hdr, 345, 155);
            // The prefix counts only with the NUL-ended magic. GNU headers use other bytes there
            // and put sparse slots in the same area.
            bool ustar = hdr.substr(257, 6) == std::string_view("ustar\0", 6);
            if (ustar && !prefix.empty())
                e.path = std::string(prefix) + "/" + std::string(name);
            else
                e.path = std::string(name);
        }
        e.type = type;
        e.size = entry_size;
        e.data = payload;
        e.truncated = truncated;
        // Moved on before the maps are examined, so a bad map does not hold up the next call.
        pos_ = next_pos;
        if (type == 'S') {
            e.sparse = true;
            e.sparse_map = std::move(old_sparse.map);
            e.real_size = old_sparse.real_size;
            e.bad_sparse_map = old_sparse.bad;
        } else if (pax.sparse_major && e.is_regular()) {
            e.sparse = true;
            if (pax.sparse_name) e.path = *pax.sparse_name;
            e.real_size = pax.sparse_real_size.value_or(0);
            // Without the real size the holes after the last segment are unknown, and versions
            // above 1 have no reader here.
            e.bad_sparse_map = pax.sparse_map_bad || !pax.sparse_real_size || *pax.sparse_major > 1;
            e.sparse_map = std::move(pax.sparse_map);
            if (*pax.sparse_major == 1 && !e.bad_sparse_map) {
                // Version 1 keeps its map in front of the data; dropping it leaves the view
                // starting at the first segment's bytes.
                auto head = read_sparse_map_v1(e.data, e.sparse_map);
                if (!head) e.bad_sparse_map = true;
                else e.data.remove_prefix(*head);
            }
        }
        if (e.sparse && !e.bad_sparse_map && !sparse_map_sound(e.sparse_map, e.real_size, e.size))
            e.bad_sparse_map = true;
        return std::optional<TarEntry>(std::move(e));
    }
}

}  // namespace vorlandmere::core
