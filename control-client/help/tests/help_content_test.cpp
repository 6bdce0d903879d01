// The written manual through the lookups the programs use: the search finds
// every entry by its keywords and its title, a language's own entry wins
// over the Spanish one, and every text cuts into display blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorlandmere/client/help.hpp"

namespace vorlandmere::client {
namespace {

using i18n::Lang;

// The languages with entries of their own; which ones must be written is
// the manual checker's list (in the command-line program's tests).
std::vector<Lang> written_languages() {
    std::vector<Lang> out;
    for (Lang lang : i18n::all_langs())
        if (std::any_of(tabla_ayuda().begin(), tabla_ayuda().end(),
                        [&](const TemaAyuda& t) { return t.lang == i18n::lang_code(lang); }))
            out.push_back(lang);
    return out;
}

std::size_t position(const std::vector<const TemaAyuda*>& list, const TemaAyuda* t) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), t) - list.begin());
}

TEST(HelpContent, QuarantineQueryLeadsWithTheTopicWhoseTitleMatches) {
    const auto found = buscar_temas(Lang::Es, "cuarentena");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front()->id, "cuarentena.que-es");
    EXPECT_EQ(found.front()->lang, "es");
}

TEST(HelpContent, EveryKeywordAndTitleFindsItsEntry) {
    for (Lang lang : written_languages()) {
        for (const TemaAyuda* t : temas_ayuda(lang)) {
            ASSERT_EQ(t->lang, i18n::lang_code(lang)) << t->id;
            for (std::string_view k : t->palabras_clave) {
                const auto found = buscar_temas(lang, k);
                EXPECT_LT(position(found, t), found.size()) << t->lang << " " << t->id << ": keyword " << k;
            }
            // The title matches lead the list; this entry is one of them.
            const auto found = buscar_temas(lang, t->titulo);
            const std::string needle = normalizar_busqueda(t->titulo);
            const auto title_matches = static_cast<std::size_t>(
                std::count_if(found.begin(), found.end(), [&](const TemaAyuda* f) {
                    return normalizar_busqueda(f->titulo).find(needle) != std::string::npos;
                }));
            for (std::size_t i = 0; i < title_matches; ++i)
                EXPECT_NE(normalizar_busqueda(found[i]->titulo).find(needle), std::string::npos)
                    << t->lang << " " << t->id << ": a title match after another kind of match";
            EXPECT_LT(position(found, t), title_matches) << t->lang << " " << t->id << ": title " << t->titulo;
        }
    }
}

TEST(HelpContent, EnglishEntryStandsForItselfAndUnwrittenLanguagesShowSpanish) {
    const TemaAyuda* en = tema_ayuda(Lang::En, "cortafuegos.c2");
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->lang, "en");
    EXPECT_EQ(en->titulo, "Blocking control servers (C2)");
    EXPECT_EQ(en->seccion, "cortafuegos");
    EXPECT_EQ(en->orden, 40);
    const TemaAyuda* es = tema_ayuda(Lang::Es, "cortafuegos.c2");
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->lang, "es");
    EXPECT_NE(en->texto, es->texto);
    // A language not written yet shows the Spanish entry.
    for (Lang lang : i18n::all_langs()) {
        const bool written = std::any_of(tabla_ayuda().begin(), tabla_ayuda().end(),
                                         [&](const TemaAyuda& t) { return t.lang == i18n::lang_code(lang); });
        if (!written) {
            EXPECT_EQ(tema_ayuda(lang, "cortafuegos.c2"), es) << i18n::lang_code(lang);
        }
    }
}

TEST(HelpContent, TranslatedEntriesStandForThemselves) {
    const TemaAyuda* ja = tema_ayuda(Lang::Ja, "intro.que-es");
    ASSERT_NE(ja, nullptr);
    EXPECT_EQ(ja->lang, "ja");
    EXPECT_EQ(ja->titulo, "VorlandMere Antivirus とは");
    EXPECT_EQ(ja->seccion, "intro");
    EXPECT_EQ(ja->orden, 10);
}

TEST(HelpContent, ArabicListHasEveryTopicInReadingOrder) {
    const auto ar = temas_ayuda(Lang::Ar);
    ASSERT_EQ(ar.size(), 54u);
    EXPECT_EQ(ar.front()->id, "intro.que-es");
    EXPECT_EQ(ar.back()->id, "referencia.atajos");
    for (const TemaAyuda* t : ar) EXPECT_EQ(t->lang, "ar") << t->id;
}

TEST(HelpContent, EveryTextCutsIntoBlocksWithoutEmptyOnes) {
    for (const TemaAyuda& t : tabla_ayuda()) {
        const auto blocks = formatear_texto_ayuda(t.texto);
        EXPECT_FALSE(blocks.empty()) << t.lang << " " << t.id;
        for (const BloqueAyuda& b : blocks) {
            if (b.tipo == TipoBloque::Parrafo || b.tipo == TipoBloque::Elemento) {
                EXPECT_FALSE(b.texto.empty()) << t.lang << " " << t.id;
            }
            EXPECT_NE(b.tipo, TipoBloque::Encabezado) << t.lang << " " << t.id << ": " << b.texto;
            if (b.tipo != TipoBloque::Codigo) {
                EXPECT_EQ(b.texto.find("**"), std::string::npos) << t.lang << " " << t.id;
                EXPECT_EQ(b.texto.find('`'), std::string::npos) << t.lang << " " << t.id;
            }
        }
    }
}

}  // namespace
}  // namespace vorlandmere::client
