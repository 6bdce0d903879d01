/*
 * Works out what the help page shows from the search text and the chosen topic, and writes it into
 * the window state. `indice_ayuda` runs the search first, since the topic kept or replaced there
 * decides the marked index row, the title and the text blocks. The A to Z list is built from the
 * whole table and ignores the search. After a change of search or topic it has to run again.
 */
#include "vorlandmere/gui/help_model.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::gui {

namespace {

// The section's title, empty when the catalog has none (lookup gives the
// key back).
std::string section_title(i18n::Lang lang, std::string_view section) {
    const std::string key = "helpsec." + std::string(section);
    std::string text = i18n::tr(lang, key);
    return text == key ? std::string() : text;
}

}  // namespace

// Takes the heading from the lowercased first character: `firewall` gives `F`, `7zip` gives `#`.
// Letters beyond ASCII keep their own lower case form, so `ábaco` goes under `á`, not under `A`.
std::string letra_az(std::string_view phrase) {
    const std::string lowered = utf8::to_lower(phrase);
    if (lowered.empty()) return "#";
    const utf8::Decoded d = utf8::decode_at(lowered, 0);
    if (!d.valid) return "#";
    if (d.cp >= U'a' && d.cp <= U'z') return std::string(1, static_cast<char>(d.cp - U'a' + U'A'));
    if (d.cp < 0xAA || !utf8::is_alphabetic(d.cp)) return "#";
    return utf8::encode(d.cp);
}

std::vector<EntradaAz> entradas_az(i18n::Lang lang, client::TablaAyuda table) {
    struct Keyed {
        std::string sort_key;
        EntradaAz entry;
    };
    std::vector<Keyed> keyed;
    for (const client::TemaAyuda* t : client::temas_ayuda(lang, table))
        for (std::string_view phrase : t->frases)
            keyed.push_back({utf8::to_lower(phrase), {std::string(phrase), std::string(t->id), letra_az(phrase)}});
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.sort_key < b.sort_key; });
    std::vector<EntradaAz> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.entry));
    return out;
}

void indice_ayuda(RootState& w, i18n::Lang lang, client::TablaAyuda table) {
    // Normalized like the block texts it is compared with further down.
    const std::string query = client::normalizar_busqueda(utf8::trim(w.help_search));
    const std::vector<const client::TemaAyuda*> found = client::buscar_temas(lang, w.help_search, table);

    // The search wins over the chosen topic: a topic it no longer finds is
    // replaced by the best match, whoever chose it.
    const bool keep = !w.help_topic.empty() &&
                      std::any_of(found.begin(), found.end(),
                                  [&](const client::TemaAyuda* t) { return t->id == w.help_topic; });
    if (!keep) w.help_topic = found.empty() ? std::string() : std::string(found.front()->id);

    std::vector<HelpIndexRow> index;
    for (std::string_view section : client::kHelpSections) {
        std::optional<std::string> title;  // looked up once the section has a topic
        for (const client::TemaAyuda* t : found) {
            if (t->seccion != section) continue;
            if (!title) {
                title = section_title(lang, section);
                index.push_back({"", *title, "", false, true});
            }
            index.push_back({std::string(t->id), *title, std::string(t->titulo), t->id == w.help_topic, false});
        }
    }
    w.help_index = std::move(index);

    std::vector<HelpAzRow> az;
    const std::vector<EntradaAz> entries = entradas_az(lang, table);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Compares with the entry before only, which relies on the sorted order: letters A, A, B
        // give headings before the first and the third entry.
        if (i == 0 || entries[i].letter != entries[i - 1].letter) az.push_back({"", entries[i].letter, "", true});
        az.push_back({entries[i].id, "", entries[i].phrase, false});
    }
    w.help_az = std::move(az);

    std::vector<HelpBlock> blocks;
    // Null when the search finds nothing; title and blocks then end up empty.
    const client::TemaAyuda* shown = w.help_topic.empty() ? nullptr : client::tema_ayuda(lang, w.help_topic, table);
    if (shown) {
        w.help_title = std::string(shown->titulo);
        for (auto& b : client::formatear_texto_ayuda(shown->texto)) {
            // An empty query is found at position 0 of any text, so without the first test every
            // block would be highlighted. This has to come before the next line, which moves the
            // text out.
            const bool highlight = !query.empty() && client::normalizar_busqueda(b.texto).find(query) != std::string::npos;
            blocks.push_back({std::move(b.texto), static_cast<int32_t>(b.tipo), highlight});
        }
    } else {
        w.help_title.clear();
    }
    w.help_blocks = std::move(blocks);
}

}  // namespace vorlandmere::gui
