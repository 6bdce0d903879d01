/*
 * Finds uuencoded and yEnc files written straight into message text and decodes them in one pass.
 * A single Lines reader feeds two nested loops: the outer one looks for an opening line, the inner
 * one takes lines from the same reader up to the closing line, so encoded data is not itself
 * tested as an opening line. A file with no closing line runs to the end of the text and is still
 * returned.
 */
#include "vorlandmere/mail/inline_files.hpp"

#include <optional>

namespace vorlandmere::mail {

namespace {

// Lines without their LF or CR LF.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next() {
        if (pos_ >= text_.size()) return std::nullopt;
        std::size_t eol = text_.find('\n', pos_);
        if (eol == std::string_view::npos) eol = text_.size();
        std::string_view line = text_.substr(pos_, eol - pos_);
        // Lands one past the end when the last line has no LF, hence the >= test above. Text that
        // ends in LF yields no extra empty line.
        pos_ = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "begin", a space, an octal mode of 3 or 4 digits, a space, the name.
std::optional<std::string_view> uu_begin(std::string_view line) {
    if (!line.starts_with("begin ")) return std::nullopt;
    line.remove_prefix(6);
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '7') ++digits;
    // In "begin 644 a.txt" digits is 3 and the name starts after index 3; "begin 12 x" and "begin
    // 06444 x" open nothing.
    if (digits < 3 || digits > 4 || digits >= line.size() || line[digits] != ' ') return std::nullopt;
    return trimmed(line.substr(digits + 1));
}

// Space and '`' both give 0, as (32 - 32) & 63 and (96 - 32) & 63. The mask keeps every byte
// within 0..63, so no character is refused.
unsigned uu_value(char c) { return (unsigned(static_cast<unsigned char>(c)) - 32) & 63; }

void uu_line(std::string_view line, std::string& out) {
    if (line.empty()) return;
    // The first character is the count of decoded bytes. In "#0V%T" the '#' gives 3, and 16, 54,
    // 5, 52 pack into "Cat"; padding beyond the count is dropped.
    std::size_t want = uu_value(line[0]);
    line.remove_prefix(1);
    for (std::size_t i = 0; want > 0 && i < line.size(); i += 4) {
        unsigned v[4];
        // Characters cut from the last group count as 0, so a line that lost trailing spaces there
        // still decodes.
        for (std::size_t k = 0; k < 4; ++k) v[k] = i + k < line.size() ? uu_value(line[i + k]) : 0;
        const char bytes[3] = {char((v[0] << 2) | (v[1] >> 4)), char((v[1] << 4) | (v[2] >> 2)),
                               char((v[2] << 6) | v[3])};
        for (std::size_t k = 0; k < 3 && want > 0; ++k, --want) out.push_back(bytes[k]);
    }
}

// "=ybegin" and its parameters, the name last (it may hold spaces).
std::optional<std::string_view> y_begin(std::string_view line) {
    if (!line.starts_with("=ybegin ")) return std::nullopt;
    const std::size_t at = line.find(" name=");
    // Present but empty: the file has no name yet is still decoded, where nullopt would mean that
    // no file starts here.
    if (at == std::string_view::npos) return std::string_view{};
    return trimmed(line.substr(at + 6));
}

void y_line(std::string_view line, std::string& out) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '=') {
            // '=' marks the next byte as shifted by a further 64: "=}" gives 125 - 64 - 42 = 19. A
            // '=' that ends the line is dropped.
            if (++i >= line.size()) break;
            c = static_cast<unsigned char>(static_cast<unsigned char>(line[i]) - 64);
        }
        out.push_back(char(static_cast<unsigned char>(c - 42)));
    }
}

}  // namespace

InlineFiles inline_encoded_files(std::string_view text) {
    InlineFiles found;
    // Nothing to look for in most text: the search below is then skipped.
    if (text.find("begin ") == std::string_view::npos) return found;
    Lines lines(text);
    while (std::optional<std::string_view> line = lines.next()) {
        const std::optional<std::string_view> uu = uu_begin(*line);
        const std::optional<std::string_view> y = uu ? std::nullopt : y_begin(*line);
        if (!uu && !y) continue;
        // Tested only when a further opening line turns up, so exactly kMaxInlineFiles files do
        // not set more.
        if (found.files.size() == kMaxInlineFiles) {
            found.more = true;
            break;
        }
        InlineFile file{std::string(uu ? *uu : *y), {}};
        while (std::optional<std::string_view> data = lines.next()) {
            if (uu) {
                if (trimmed(*data) == "end") break;
                uu_line(*data, file.data);
            } else {
                if (data->starts_with("=yend")) break;
                // Part parameters, not data: y_line would turn them into stray bytes in the file.
                if (data->starts_with("=ypart ")) continue;
                y_line(*data, file.data);
            }
        }
        found.files.push_back(std::move(file));
    }
    return found;
}

}  // namespace vorlandmere::mail
