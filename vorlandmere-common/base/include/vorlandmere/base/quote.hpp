// Strings as error messages show them: in double quotes, with quotes,
// backslashes and control characters escaped, so a message stays one line.
#pragma once

#include <string>
#include <string_view>

namespace vorlandmere {

// "a\"b\n" for a"b<LF>; other control characters as \u{1b}, NUL as \0.
std::string quoted_text(std::string_view s);

}  // namespace vorlandmere
