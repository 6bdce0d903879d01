// A tar reader over bytes in memory: ustar and GNU headers, GNU long names
// ('L', and 'K' long link names, which are read past), pax extended headers
// ('x', whose path and size records apply to the next entry). Global pax
// headers ('g') are yielded as entries of their own. Sparse members, in the
// old GNU form (type 'S', the map in the headers) and the pax forms 0.0, 0.1
// and 1.0 (the map in pax records or at the head of the data), come with
// their map, so that they read back as the extractor writes them. The
// archive ends at the first zero block or at the end of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

struct SparseSegment {
    uint64_t offset = 0;  // where the stored bytes go in the real file
    uint64_t length = 0;
};

struct TarEntry {
    std::string path;        // raw bytes as recorded (not necessarily UTF-8)
    char type = '0';         // type flag; NUL and '0' are regular files
    uint64_t size = 0;       // recorded size (of the stored bytes, for a sparse member)
    std::string_view data;   // what of the data the archive holds
    bool truncated = false;  // the archive ends before `size` bytes
    bool sparse = false;     // `data` holds the segments of `sparse_map` one after the other
    std::vector<SparseSegment> sparse_map;
    uint64_t real_size = 0;  // sparse only: the size of the file the map rebuilds
    // A sparse map that cannot be read: the member's bytes cannot be placed.
    bool bad_sparse_map = false;

    // Whether the entry holds file bytes. Extractors write any type they do
    // not know (and '7', contiguous) as a regular file; only links, devices,
    // directories, fifos and the GNU meta types carry no file bytes.
    bool is_regular() const;
};

class TarArchive {
public:
    explicit TarArchive(std::string_view data) : data_(data) {}
    // The next entry, nothing at the end, or the reason the next header
    // cannot be read.
    Result<std::optional<TarEntry>, std::string> next();

private:
    std::string_view data_;
    uint64_t pos_ = 0;
};

}  // namespace vorlandmere::core
