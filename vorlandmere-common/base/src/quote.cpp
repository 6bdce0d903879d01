/*
 * Puts a text in double quotes, escaping quotes, backslashes and ASCII control characters. Bytes
 * from 0x80 up pass unchanged, so UTF-8 stays readable; reading them as unsigned keeps them out of
 * the control range.
 */
#include "vorlandmere/base/quote.hpp"

#include <cstdio>

namespace vorlandmere {

std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace vorlandmere
