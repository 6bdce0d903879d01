// The help page's models over a small manual of four topics, and over the
// built-in manual in Spanish and English.
#include "vorlandmere/gui/help_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::gui {
namespace {

using client::TemaAyuda;
using i18n::Lang;
using namespace std::string_view_literals;

constexpr std::string_view kEnC2Phrases[] = {"botnet"sv};
constexpr std::string_view kAnalisisKeys[] = {"escanear"sv};
constexpr std::string_view kAnalisisPhrases[] = {"2FA"sv, "Virus"sv};
constexpr std::string_view kC2Keys[] = {"virus de red"sv};
constexpr std::string_view kC2Phrases[] = {"\u03A9mega"sv, "\u00BFqu\u00E9 es?"sv, "zona"sv};
constexpr std::string_view kIntroPhrases[] = {"\u00C9xito"sv, "virus"sv};
constexpr std::string_view kSueltoPhrases[] = {"apartado"sv};

// Sorted by language, then id. Reading order in Spanish: intro, analisis,
// cortafuegos, then the topic of a section the index does not know.
constexpr TemaAyuda kFixture[] = {
    {"en", "cortafuegos.c2", "Blocking C2", "cortafuegos", {}, kEnC2Phrases, "The firewall blocks.\n", 10},
    {"es", "analisis.manual", "An\u00E1lisis manual", "analisis", kAnalisisKeys, kAnalisisPhrases,
     "Revise carpetas.\n\nOtro p\u00E1rrafo.\n", 10},
    {"es", "cortafuegos.c2", "Bloqueo C2", "cortafuegos", kC2Keys, kC2Phrases, "El cortafuegos bloquea.\n", 10},
    {"es", "intro.bienvenida", "Bienvenida", "intro", {}, kIntroPhrases,
     "# Hola\nTexto con VIRUS aqu\u00ED.\n- elemento\n", 10},
    {"es", "otro.suelto", "Suelto", "otro", {}, kSueltoPhrases, "Nada de virus.\n", 10},
};

std::string sec(std::string_view id) { return i18n::tr(Lang::Es, "helpsec." + std::string(id)); }

HelpIndexRow header(std::string_view section) { return {"", sec(section), "", false, true}; }
HelpIndexRow topic(std::string_view id, std::string_view section, std::string_view title, bool selected) {
    return {std::string(id), sec(section), std::string(title), selected, false};
}

// The index of the whole fixture with `selected` shown; the loose topic
// adds no row.
std::vector<HelpIndexRow> full_index(std::string_view selected) {
    return {header("intro"),       topic("intro.bienvenida", "intro", "Bienvenida", selected == "intro.bienvenida"),
            header("analisis"),    topic("analisis.manual", "analisis", "An\u00E1lisis manual", selected == "analisis.manual"),
            header("cortafuegos"), topic("cortafuegos.c2", "cortafuegos", "Bloqueo C2", selected == "cortafuegos.c2")};
}

// Sorted by the lower-cased bytes: "#" heads two groups; the two "virus"
// keep reading order.
const std::vector<HelpAzRow> kAz = {
    {"", "#", "", true},          {"analisis.manual", "", "2FA", false},
    {"", "A", "", true},          {"otro.suelto", "", "apartado", false},
    {"", "V", "", true},          {"intro.bienvenida", "", "virus", false},
    {"analisis.manual", "", "Virus", false},
    {"", "Z", "", true},          {"cortafuegos.c2", "", "zona", false},
    {"", "#", "", true},          {"cortafuegos.c2", "", "\u00BFqu\u00E9 es?", false},
    {"", "\u00E9", "", true},     {"intro.bienvenida", "", "\u00C9xito", false},
    {"", "\u03C9", "", true},     {"cortafuegos.c2", "", "\u03A9mega", false},
};

RootState shown(std::string search, std::string topic_id, Lang lang = Lang::Es) {
    RootState w;
    w.help_search = std::move(search);
    w.help_topic = std::move(topic_id);
    indice_ayuda(w, lang, kFixture);
    return w;
}

TEST(IndiceAyuda, FirstDisplayAndSearchOfSpacesShowEverything) {
    for (const char* search : {"", "   ", "\t"}) {
        SCOPED_TRACE(search);
        const RootState w = shown(search, "");
        EXPECT_EQ(w.help_topic, "intro.bienvenida");
        EXPECT_EQ(w.help_index, full_index("intro.bienvenida"));
        EXPECT_EQ(w.help_az, kAz);
        EXPECT_EQ(w.help_title, "Bienvenida");
        // No search, nothing highlighted.
        EXPECT_EQ(w.help_blocks, (std::vector<HelpBlock>{{"Hola", 0, false},
                                                         {"Texto con VIRUS aqu\u00ED.", 3, false},
                                                         {"elemento", 1, false}}));
    }
}

TEST(IndiceAyuda, NoMatchEmptiesEverythingButTheAlphabeticalList) {
    const RootState w = shown("zzzz", "intro.bienvenida");
    EXPECT_EQ(w.help_topic, "");
    EXPECT_EQ(w.help_title, "");
    EXPECT_TRUE(w.help_index.empty());
    EXPECT_TRUE(w.help_blocks.empty());
    EXPECT_EQ(w.help_az, kAz);
}

TEST(IndiceAyuda, SearchKeepsTheShownTopicOrReplacesItWithTheBestMatch) {
    struct Case {
        const char* search;
        const char* before;  // chosen, by a click or by context help
        const char* after;
    };
    const Case cases[] = {
        // "virus": a keyword of cortafuegos.c2 ranks it above the text
        // matches of intro.bienvenida and otro.suelto.
        {"virus", "intro.bienvenida", "intro.bienvenida"},
        {"  VIRUS ", "intro.bienvenida", "intro.bienvenida"},
        {"virus", "analisis.manual", "cortafuegos.c2"},  // excluded by the search
        {"virus", "", "cortafuegos.c2"},
        {"virus", "no.existe", "cortafuegos.c2"},
        {"", "no.existe", "intro.bienvenida"},
        {"", "cortafuegos.c2", "cortafuegos.c2"},
        {"", "otro.suelto", "otro.suelto"},  // shown, though the index has no row for it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.search) + " / " + c.before);
        const RootState w = shown(c.search, c.before);
        EXPECT_EQ(w.help_topic, c.after);
        const auto selected = std::count_if(w.help_index.begin(), w.help_index.end(),
                                            [](const HelpIndexRow& r) { return r.selected; });
        EXPECT_EQ(selected, std::string_view(c.after) == "otro.suelto" ? 0 : 1);
        EXPECT_FALSE(w.help_title.empty());
    }
}

TEST(IndiceAyuda, IndexListsOnlyMatchingSectionsInFixedOrder) {
    const RootState w = shown("virus", "intro.bienvenida");
    // Reading order of sections, not rank order of the matches.
    EXPECT_EQ(w.help_index,
              (std::vector<HelpIndexRow>{header("intro"), topic("intro.bienvenida", "intro", "Bienvenida", true),
                                         header("cortafuegos"), topic("cortafuegos.c2", "cortafuegos", "Bloqueo C2", false)}));
}

TEST(IndiceAyuda, BlocksHoldingTheSearchInAnyCaseAreHighlighted) {
    for (const char* search : {"virus", "Virus", " vIrUs  "}) {
        SCOPED_TRACE(search);
        const RootState w = shown(search, "intro.bienvenida");
        EXPECT_EQ(w.help_blocks, (std::vector<HelpBlock>{{"Hola", 0, false},
                                                         {"Texto con VIRUS aqu\u00ED.", 3, true},
                                                         {"elemento", 1, false}}));
    }
    // Accents compare as the search does.
    const RootState w = shown("parrafo", "analisis.manual");
    EXPECT_EQ(w.help_topic, "analisis.manual");
    EXPECT_EQ(w.help_blocks, (std::vector<HelpBlock>{{"Revise carpetas.", 3, false}, {"Otro p\u00E1rrafo.", 3, true}}));
}

TEST(IndiceAyuda, OtherLanguageWithSpanishGaps) {
    const RootState w = shown("", "cortafuegos.c2", Lang::En);
    EXPECT_EQ(w.help_title, "Blocking C2");
    ASSERT_EQ(w.help_index.size(), 6u);
    EXPECT_EQ(w.help_index[0].section, i18n::tr(Lang::En, "helpsec.intro"));
    EXPECT_EQ(w.help_index[5].title, "Blocking C2");
    EXPECT_TRUE(w.help_index[5].selected);
    // The English topic's phrases replace the Spanish ones.
    std::vector<std::string> phrases;
    for (const auto& e : entradas_az(Lang::En, kFixture)) phrases.push_back(e.phrase);
    EXPECT_EQ(phrases, (std::vector<std::string>{"2FA", "apartado", "botnet", "virus", "Virus", "\u00C9xito"}));
}

TEST(LetraAz, FirstCharacterLowerCased) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\u00C9xito", "\u00E9"},    // É: filed under é, not E
        {"\u00E9poca", "\u00E9"},
        {"2FA", "#"},
        {"\u03A9mega", "\u03C9"},    // Ω
        {"\u00BFqu\u00E9", "#"},     // ¿ is below U+00AA
        {"\u00A9 derechos", "#"},    // © too
        {"\u00AAlgo", "\u00AA"},     // ª: Alphabetic, without case
        {"\u4E2D\u6587", "\u4E2D"},
        {"\u2192 flecha", "#"},      // not Alphabetic
        {"\u0130stanbul", "I"},      // İ lower-cases to i and a combining dot
        {"abc", "A"},
        {"Zeta", "Z"},
        {" espacio", "#"},
        {"", "#"},
        {"\x80" "abc", "#"},
    };
    for (const auto& [phrase, letter] : cases) EXPECT_EQ(letra_az(phrase), letter) << phrase;
}

TEST(EntradasAz, EqualLowerCasedPhrasesKeepReadingOrder) {
    const auto entries = entradas_az(Lang::Es, kFixture);
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(entries[2], (EntradaAz{"virus", "intro.bienvenida", "V"}));
    EXPECT_EQ(entries[3], (EntradaAz{"Virus", "analisis.manual", "V"}));
}

// The built-in manual: the first display in Spanish and English shows the
// first topic, every section with topics in the fixed order, and every
// index phrase once, sorted.
TEST(IndiceAyudaBuiltIn, SpanishAndEnglish) {
    for (Lang lang : {Lang::Es, Lang::En}) {
        SCOPED_TRACE(std::string(i18n::lang_code(lang)));
        const auto topics = client::temas_ayuda(lang);
        ASSERT_FALSE(topics.empty());
        RootState w;
        indice_ayuda(w, lang);
        EXPECT_EQ(w.help_topic, topics.front()->id);
        EXPECT_EQ(w.help_title, topics.front()->titulo);
        EXPECT_FALSE(w.help_blocks.empty());

        std::vector<std::string> sections_with_topics;
        std::size_t phrases = 0;
        for (std::string_view s : client::kHelpSections) {
            if (std::any_of(topics.begin(), topics.end(), [&](const TemaAyuda* t) { return t->seccion == s; }))
                sections_with_topics.push_back(i18n::tr(lang, "helpsec." + std::string(s)));
        }
        for (const TemaAyuda* t : topics) phrases += t->frases.size();
        std::vector<std::string> headers;
        for (const auto& r : w.help_index)
            if (r.header) headers.push_back(r.section);
        EXPECT_EQ(headers, sections_with_topics);
        for (const auto& h : headers) EXPECT_FALSE(h.empty());

        const auto entries = entradas_az(lang);
        EXPECT_EQ(entries.size(), phrases);
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const EntradaAz& a, const EntradaAz& b) {
            return utf8::to_lower(a.phrase) < utf8::to_lower(b.phrase);
        }));
        const auto entry_rows = std::count_if(w.help_az.begin(), w.help_az.end(), [](const HelpAzRow& r) { return !r.header; });
        EXPECT_EQ(static_cast<std::size_t>(entry_rows), phrases);

        // A search that finds nothing leaves the alphabetical list as it was.
        RootState none;
        none.help_search = "\u2603\u2603 nada \u2603\u2603";
        indice_ayuda(none, lang);
        EXPECT_TRUE(none.help_index.empty());
        EXPECT_EQ(none.help_az, w.help_az);
    }
}

}  // namespace
}  // namespace vorlandmere::gui
