// Line output: each line leaves the process as soon as it is complete, so a
// reader that went away stops the program at once (SIGPIPE) and a partial
// run leaves its finished lines behind.
#pragma once

#include <cstdio>
#include <string_view>

namespace vorlandmere::zivize {

inline void put_line(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace vorlandmere::zivize
