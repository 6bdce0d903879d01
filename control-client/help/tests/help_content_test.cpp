// The written manual through the lookups the programs use: the search finds
// every entry by its keywords and its title, every language shows its own
// entries, and every text cuts into display blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorlandmere/client/help.hpp"

namespace vorlandmere::client {
namespace {

using i18n::Lang;

// Gives the list's size when the topic is absent, so a result below size() means it was found.
// Pointers are compared, which works because separate lookups return addresses within the same
// built-in table.
std::size_t position(const std::vector<const TemaAyuda*>& list, const TemaAyuda* t) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), t) - list.begin());
}

TEST(HelpContent, QuarantineQueryLeadsWithTheTopicWhoseTitleMatches) {
    const auto found = buscar_temas(Lang::Es, "cuarentena");
    ASSERT_FALSE(found.empty());
    // In reading order, any matching topic from intro or analisis would stand ahead of cuarentena.
    // First place therefore depends on the title level outranking keyword and text matches.
    EXPECT_EQ(found.front()->id, "cuarentena.que-es");
    EXPECT_EQ(found.front()->lang, "es");
}

TEST(HelpContent, EveryKeywordAndTitleFindsItsEntry) {
    for (Lang lang : i18n::all_langs()) {
        for (const TemaAyuda* t : temas_ayuda(lang)) {
            // A topic without an entry in this language would arrive here as its Spanish fallback
            // and stop the test.
            ASSERT_EQ(t->lang, i18n::lang_code(lang)) << t->id;
            for (std::string_view k : t->palabras_clave) {
                // Only presence is checked: a keyword may also occur in other topics' titles,
                // which then rank ahead of this entry.
                const auto found = buscar_temas(lang, k);
                EXPECT_LT(position(found, t), found.size()) << t->lang << " " << t->id << ": keyword " << k;
            }
            // The title matches lead the list; this entry is one of them.
            const auto found = buscar_temas(lang, t->titulo);
            const std::string needle = normalizar_busqueda(t->titulo);
            // The count covers the whole list. With 3 title matches among 7 results, places 0 to 2
            // must all hold one; a match further down would leave some other kind of match among
            // them, and the loop below would report it.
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

TEST(HelpContent, EachLanguageShowsItsOwnEntry) {
    // The Spanish entry is the baseline: the translations below must differ from it in text, which
    // a Spanish fallback could not do.
    const TemaAyuda* es = tema_ayuda(Lang::Es, "cortafuegos.c2");
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->lang, "es");
    struct Case {
        Lang lang;
        std::string_view titulo;
    };
    for (const Case& c : {Case{Lang::En, "Blocking control servers (C2)"},
                          Case{Lang::Zh, "封锁控制服务器（C2）"}}) {
        const TemaAyuda* t = tema_ayuda(c.lang, "cortafuegos.c2");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->lang, i18n::lang_code(c.lang));
        EXPECT_EQ(t->titulo, c.titulo);
        EXPECT_EQ(t->seccion, "cortafuegos");
        EXPECT_EQ(t->orden, 40);
        EXPECT_NE(t->texto, es->texto);
    }
    const TemaAyuda* ja = tema_ayuda(Lang::Ja, "intro.que-es");
    ASSERT_NE(ja, nullptr);
    EXPECT_EQ(ja->titulo, "VorlandMere Antivirus とは");
    EXPECT_EQ(ja->orden, 10);
}

TEST(HelpContent, EveryLanguageListsEveryTopicInReadingOrder) {
    for (Lang lang : i18n::all_langs()) {
        const auto list = temas_ayuda(lang);
        // The Spanish entries set the length of the list, so adding or removing a Spanish topic
        // changes this number for every language at once.
        ASSERT_EQ(list.size(), 54u) << i18n::lang_code(lang);
        // By id, intro.como-protege would come before intro.que-es, so these places show that
        // orden decides within a section.
        EXPECT_EQ(list[0]->id, "intro.que-es") << i18n::lang_code(lang);
        EXPECT_EQ(list[1]->id, "intro.como-protege") << i18n::lang_code(lang);
        EXPECT_EQ(list[2]->id, "intro.interfaz") << i18n::lang_code(lang);
        EXPECT_EQ(list.back()->id, "referencia.atajos") << i18n::lang_code(lang);
        for (const TemaAyuda* t : list) EXPECT_EQ(t->lang, i18n::lang_code(lang)) << t->id;
    }
}

// Turkish queries as people type them: without the marks on ı, ğ and ş, and
// a word with a capital İ typed with a plain capital I.
TEST(HelpContent, TurkishQueriesFindTheirTopicAsTyped) {
    struct Case {
        std::string_view query, id;
    };
    const Case cases[] = {
        {"yalitma", "cuarentena.que-es"},          // yalıtma
        {"degistirilmis", "seguridad.integridad"},  // değiştirilmiş
        {"sifreli", "cuarentena.que-es"},           // şifreli
        {"Imzalı depo", "instalacion.repositorio"},    // İmzalı depo
        {"IMZALAR GUNCELLENMIYOR", "problemas.no-actualiza"},  // İmzalar güncellenmiyor
        {"İmzalı depodan", "instalacion.repositorio"},
        {"İmzalar", "intro.como-protege"},  // the keyword is typed "imzalar"
        {"İMZALAR", "intro.como-protege"},
    };
    for (const Case& c : cases) {
        const auto found = buscar_temas(Lang::Tr, c.query);
        // The topic may stand anywhere in the results, since other topics can match the same
        // words.
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const TemaAyuda* t) { return t->id == c.id; }))
            << c.query;
    }
}

TEST(HelpContent, EveryTextCutsIntoBlocksWithoutEmptyOnes) {
    // This walks the raw table rather than temas_ayuda, so it reaches entries of every language,
    // listed or not.
    for (const TemaAyuda& t : tabla_ayuda()) {
        const auto blocks = formatear_texto_ayuda(t.texto);
        EXPECT_FALSE(blocks.empty()) << t.lang << " " << t.id;
        for (const BloqueAyuda& b : blocks) {
            // Command blocks are left out because a line of four spaces legitimately gives an
            // empty one.
            if (b.tipo == TipoBloque::Parrafo || b.tipo == TipoBloque::Elemento) {
                EXPECT_FALSE(b.texto.empty()) << t.lang << " " << t.id;
            }
            // The formatter knows headings, but the manual's texts must not use them. A line that
            // starts with # has to be indented by four spaces as a command line, or this fails.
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
