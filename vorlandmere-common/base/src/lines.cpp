#include "vorlandmere/base/lines.hpp"

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere {

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const Lines all(text);
    for (auto it = all.begin(); it != all.end(); ++it) {
        // The empty piece after a final LF (or of an empty text) is no line.
        if (it.offset() == text.size()) break;
        std::string_view line = *it;
        // A CR is dropped only before an LF: the last, unterminated line
        // keeps one that ends the text.
        const std::size_t end = it.offset() + line.size();
        if (end + 1 == text.size() && text[end] == '\r') line = text.substr(it.offset());
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : Lines(text)) {
        const auto piece = utf8::trim(line);
        if (!piece.empty()) out.emplace_back(piece);
    }
    return out;
}

}  // namespace vorlandmere
