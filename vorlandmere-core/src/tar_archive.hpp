// A tar reader over bytes in memory: ustar and GNU headers, GNU long names
// ('L', and 'K' long link names, which are read past), pax extended headers
// ('x', whose path and size records apply to the next entry). Global pax
// headers ('g') are yielded as entries of their own. The archive ends at the
// first zero block or at the end of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

struct TarEntry {
    std::string path;        // raw bytes as recorded (not necessarily UTF-8)
    char type = '0';         // type flag; NUL and '0' are regular files
    uint64_t size = 0;       // recorded size
    std::string_view data;   // what of the data the archive holds
    bool truncated = false;  // the archive ends before `size` bytes

    bool is_regular() const { return type == '0' || type == '\0'; }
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
