#include "vorlandmere/inyeccion.hpp"

#include "vorlandmere/heuristics.hpp"
#include "vorlandmere/utf8.hpp"

namespace vorlandmere {

namespace {

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || c == 0x2060; }

}  // namespace

std::vector<Detection> hidden_text_checks(std::string_view text) {
    std::vector<Detection> out;
    if (!utf8::is_valid(text)) return out;
    std::u32string cps;
    cps.reserve(text.size());
    for (char32_t c : utf8::CodePoints(text)) cps.push_back(c);

    // Tags are how emoji flags of regions are spelled; inside a flag
    // sequence (U+1F3F4 ... U+E007F) they are expected.
    bool in_flag = false;
    uint64_t tags = 0;
    for (char32_t c : cps) {
        if (c == 0x1F3F4) in_flag = true;
        else if (c == 0xE007F) in_flag = false;
        else if (c >= 0xE0000 && c <= 0xE007E && !in_flag) ++tags;
    }
    if (tags >= 1) out.push_back(heuristic_detection("Documento.TextoOculto.EtiquetasUnicode", Severity::High));

    uint64_t hidden = 0;
    for (std::size_t i = 1; i + 1 < cps.size(); ++i)
        if (is_zero_width(cps[i]) && is_ascii_letter(cps[i - 1]) && is_ascii_letter(cps[i + 1])) ++hidden;
    if (hidden >= 3) out.push_back(heuristic_detection("Documento.TextoOculto.AnchoCero", Severity::Medium));
    return out;
}

}  // namespace vorlandmere
