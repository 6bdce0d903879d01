// A zip reader over bytes in memory: the end record (with ZIP64), then the
// central directory one record at a time, and each entry's compressed bytes
// behind its local header. Every offset and size is checked against the
// buffer; nothing is allocated from a size the archive claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

struct ZipEntry {
    std::string name;  // UTF-8 when flagged so (lossy), else read as CP437
    uint16_t version_made_by = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;
    uint32_t external_attr = 0;

    bool encrypted() const { return (flags & 1) != 0; }
    bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    // The Unix mode recorded by a Unix-made archive marks a symbolic link.
    bool is_symlink() const;
};

class ZipArchive {
public:
    // Finds the end of central directory record; multi-disk archives are
    // refused. Errors are texts for a "zip: " note.
    static Result<ZipArchive, std::string> open(std::string_view data);

    uint64_t entry_count() const { return total_; }
    // Whether the directory holds another record to read.
    bool has_more() const { return read_ < total_; }
    // The next central directory record, or nothing after the last.
    Result<std::optional<ZipEntry>, std::string> next_entry();
    // The entry's compressed bytes, after its local header.
    Result<std::string_view, std::string> entry_data(const ZipEntry& e) const;

private:
    std::string_view data_;
    uint64_t total_ = 0;
    uint64_t read_ = 0;
    uint64_t cd_pos_ = 0;
    uint64_t cd_end_ = 0;
};

// CP437 bytes as UTF-8 (the zip default when the UTF-8 flag is not set).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace vorlandmere::core
