/*
 * Lists the entries of a ZIP archive held in memory and finds the stored bytes of each. Opening
 * searches backwards for the end record, takes the ZIP64 values where a locator precedes it, and
 * fixes the bounds of the central directory. Entries are then read one by one from a position kept
 * in the archive object, and an entry's data is found through its local header. Data is returned
 * as a slice of the caller's buffer, still compressed, so that buffer must outlive it. Failures
 * come back as message texts.
 */
#include "zip_archive.hpp"

#include "vorlandmere/base/utf8.hpp"

#include "decoder_texts.hpp"
#include "little_endian.hpp"

namespace vorlandmere::core {
namespace {

// Signatures as little-endian numbers: 0x04034b50 is stored as the bytes 50 4B 03 04.
constexpr uint32_t kEocd = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64Eocd = 0x06064b50;
constexpr uint32_t kCentral = 0x02014b50;
constexpr uint32_t kLocal = 0x04034b50;

// Offset + length inside a buffer of `size` bytes, without overflow.
bool fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Indexed by byte value minus 0x80, so the order matters: byte 0x82 is entry 2, é.
constexpr char32_t kCp437High[128] = {
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00a0',
};

}  // namespace

// Every byte has a mapping, so this cannot fail. The reserve is only a lower bound, since high
// bytes grow to two or three.
std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        uint8_t b = uint8_t(c);
        if (b < 0x80)
            out.push_back(c);
        else
            utf8::append(out, kCp437High[b - 0x80]);
    }
    return out;
}

bool ZipEntry::is_symlink() const {
    if ((version_made_by >> 8) != 3) return false;  // not made on Unix
    // On Unix the upper 16 bits hold the file mode: 0xA1FF0000 gives 0120777, whose type bits
    // 0120000 mean a symlink.
    return ((external_attr >> 16) & 0170000) == 0120000;
}

Result<ZipArchive, std::string> ZipArchive::open(std::string_view data) {
    const uint64_t size = data.size();
    if (size < 22) return err(std::string(decoder_text::kZipNoEndRecord));
    // The end record sits in the last 22 + 65535 bytes (its comment is at most
    // 65535 bytes); the last signature whose comment length fits wins.
    uint64_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    std::optional<uint64_t> eocd;
    // The end test sits inside the loop because p is unsigned: with lowest 0, a `p >= lowest`
    // condition would always hold and p would wrap.
    for (uint64_t p = size - 22;; --p) {
        if (le32(data, p) == kEocd && p + 22 + le16(data, p + 20) == size) {
            eocd = p;
            break;
        }
        if (p == lowest) break;
    }
    if (!eocd) {
        // Tolerate trailing bytes after the comment: take the last signature.
        for (uint64_t p = size - 22;; --p) {
            if (le32(data, p) == kEocd) {
                eocd = p;
                break;
            }
            if (p == lowest) break;
        }
    }
    if (!eocd) return err(std::string(decoder_text::kZipNoEndRecord));
    uint64_t e = *eocd;
    uint16_t disk = le16(data, e + 4), cd_disk = le16(data, e + 6);
    uint64_t on_disk = le16(data, e + 8), total = le16(data, e + 10);
    uint64_t cd_size = le32(data, e + 12), cd_off = le32(data, e + 16);

    // An all-ones field says that the real value is in the ZIP64 record, so without a locator the
    // archive cannot be read.
    bool zip64 = disk == 0xffff || cd_disk == 0xffff || on_disk == 0xffff || total == 0xffff ||
                 cd_size == 0xffffffff || cd_off == 0xffffffff;
    // The locator takes exactly the 20 bytes before the end record. When present, it is followed
    // even if no field holds a marker.
    if (e >= 20 && le32(data, e - 20) == kZip64Locator) {
        uint32_t locator_disk = le32(data, e - 16);
        uint64_t rec = le64(data, e - 12);
        uint32_t disks = le32(data, e - 4);
        if (locator_disk != 0 || disks > 1) return err(std::string(decoder_text::kZipMultiDisk));
        if (!fits(rec, 56, size) || le32(data, rec) != kZip64Eocd)
            return err(std::string(decoder_text::kZip64EndRecord));
        uint32_t disk64 = le32(data, rec + 16), cd_disk64 = le32(data, rec + 20);
        if (disk64 != 0 || cd_disk64 != 0) return err(std::string(decoder_text::kZipMultiDisk));
        on_disk = le64(data, rec + 24);
        total = le64(data, rec + 32);
        cd_size = le64(data, rec + 40);
        cd_off = le64(data, rec + 48);
        // The 16-bit fields may still hold 0xffff, which the check below would reject; the ZIP64
        // disk numbers were just found to be 0.
        disk = 0;
        cd_disk = 0;
    } else if (zip64) {
        return err(std::string(decoder_text::kZip64EndRecord));
    }
    if (disk != 0 || cd_disk != 0 || on_disk != total)
        return err(std::string(decoder_text::kZipMultiDisk));
    // Also guarantees that cd_off + cd_size below cannot overflow.
    if (!fits(cd_off, cd_size, size)) return err(std::string(decoder_text::kZipDirectoryOutside));

    ZipArchive a;
    a.data_ = data;
    a.total_ = total;
    a.cd_pos_ = cd_off;
    a.cd_end_ = cd_off + cd_size;
    return a;
}

// Gives an empty optional once all entries are read. An error leaves the position unchanged, so
// calling again gives the same error.
Result<std::optional<ZipEntry>, std::string> ZipArchive::next_entry() {
    if (read_ >= total_) return std::optional<ZipEntry>{};
    const uint64_t p = cd_pos_;
    // Measured against the directory's end, not the buffer's, so a record cannot run into what
    // follows. A total that is too high ends here as an error.
    if (!fits(p, 46, cd_end_) || le32(data_, p) != kCentral)
        return err(std::string(decoder_text::kZipDirectoryRecord));
    ZipEntry e;
    e.version_made_by = le16(data_, p + 4);
    e.flags = le16(data_, p + 8);
    e.method = le16(data_, p + 10);
    e.crc32 = le32(data_, p + 16);
    e.compressed_size = le32(data_, p + 20);
    e.uncompressed_size = le32(data_, p + 24);
    uint16_t name_len = le16(data_, p + 28), extra_len = le16(data_, p + 30), comment_len = le16(data_, p + 32);
    uint32_t start_disk = le16(data_, p + 34);
    e.external_attr = le32(data_, p + 38);
    e.local_header_offset = le32(data_, p + 42);
    uint64_t var_len = uint64_t(name_len) + extra_len + comment_len;
    if (!fits(p + 46, var_len, cd_end_)) return err(std::string(decoder_text::kZipDirectoryRecord));
    std::string_view raw_name = data_.substr(p + 46, name_len);
    // Flag 0x800 marks the name as UTF-8; otherwise it is read as code page 437.
    e.name = (e.flags & 0x800) ? utf8::decode_lossy(raw_name) : cp437_to_utf8(raw_name);

    // ZIP64 extended information: the 64-bit values of the fields that hold
    // their all-ones marker, in this order.
    std::string_view extra = data_.substr(p + 46 + name_len, extra_len);
    for (std::size_t x = 0; x + 4 <= extra.size();) {
        uint16_t id = le16(extra, x), len = le16(extra, x + 2);
        // A field running past the end stops the walk but does not fail the entry.
        if (x + 4 + len > extra.size()) break;
        if (id == 0x0001) {
            std::size_t q = x + 4, end = q + len;
            // Values are packed without gaps: if only the compressed size holds its marker, its
            // value is the first 8 bytes. When too few bytes are left, the field keeps its marker.
            auto take = [&](uint64_t& field) {
                if (q + 8 <= end) {
                    field = le64(extra, q);
                    q += 8;
                }
            };
            if (e.uncompressed_size == 0xffffffff) take(e.uncompressed_size);
            if (e.compressed_size == 0xffffffff) take(e.compressed_size);
            if (e.local_header_offset == 0xffffffff) take(e.local_header_offset);
            if (start_disk == 0xffff && q + 4 <= end) start_disk = le32(extra, q);
        }
        x += 4 + len;
    }
    // Has to wait until the extra fields are read, since they may replace a 0xffff disk number.
    if (start_disk != 0) return err(std::string(decoder_text::kZipMultiDisk));
    cd_pos_ = p + 46 + var_len;
    ++read_;
    return std::optional<ZipEntry>(std::move(e));
}

Result<std::string_view, std::string> ZipArchive::entry_data(const ZipEntry& e) const {
    const uint64_t size = data_.size();
    uint64_t p = e.local_header_offset;
    if (!fits(p, 30, size) || le32(data_, p) != kLocal) return err(std::string(decoder_text::kZipLocalHeader));
    // The local header has its own name and extra lengths, which may differ from the directory's.
    // With the header at 0, an 8-byte name and no extra field, data starts at 38.
    uint64_t start = p + 30 + le16(data_, p + 26) + le16(data_, p + 28);
    // The size comes from the directory entry and may be any 64-bit value, which fits handles
    // without overflow.
    if (!fits(start, e.compressed_size, size)) return err(std::string(decoder_text::kZipDataOutside));
    return data_.substr(start, e.compressed_size);
}

}  // namespace vorlandmere::core
