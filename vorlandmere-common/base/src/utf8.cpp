/*
 * Decodes, validates, measures and edits UTF-8 text, asking ICU for Unicode properties. The
 * scanners step by the length that decode_at returns, which is at least one inside the text even
 * for malformed bytes, so they move forward on bad input. ASCII is often handled before any
 * decoding or property lookup. Functions that return views point into the caller's text, which
 * must outlive them.
 */
#include <algorithm>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace vorlandmere::utf8 {

namespace {

// Returns the accepted range of the second byte for a lead byte, or false
// when the byte cannot start a sequence (Unicode Table 3-7).
bool lead_info(unsigned char b, std::size_t& need, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) { need = 1; return true; }
    // A second byte below A0 would be an overlong form: E0 9F BF would spell 0x7FF, which fits in
    // two bytes.
    if (b == 0xE0) { need = 2; lo = 0xA0; return true; }
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) { need = 2; return true; }
    // A second byte above 9F would spell a surrogate: ED A0 80 would be 0xD800.
    if (b == 0xED) { need = 2; hi = 0x9F; return true; }
    // A second byte below 90 would be overlong: F0 8F BF BF would spell 0xFFFF, which fits in
    // three bytes.
    if (b == 0xF0) { need = 3; lo = 0x90; return true; }
    if (b >= 0xF1 && b <= 0xF3) { need = 3; return true; }
    // A second byte above 8F would pass the last code point: F4 90 80 80 would be 0x110000.
    if (b == 0xF4) { need = 3; hi = 0x8F; return true; }
    // What remains is continuation bytes, C0 and C1, which could only start overlong forms, and F5
    // upwards, which would exceed 0x10FFFF.
    return false;
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The end of the text reads as valid with length 0, so a loop must test its position rather
    // than wait for an invalid result.
    if (pos >= n) return {0, 0, true};
    unsigned char b = s[pos];
    if (b < 0x80) return {b, 1, true};
    std::size_t need;
    unsigned char lo, hi;
    if (!lead_info(b, need, lo, hi)) return {kReplacement, 1, false};
    // The mask strips the length marker from the lead byte, and each later byte adds six bits. E2
    // 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t cp = need == 1 ? (b & 0x1F) : need == 2 ? (b & 0x0F) : (b & 0x07);
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= n) return {kReplacement, i, false};
        unsigned char c = s[pos + i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // The length covers the lead and the continuation bytes accepted so far, not the offending
        // byte, which is decoded afresh next time. E2 82 41 reports length 2, and the 41 then
        // reads as 'A'.
        if (c < l || c > h) return {kReplacement, i, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}

// Returns the byte length of the longest well-formed prefix, which equals the text size when all
// of it is valid.
std::size_t valid_prefix(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path for ASCII runs, 32 then 8 bytes at a time.
        if (pos + 32 <= text.size()) {
            uint64_t w[4];
            // Copying avoids misaligned reads. Byte order does not matter, since the mask tests
            // the same top bit in each byte.
            std::memcpy(w, text.data() + pos, 32);
            if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) { pos += 32; continue; }
        }
        if (pos + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080ull) == 0) { pos += 8; continue; }
        }
        // Reached when a block contains a non-ASCII byte or the tail is short; it advances singly
        // until the block tests can succeed again.
        if (static_cast<unsigned char>(text[pos]) < 0x80) { ++pos; continue; }
        Decoded d = decode_at(text, pos);
        if (!d.valid) return pos;
        pos += d.len;
    }
    return pos;
}

void append(std::string& out, char32_t cp) {
    // Surrogates and values past the last code point have no UTF-8 form, so they are replaced to
    // keep the output well formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // 0x20AC splits into 2, 2 and 0x2C, giving the bytes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(char32_t cp) {
    std::string s;
    append(s, cp);
    return s;
}

std::string decode_lossy(std::string_view bytes) {
    std::size_t first_bad = valid_prefix(bytes);
    if (first_bad == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    out.append(bytes.substr(0, first_bad));
    std::size_t pos = first_bad;
    while (pos < bytes.size()) {
        Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.len));
        } else {
            // One replacement stands for the whole malformed stretch that decode_at reports, so E2
            // 82 41 becomes one replacement and then 'A'.
            append(out, kReplacement);
        }
        pos += d.len;
    }
    return out;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (auto it = CodePoints(text).begin(), e = CodePoints(text).end(); it != e; ++it) ++n;
    return n;
}

int display_width(char32_t cp) {
    // This shortcut also gives control characters one column, and the soft hyphen U+00AD, which
    // the format category below would count as zero.
    if (cp < 0x300) return 1;
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR:
            return 0;
        default:
            break;
    }
    if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // medial vowels and final consonants join the syllable
    switch (u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH)) {
        case U_EA_WIDE:
        case U_EA_FULLWIDTH:
            return 2;
        default:
            break;
    }
    return u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) ? 2 : 1;
}

// Adds up code points separately: 'e' followed by the combining accent U+0301 is 1 + 0 = 1. A
// malformed stretch counts as one column.
std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        n += d.valid ? static_cast<std::size_t>(display_width(d.cp)) : 1;
        pos += std::max<std::size_t>(d.len, 1);
    }
    return n;
}

bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) {
    // Setting bit 0x20 folds upper case onto lower. The neighbours stay outside: '@' becomes 0x60,
    // just below 'a', and '[' becomes 0x7B, just above 'z'.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    int8_t t = u_charType(static_cast<UChar32>(cp));
    // Wider than decimal digits: letter numbers such as Roman numeral signs and other numbers such
    // as fractions count too.
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!d.valid || !is_white_space(d.cp)) break;
        pos += d.len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        Decoded d = decode_at(text, start);
        // The length test rejects bytes that do not form exactly one code point. For a space
        // followed by a stray 80, the step back lands on the space, whose length 1 does not reach
        // the end at 2, so nothing is trimmed.
        if (!d.valid || start + d.len != end || !is_white_space(d.cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    // A start of npos means no word is open, so runs of white space yield no empty entries.
    // Malformed bytes count as part of a word.
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        uint8_t b = uint8_t(text[pos]);
        // ASCII, most of any text, needs no decoding.
        Decoded d = b < 0x80 ? Decoded{char32_t(b), 1, true} : decode_at(text, pos);
        bool ws = d.valid && is_white_space(d.cp);
        if (ws) {
            if (start != std::string_view::npos) {
                out.push_back(text.substr(start, pos - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += d.len;
    }
    // Closes a word that runs to the end of the text with no white space after it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

void ascii_lower_in_place(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    ascii_lower_in_place(out);
    return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The byte at end is the first one dropped. If it is a continuation byte the cut would split a
    // character, so the cut moves back: "aé" limited to 2 bytes becomes "a".
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string shorten_bytes(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view kMark = "\u2026";
    if (text.size() <= max_bytes) return std::string(text);
    // The mark takes 3 bytes, so a limit of 10 keeps at most 7 bytes of text. The comparison keeps
    // the unsigned subtraction from wrapping at small limits, where the mark stands alone.
    const std::size_t room = max_bytes > kMark.size() ? max_bytes - kMark.size() : 0;
    return std::string(truncate_bytes(text, room)) + std::string(kMark);
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (!d.valid) {
            // Malformed bytes are copied unchanged here, unlike in decode_lossy.
            out.append(text.substr(pos, d.len));
            pos += d.len;
            continue;
        }
        // Code points above 0xFFFF need a surrogate pair, hence two units.
        UChar src[2];
        int32_t src_len = 0;
        UBool unused = false;
        U16_APPEND(src, src_len, 2, static_cast<UChar32>(d.cp), unused);
        (void)unused;
        // No single character lower-cases to more than three.
        UChar dest[8];
        UErrorCode status = U_ZERO_ERROR;
        // Each character is converted alone, so rules that depend on neighbours do not apply: a
        // capital sigma at the end of a word becomes the ordinary small sigma, not the final form.
        const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
        if (U_FAILURE(status) || n > 8) {
            // If the conversion fails, the character is kept as it was.
            append(out, d.cp);
        } else {
            for (int32_t i = 0; i < n;) {
                UChar32 c;
                U16_NEXT(dest, i, n, c);
                append(out, static_cast<char32_t>(c));
            }
        }
        pos += d.len;
    }
    return out;
}

}  // namespace vorlandmere::utf8
