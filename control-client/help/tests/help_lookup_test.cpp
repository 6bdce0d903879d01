// Lookups, reading order and search over a small fixture table, and the
// comparison form of search texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/help.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::client {
namespace {

using i18n::Lang;
using namespace std::string_view_literals;

// The spans in kFixture view these arrays instead of owning their words. They sit at namespace
// scope because a constexpr table can only point at objects with static storage.
constexpr std::string_view kEnC2Keys[] = {"c2"sv, "command and control"sv};
constexpr std::string_view kEnC2Phrases[] = {"botnet"sv};
constexpr std::string_view kEsAnalisisKeys[] = {"escanear"sv};
constexpr std::string_view kEsAnalisisPhrases[] = {"buscar virus"sv};
// "virus de red" makes this topic a keyword match for "virus", between a title match in
// analisis.manual and a text match in intro.que-es, so one query exercises all three levels.
constexpr std::string_view kEsC2Keys[] = {"c2"sv, "servidor de control"sv, "virus de red"sv};
// These words occur in no title, keyword or text of the fixture, so a hit for them could only come
// from reading the phrases.
constexpr std::string_view kEsC2Phrases[] = {"mando y control"sv};
constexpr std::string_view kEsFwKeys[] = {"nftables"sv};
constexpr std::string_view kEsIntroKeys[] = {"protección"sv, "vorlandmere-anvctl"sv};

// Sorted by language code, then id, as the generator writes it. English
// lacks analisis.manual and intro.que-es.
constexpr TemaAyuda kFixture[] = {
    {"en", "cortafuegos.c2", "Blocking C2 servers", "cortafuegos", kEnC2Keys, kEnC2Phrases,
     "The firewall blocks addresses of control servers.\n", 40},
    {"en", "cortafuegos.que-es", "What the firewall is", "cortafuegos", {}, {},
     "It filters network traffic.\n", 10},
    {"es", "analisis.manual", "Análisis de virus en archivos", "analisis", kEsAnalisisKeys, kEsAnalisisPhrases,
     "Use el menú para revisar carpetas.\n", 10},
    {"es", "cortafuegos.c2", "Bloqueo de servidores C2", "cortafuegos", kEsC2Keys, kEsC2Phrases,
     "El cortafuegos bloquea direcciones de servidores.\n", 40},
    {"es", "cortafuegos.que-es", "Qué es el cortafuegos", "cortafuegos", kEsFwKeys, {},
     "Filtra el tráfico de red tras un análisis de cada conexión.\n", 10},
    {"es", "intro.que-es", "Qué es VorlandMere", "intro", kEsIntroKeys, {},
     "Protege contra **virus**; el cortafuegos es opcional.\n    vorlandmere-anvctl estado\n", 10},
};

// Keeps the ids and drops the language, so a test that cares which translation was chosen has to
// check lang separately.
std::vector<std::string> ids(const std::vector<const TemaAyuda*>& topics) {
    std::vector<std::string> out;
    for (const TemaAyuda* t : topics) out.emplace_back(t->id);
    return out;
}

using Ids = std::vector<std::string>;

TEST(TemaAyuda, LanguageThenSpanishThenNothing) {
    const TemaAyuda* en = tema_ayuda(Lang::En, "cortafuegos.c2", kFixture);
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->lang, "en");
    EXPECT_EQ(en->titulo, "Blocking C2 servers");

    // English has no entry with this id, so the second pass, over the Spanish code, supplies it.
    const TemaAyuda* fallback = tema_ayuda(Lang::En, "analisis.manual", kFixture);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->lang, "es");

    // A language with no entries at all reads Spanish.
    const TemaAyuda* de = tema_ayuda(Lang::De, "cortafuegos.c2", kFixture);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->lang, "es");

    // Ids are compared byte for byte, without the trimming and case folding that search queries
    // get, so a capital letter or a trailing space is enough to miss.
    EXPECT_EQ(tema_ayuda(Lang::En, "Cortafuegos.c2", kFixture), nullptr);
    EXPECT_EQ(tema_ayuda(Lang::Es, "cortafuegos.c2 ", kFixture), nullptr);
    EXPECT_EQ(tema_ayuda(Lang::Es, "no.existe", kFixture), nullptr);
    EXPECT_EQ(tema_ayuda(Lang::Es, "", kFixture), nullptr);
}

TEST(TemasAyuda, ReadingOrderInTheLanguageWithSpanishGaps) {
    // The sections stand at positions 0, 3 and 9. Within cortafuegos, orden 10 goes before 40,
    // although the table holds cortafuegos.c2 first.
    const Ids order = {"intro.que-es", "analisis.manual", "cortafuegos.que-es", "cortafuegos.c2"};
    EXPECT_EQ(ids(temas_ayuda(Lang::Es, kFixture)), order);

    const auto en = temas_ayuda(Lang::En, kFixture);
    EXPECT_EQ(ids(en), order);
    std::vector<std::string_view> langs;
    for (const TemaAyuda* t : en) langs.push_back(t->lang);
    // The two topics English lacks keep their places at the front as Spanish entries; they are not
    // moved behind the translated ones.
    EXPECT_EQ(langs, (std::vector<std::string_view>{"es", "es", "en", "en"}));

    // An explicit empty table gives an empty list, whereas leaving the argument out would read the
    // built-in manual.
    EXPECT_TRUE(temas_ayuda(Lang::Es, {}).empty());
}

TEST(TemasAyuda, EqualKeysKeepIdOrderAndUnknownSectionsGoLast) {
    // faq is at position 18 and referencia at 19, while the unknown section gets the largest value
    // and goes from first to last. Within faq, -5 comes before both tens, and the tie between
    // those leaves faq.b ahead of faq.a, as in the table.
    constexpr TemaAyuda table[] = {
        {"es", "a.b", "t", "zz-desconocida", {}, {}, "", 10},
        {"es", "faq.b", "t", "faq", {}, {}, "", 10},
        {"es", "faq.a", "t", "faq", {}, {}, "", 10},  // out of id order on purpose
        {"es", "faq.c", "t", "faq", {}, {}, "", -5},
        {"es", "referencia.x", "t", "referencia", {}, {}, "", 1},
    };
    EXPECT_EQ(ids(temas_ayuda(Lang::Es, table)), (Ids{"faq.c", "faq.b", "faq.a", "referencia.x", "a.b"}));
}

TEST(OrdenSeccion, PositionsAndUnknown) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    // The numbers are indexes into kHelpSections, so inserting or moving a section there shifts
    // them. A different case or a trailing space makes a name unknown.
    const std::pair<std::string_view, uint64_t> cases[] = {
        {"intro", 0}, {"analisis", 3}, {"cortafuegos", 9}, {"linea-de-comandos", 14},
        {"referencia", 19}, {"Intro", kNone}, {"", kNone}, {"intro ", kNone}, {"ayuda", kNone},
    };
    for (const auto& [section, want] : cases) EXPECT_EQ(orden_seccion(section), want) << section;
}

TEST(BuscarTemas, LevelsAndOrder) {
    struct Case {
        const char* name;
        Lang lang;
        std::string query;
        Ids want;
    };
    // For "cortafuegos", the title of cortafuegos.que-es matches at level 0. The other two topics
    // contain the word only in their texts, so they follow at level 2 in reading order,
    // intro.que-es first. For "tráfico" in English, the topic that has the word in Spanish is
    // represented by its English entry, whose "traffic" does not contain "trafico".
    const Case cases[] = {
        {"a title match comes before earlier text matches", Lang::Es, "cortafuegos",
         {"cortafuegos.que-es", "intro.que-es", "cortafuegos.c2"}},
        {"a query without accents finds an accented title", Lang::Es, "analisis",
         {"analisis.manual", "cortafuegos.que-es"}},
        {"an upper-case query finds a lower-case keyword", Lang::Es, "NFTABLES", {"cortafuegos.que-es"}},
        {"keywords rank between titles and texts", Lang::Es, "virus",
         {"analisis.manual", "cortafuegos.c2", "intro.que-es"}},
        {"a keyword match", Lang::Es, "SERVIDOR DE CONTROL", {"cortafuegos.c2"}},
        {"a keyword beats a text of an earlier topic", Lang::Es, "vorlandmere-anvctl", {"intro.que-es"}},
        {"the raw text is searched, markup included", Lang::Es, "**virus**", {"intro.que-es"}},
        {"phrases are never examined", Lang::Es, "mando y control", {}},
        {"words apart in a text do not match", Lang::Es, "cortafuegos direcciones", {}},
        {"words together in order match", Lang::Es, "bloquea direcciones", {"cortafuegos.c2"}},
        {"the query is trimmed", Lang::Es, " \t escanear\u3000\n", {"analisis.manual"}},
        {"nothing matches", Lang::Es, "zzqq", {}},
        {"a query of spaces lists everything in reading order", Lang::Es, "   ",
         {"intro.que-es", "analisis.manual", "cortafuegos.que-es", "cortafuegos.c2"}},
        {"an empty query lists everything", Lang::En, "",
         {"intro.que-es", "analisis.manual", "cortafuegos.que-es", "cortafuegos.c2"}},
        {"English fields are searched in English", Lang::En, "FIREWALL",
         {"cortafuegos.que-es", "cortafuegos.c2"}},
        {"Spanish fields of a missing translation are searched", Lang::En, "carpetas", {"analisis.manual"}},
        {"the Spanish text of a translated topic is not", Lang::En, "tráfico", {}},
    };
    // Whole lists are compared, so the ranking is checked along with the set of topics found.
    for (const auto& c : cases) EXPECT_EQ(ids(buscar_temas(c.lang, c.query, kFixture)), c.want) << c.name;
}

TEST(NormalizarBusqueda, LowerCaseThenFold) {
    // The byte literals are split after \xFF because the B that follows would otherwise be read as
    // another hex digit. Their length is given as 4, and the lone \xC3 at the end starts a
    // sequence that never finishes, so it must come through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"ÁÉÍÓÚÜÑÇğşı", "aeiouuncgsi"},
        {"ĞŞ", "gs"},
        {"àáâãäåā èéêëē ìíîïī òóôõöō ùúûüū", "aaaaaaa eeeee iiiii oooooo uuuuu"},
        {"Straße ẞ", "straße ß"},  // lower-cased, never folded to ss
        {"ØøŒœÝý", "øøœœýý"},
        {"ПРИВЕТ Ёж", "привет ёж"},
        {"İstanbul", "istanbul"},  // the dot that lower-casing İ leaves after the i goes
        {"i\u0307 \u0307 a\u0307", "i \u0307 a\u0307"},  // only right after an i
        {"IĞDIR", "igdir"},
        {"ΣΑΣ", "σασ"},                  // character by character: no final sigma
        {"ﬁ Ǆ", "ﬁ ǆ"},
        {"ABC xyz 123 -_.", "abc xyz 123 -_."},
        {"日本語 العربية", "日本語 العربية"},
        {std::string("a\xFF" "B\xC3", 4), std::string("a\xFF" "b\xC3", 4)},  // invalid bytes stay
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizar_busqueda(in), want) << in;
}

// Every scalar value against Python's own per-character lower-casing (full
// mappings) and the same fold, one value per line.
TEST(NormalizarBusqueda, EveryCodePointAgreesWithPython) {
    std::string input;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // The line feed is left out because it separates the values, and surrogates because UTF-8
        // has no encoding for them.
        if (cp == '\n' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        utf8::append(input, cp);
        // The separator also isolates each value from its neighbours, so a combining dot above
        // never directly follows an i from the value before it.
        input.push_back('\n');
    }
    // The script lower-cases one character at a time, which keeps context rules such as the final
    // sigma out. The dot is removed within a single character's mapping, before the fold is
    // applied to each resulting letter.
    const auto py = testing::run_python(R"(
import sys
fold = {}
for chars, to in [("àáâãäåā", "a"), ("ç", "c"), ("èéêëē", "e"), ("ìíîïīı", "i"), ("ñ", "n"),
                  ("òóôõöō", "o"), ("ùúûüū", "u"), ("ğ", "g"), ("ş", "s")]:
    for c in chars:
        fold[c] = to
text = sys.stdin.buffer.read().decode("utf-8")
out = "".join(fold.get(l, l) for c in text for l in c.lower().replace("i\u0307", "i"))
sys.stdout.buffer.write(out.encode("utf-8"))
)",
                                        input);
    ASSERT_EQ(py.status, 0) << py.err;
    const std::string ours = normalizar_busqueda(input);
    // These views point into ours and py.out, so both strings must stay alive and unchanged until
    // the comparison ends.
    std::vector<std::string_view> a, b;
    for (std::string_view l : Lines(ours)) a.push_back(l);
    for (std::string_view l : Lines(py.out)) b.push_back(l);
    // One index walks both lists below, so their lengths have to agree first.
    ASSERT_EQ(a.size(), b.size());
    std::size_t i = 0, differing = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // This must skip exactly the values left out when the input was built, or line i would no
        // longer belong to cp and the messages would name the wrong character.
        if (cp == '\n' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        // The counter goes up for every mismatch, but only the first 20 are printed; the final
        // check still sees the full number.
        if (a[i] != b[i] && ++differing <= 20)
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << ": ours " << a[i] << ", Python " << b[i];
        ++i;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace vorlandmere::client
