#include "vorlandmere/core/inyeccion.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "vorlandmere/core/heuristics.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::core {

namespace {


bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || c == 0x2060; }

// Whether any byte is 0xE2 or above, sixteen bytes a step.
bool has_byte_from_e2(std::string_view text) {
    const __m128i floor = _mm_set1_epi8(char(0xE2));
    std::size_t i = 0;
    for (; i + 16 <= text.size(); i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // max(v, 0xE2) == v exactly where v >= 0xE2 (unsigned).
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v)) != 0) return true;
    }
    return std::any_of(text.begin() + i, text.end(), [](char c) { return uint8_t(c) >= 0xE2; });
}

}  // namespace

std::vector<records::Detection> hidden_text_checks(std::string_view text) {
    std::vector<records::Detection> out;
    // Tag characters (F3 A0 ...) and the zero-width characters (E2 80 8B-8D,
    // E2 81 A0, EF BB BF) all start with a byte of E2 or above: text without
    // one, as most text is, can hold neither.
    if (!has_byte_from_e2(text)) return out;
    if (!utf8::is_valid(text)) return out;
    // One pass over the multi-byte characters only: ASCII bytes are neither
    // tags, nor flags, nor zero-width. An ASCII letter is one byte, so "an
    // ASCII letter before" is the byte before and "after" the byte after.
    // Tags are how emoji flags of regions are spelled; inside a flag
    // sequence (U+1F3F4 ... U+E007F) they are expected.
    auto letter = [](char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); };
    bool in_flag = false;
    uint64_t tags = 0, hidden = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            ++i;
            continue;
        }
        utf8::Decoded d = utf8::decode_at(text, i);
        char32_t c = d.cp;
        std::size_t next = i + std::max<std::size_t>(d.len, 1);
        if (c == 0x1F3F4) in_flag = true;
        else if (c == 0xE007F) in_flag = false;
        else if (c >= 0xE0000 && c <= 0xE007E && !in_flag) ++tags;
        if (is_zero_width(c) && i > 0 && next < text.size() && letter(text[i - 1]) && letter(text[next])) ++hidden;
        i = next;
    }
    if (tags >= 1) out.push_back(heuristic_detection("Documento.TextoOculto.EtiquetasUnicode", records::Severity::High));
    if (hidden >= 3) out.push_back(heuristic_detection("Documento.TextoOculto.AnchoCero", records::Severity::Medium));
    return out;
}

}  // namespace vorlandmere::core
