// UTF-8 validation, lossy decoding and code-point iteration, plus the Unicode
// properties (White_Space, Alphabetic, Numeric) that text rules rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 prefix; equals text.size() when all is valid.
std::size_t valid_prefix(std::string_view text);
inline bool is_valid(std::string_view text) { return valid_prefix(text) == text.size(); }

// Decodes bytes, replacing each maximal invalid subpart with U+FFFD (the
// Unicode recommended practice, as WHATWG decoders do).
std::string decode_lossy(std::string_view bytes);

// Decodes one code point at `pos` of valid-or-not text. On an invalid
// sequence returns U+FFFD and the length of the maximal invalid subpart.
struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed, >= 1 unless at end
    bool valid;
};
Decoded decode_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a scalar value (surrogates become U+FFFD).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Iterates the code points of a text (invalid bytes yield U+FFFD).
class CodePoints {
public:
    explicit CodePoints(std::string_view text) : text_(text) {}
    struct iterator {
        std::string_view text;
        std::size_t pos;
        Decoded cur;
        char32_t operator*() const { return cur.cp; }
        std::size_t offset() const { return pos; }
        iterator& operator++() {
            pos += cur.len;
            cur = pos < text.size() ? decode_at(text, pos) : Decoded{0, 0, true};
            return *this;
        }
        bool operator==(const iterator& o) const { return pos == o.pos; }
    };
    iterator begin() const {
        return iterator{text_, 0, text_.empty() ? Decoded{0, 0, true} : decode_at(text_, 0)};
    }
    iterator end() const { return iterator{text_, text_.size(), {0, 0, true}}; }

private:
    std::string_view text_;
};

std::size_t count_code_points(std::string_view text);

// Unicode properties.
bool is_white_space(char32_t cp);   // White_Space
bool is_alphabetic(char32_t cp);    // Alphabetic
bool is_numeric(char32_t cp);       // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

// Terminal columns a code point takes: 0 for combining marks, format
// characters (zero-width joiner, variation selectors) and Hangul medial and
// final jamo; 2 for East Asian wide and full-width characters and for
// emoji shown as emoji by default; 1 for the rest.
int display_width(char32_t cp);
// The columns of a text; a byte that is not UTF-8 takes one (it shows as
// U+FFFD).
std::size_t display_width(std::string_view text);

// Trimming of Unicode white space (White_Space) at either end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Pieces of the text between runs of Unicode white space, in order, empty
// pieces dropped. The views borrow from `text`.
std::vector<std::string_view> split_whitespace(std::string_view text);

// ASCII letters lowered, every other byte unchanged (no locale, no Unicode
// case mapping: identifiers and keywords compare this way).
void ascii_lower_in_place(std::string& text);
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// Each character's full Unicode lower-case mapping in the root locale (so
// "İ" becomes "i̇" and no Turkish rules apply); bytes that are not UTF-8
// have no case and are kept as they are.
std::string to_lower(std::string_view text);

// Cuts a text to at most `max_bytes` bytes without splitting a code point.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The same with "…" in place of what was cut, the mark counted in
// `max_bytes` (at least its 3 bytes); a text that fits is as it is.
std::string shorten_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace vorlandmere::utf8
