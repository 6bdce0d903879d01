// Word splitting shared by the firewall rule language and the content
// classes: the pieces of a text between runs of Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere {

// Pieces in order, empty ones dropped; they borrow from `text`.
inline std::vector<std::string_view> split_words(std::string_view text) { return utf8::split_whitespace(text); }

// The texts in order with `separator` between them.
inline std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

}  // namespace vorlandmere
