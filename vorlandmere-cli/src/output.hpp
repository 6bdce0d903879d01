// Line output: each line leaves the process as soon as it is complete, so a
// reader that went away stops the program at once (SIGPIPE) and a partial
// run leaves its finished lines behind.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::zivize {

inline void put_line(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// Text from files, the service or the user database as a terminal may show
// it: control and format characters escaped, so a name cannot forge a line,
// drive the terminal or reorder what is shown, and bytes that are not UTF-8
// replaced. Finished messages keep the directional marks translations use.
inline std::string plain_text(std::string_view text) { return log::escape_terminal(utf8::decode_lossy(text), true); }
// A path or file name: every format character escaped, the marks too.
inline std::string path_text(std::string_view path) { return log::escape_terminal(utf8::decode_lossy(path)); }

// Padded with spaces to `width` characters (not bytes); longer text is kept
// whole.
inline std::string pad_right(std::string text, std::size_t width) {
    const std::size_t n = utf8::count_code_points(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}
inline std::string pad_left(std::string text, std::size_t width) {
    const std::size_t n = utf8::count_code_points(text);
    if (n < width) text.insert(0, width - n, ' ');
    return text;
}

}  // namespace vorlandmere::zivize
