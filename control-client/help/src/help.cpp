/*
 * Answers manual lookups by scanning a table the caller supplies, ranks search hits, and cuts
 * topic text into display blocks. Search builds on the reading-order list: buscar_temas filters
 * what temas_ayuda returns, and query and field both pass through normalizar_busqueda before they
 * are compared. The returned pointers point into the table, so its entries must outlive them.
 * Formatting is a separate path, in which formatear_texto_ayuda sorts lines into blocks and passes
 * the text of all but command lines through quitar_marcas. Nothing is remembered between calls.
 */
#include "vorlandmere/client/help.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::client {
namespace {

constexpr std::string_view kSpanish = "es";

// Accent folding applied after lower-casing; everything else is kept.
char32_t fold(char32_t cp) {
    switch (cp) {
        case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': return U'a';
        case U'ç': return U'c';
        case U'è': case U'é': case U'ê': case U'ë': case U'ē': return U'e';
        case U'ì': case U'í': case U'î': case U'ï': case U'ī': case U'ı': return U'i';
        case U'ñ': return U'n';
        case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ō': return U'o';
        case U'ù': case U'ú': case U'û': case U'ü': case U'ū': return U'u';
        case U'ğ': return U'g';
        case U'ş': return U's';
        default: return cp;
    }
}

// The needle must already be in comparison form, since only the field is converted here.
bool contains(std::string_view field, const std::string& needle) {
    return normalizar_busqueda(field).find(needle) != std::string::npos;
}

}  // namespace

uint64_t orden_seccion(std::string_view seccion) {
    for (std::size_t i = 0; i < kHelpSections.size(); ++i)
        if (kHelpSections[i] == seccion) return i;
    return std::numeric_limits<uint64_t>::max();
}

const TemaAyuda* tema_ayuda(i18n::Lang lang, std::string_view id, TablaAyuda table) {
    // The whole table is scanned for the language's own code before Spanish gets its turn, so the
    // result does not depend on which of the two stands first in the table.
    for (std::string_view code : {i18n::lang_code(lang), kSpanish})
        for (const TemaAyuda& t : table)
            if (t.lang == code && t.id == id) return &t;
    return nullptr;
}

std::vector<const TemaAyuda*> temas_ayuda(i18n::Lang lang, TablaAyuda table) {
    const std::string_view code = i18n::lang_code(lang);
    std::vector<const TemaAyuda*> out;
    std::unordered_map<std::string_view, const TemaAyuda*> own;
    for (const TemaAyuda& t : table) {
        // Spanish entries alone decide which topics are listed. An entry whose id has no Spanish
        // counterpart lands in own but is never picked up below.
        if (t.lang == kSpanish) out.push_back(&t);
        if (t.lang == code) own.emplace(t.id, &t);
    }
    // Spanish entries come in table order, which is id order.
    for (const TemaAyuda*& t : out)
        if (auto it = own.find(t->id); it != own.end()) t = it->second;
    std::stable_sort(out.begin(), out.end(), [](const TemaAyuda* a, const TemaAyuda* b) {
        const uint64_t sa = orden_seccion(a->seccion), sb = orden_seccion(b->seccion);
        if (sa != sb) return sa < sb;
        return a->orden < b->orden;
    });
    return out;
}

std::vector<const TemaAyuda*> buscar_temas(i18n::Lang lang, std::string_view query, TablaAyuda table) {
    const std::string needle = normalizar_busqueda(utf8::trim(query));
    std::vector<const TemaAyuda*> all = temas_ayuda(lang, table);
    if (needle.empty()) return all;

    std::vector<std::pair<int, const TemaAyuda*>> matches;
    for (const TemaAyuda* t : all) {
        // The first field that matches sets the level, so a topic is listed once even when its
        // title, keywords and text all match.
        int level = -1;
        if (contains(t->titulo, needle)) {
            level = 0;
        } else if (std::any_of(t->palabras_clave.begin(), t->palabras_clave.end(),
                               [&](std::string_view k) { return contains(k, needle); })) {
            level = 1;
        } else if (contains(t->texto, needle)) {
            level = 2;
        }
        if (level >= 0) matches.emplace_back(level, t);
    }
    // Only the level is compared; the stable sort keeps the reading order that matches inherited
    // from temas_ayuda.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const TemaAyuda*> out;
    out.reserve(matches.size());
    for (const auto& m : matches) out.push_back(m.second);
    return out;
}

std::string normalizar_busqueda(std::string_view text) {
    const std::string lowered = utf8::to_lower(text);
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t pos = 0; pos < lowered.size();) {
        const utf8::Decoded d = utf8::decode_at(lowered, pos);
        // The test looks at the folded output, so a dot above after í or ı is dropped too, because
        // both have become i by then.
        if (d.valid && d.cp == U'\u0307' && !out.empty() && out.back() == 'i') {
            // A capital İ lower-cases to i and a combining dot above; the
            // dot goes, so "İmza" finds a keyword typed "imza".
        } else if (d.valid) {
            utf8::append(out, fold(d.cp));
        } else {
            // Bytes that are not UTF-8 have no case: keep them as they are.
            out.append(lowered.substr(pos, d.len));
        }
        pos += d.len;
    }
    return out;
}

std::string quitar_marcas(std::string_view text) {
    std::string no_stars;
    no_stars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // At the end of the text compare sees just the one character left, so a lone final star
        // differs from the pair and is kept.
        if (text.compare(i, 2, "**") == 0) {
            i += 2;
        } else {
            no_stars.push_back(text[i++]);
        }
    }
    std::erase(no_stars, '`');
    return no_stars;
}

std::vector<BloqueAyuda> formatear_texto_ayuda(std::string_view text) {
    std::vector<BloqueAyuda> out;
    std::string paragraph;
    std::string code;

    auto close_paragraph = [&] {
        const std::string_view trimmed = utf8::trim(paragraph);
        if (!trimmed.empty()) out.push_back({quitar_marcas(trimmed), TipoBloque::Parrafo});
        paragraph.clear();
    };
    auto close_code = [&] {
        // Empty means no run is open. A line of just four spaces still adds a line feed, so it
        // does open one and yields a block with empty text.
        if (code.empty()) return;
        while (!code.empty() && code.back() == '\n') code.pop_back();
        out.push_back({std::move(code), TipoBloque::Codigo});
        code.clear();
    };

    for (std::string_view line : Lines(text)) {
        // This looks at the raw line, before trimming would remove the indentation. A line of four
        // or more spaces therefore continues a run, while a shorter blank line ends it.
        if (line.size() >= 4 && line.substr(0, 4) == "    ") {
            close_paragraph();
            code.append(line.substr(4));
            code.push_back('\n');
            continue;
        }
        close_code();
        const std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty()) {
            close_paragraph();
        } else if (trimmed.front() == '#') {
            close_paragraph();
            const std::size_t hashes = trimmed.find_first_not_of('#');
            const std::string_view rest = hashes == std::string_view::npos ? std::string_view{} : trimmed.substr(hashes);
            out.push_back({quitar_marcas(utf8::trim(rest)), TipoBloque::Encabezado});
        } else if (trimmed.size() >= 2 && trimmed.substr(0, 2) == "- ") {
            close_paragraph();
            out.push_back({quitar_marcas(utf8::trim(trimmed.substr(2))), TipoBloque::Elemento});
        } else {
            if (!paragraph.empty()) paragraph.push_back(' ');
            paragraph.append(trimmed);
        }
    }
    // At most one of the two is still open here, because a command line closes the paragraph and
    // every other line closes the run.
    close_code();
    close_paragraph();
    return out;
}

}  // namespace vorlandmere::client
