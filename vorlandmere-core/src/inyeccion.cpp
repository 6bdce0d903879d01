#include "vorlandmere/inyeccion.hpp"

#include <algorithm>
#include <cstdint>

#include "vorlandmere/heuristics.hpp"
#include "vorlandmere/utf8.hpp"

namespace vorlandmere {

namespace {

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || c == 0x2060; }

}  // namespace

std::vector<Detection> hidden_text_checks(std::string_view text) {
    std::vector<Detection> out;
    // Tag characters (F3 A0 ...) and the zero-width characters (E2 80 8B-8D,
    // E2 81 A0, EF BB BF) all start with a byte of E2 or above: text without
    // one, as most text is, can hold neither.
    if (std::none_of(text.begin(), text.end(), [](char c) { return uint8_t(c) >= 0xE2; })) return out;
    if (!utf8::is_valid(text)) return out;
    // One pass over the characters, keeping the two before the current one.
    // Tags are how emoji flags of regions are spelled; inside a flag
    // sequence (U+1F3F4 ... U+E007F) they are expected.
    bool in_flag = false;
    uint64_t tags = 0, hidden = 0;
    char32_t before = 0, prev = 0;
    std::size_t seen = 0;
    for (char32_t c : utf8::CodePoints(text)) {
        if (c == 0x1F3F4) in_flag = true;
        else if (c == 0xE007F) in_flag = false;
        else if (c >= 0xE0000 && c <= 0xE007E && !in_flag) ++tags;
        if (seen >= 2 && is_zero_width(prev) && is_ascii_letter(before) && is_ascii_letter(c)) ++hidden;
        before = prev;
        prev = c;
        ++seen;
    }
    if (tags >= 1) out.push_back(heuristic_detection("Documento.TextoOculto.EtiquetasUnicode", Severity::High));
    if (hidden >= 3) out.push_back(heuristic_detection("Documento.TextoOculto.AnchoCero", Severity::Medium));
    return out;
}

}  // namespace vorlandmere
