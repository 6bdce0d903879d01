// The built-in table and the build-time generator that makes it from the
// topic files: structure of the real table, and malformed files that must
// stop the build with the file and the topic named.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/client/help.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::client {
namespace {

using i18n::Lang;
using testing::TempDir;

// Walks the whole built-in table once. Rules that hold between neighbours, such as order, are
// checked against the entry before, and rules that hold between languages are checked against the
// Spanish entry with the same id.
TEST(BuiltinTable, SortedCompleteAndConsistent) {
    const TablaAyuda table = tabla_ayuda();
    // The set holds views into the table's ids and collapses repeats, so 54 counts distinct
    // Spanish topics. Adding or removing a topic means changing this number and the one in
    // ReadingOrderInEveryLanguage.
    std::set<std::string_view> spanish;
    for (const TemaAyuda& t : table)
        if (t.lang == "es") spanish.insert(t.id);
    EXPECT_EQ(spanish.size(), 54u);

    for (std::size_t i = 0; i < table.size(); ++i) {
        const TemaAyuda& t = table[i];
        if (i > 0) {
            const auto prev = std::pair(table[i - 1].lang, table[i - 1].id);
            // Strictly less, so this proves both the order and that no language holds an id twice.
            // The language compares first: ("en", "intro.que-es") stands before ("es",
            // "faq.preguntas") although "faq" sorts before "intro".
            EXPECT_LT(prev, std::pair(t.lang, t.id)) << t.lang << " " << t.id;
        }
        EXPECT_TRUE(i18n::parse_language_code(t.lang).has_value()) << t.lang;
        EXPECT_LT(orden_seccion(t.seccion), kHelpSections.size()) << t.id;
        // The dot is part of the prefix, so an id such as "introx.a" does not pass for section
        // "intro".
        EXPECT_TRUE(t.id.starts_with(std::string(t.seccion) + ".")) << t.id;
        EXPECT_FALSE(t.titulo.empty()) << t.id;
        // Spanish is the reference: a translated topic must have a Spanish entry with the same
        // section and position. The assertion on the pointer has to come before the two
        // comparisons that read through it.
        const TemaAyuda* es = tema_ayuda(Lang::Es, t.id, table);
        ASSERT_NE(es, nullptr) << t.lang << " " << t.id;
        EXPECT_EQ(es->seccion, t.seccion) << t.lang << " " << t.id;
        EXPECT_EQ(es->orden, t.orden) << t.lang << " " << t.id;
    }
}

TEST(BuiltinTable, ReadingOrderInEveryLanguage) {
    for (Lang lang : i18n::all_langs()) {
        const auto topics = temas_ayuda(lang);
        // An assertion rather than an expectation, because the indexing below would run past the
        // end of a shorter list.
        ASSERT_EQ(topics.size(), 54u) << i18n::lang_code(lang);
        EXPECT_EQ(topics[0]->id, "intro.que-es");
        EXPECT_EQ(topics[1]->id, "intro.como-protege");
        EXPECT_EQ(topics[2]->id, "intro.interfaz");
        EXPECT_EQ(topics.back()->id, "referencia.atajos");
    }
    const TemaAyuda* c2 = tema_ayuda(Lang::Es, "cortafuegos.c2");
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->titulo, "Bloqueo de servidores de control (C2)");
    EXPECT_EQ(c2->orden, 40);
    EXPECT_NE(tema_ayuda(Lang::Ja, "intro.interfaz"), nullptr);  // the window's context help
}

// Runs the generator over files written into a fresh folder.
struct GenRun {
    testing::RunResult result;
    std::string output;  // the generated source, empty when none was written
};

// Each pair is a file name and its text. The generator gets the files as arguments in the order
// given here, so a test can pass them unsorted and see whether the output is still sorted.
GenRun generate(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir dir;
    std::vector<std::string> argv = {VORLANDMERE_HELP_TABLE_GEN, "--out", dir / "table.cpp"};
    for (const auto& [name, text] : files) {
        testing::write_file(dir / name, text);
        argv.push_back(dir / name);
    }
    GenRun run{testing::run_program(argv), {}};
    // The output is copied into the result while the folder's owner is still in scope, so callers
    // never handle the path. A run that wrote nothing leaves the string empty, which the malformed
    // cases rely on.
    if (std::filesystem::exists(dir / "table.cpp")) run.output = testing::read_file(dir / "table.cpp");
    return run;
}

const std::string kEsIntro =
    "# comentario\n"
    "[intro.que-es]\n"
    "seccion = intro\n"
    "orden = 10\n"
    "titulo = Qué es \"esto\"\n"
    "palabras_clave = antivirus\n"
    "frases = qué es\n"
    "| Primera línea con \\ barra.\r\n"
    "|\n"
    "|     vorlandmere-anvctl estado\n";

// Both orders are given reversed: es.txt is passed before en.txt, and inside es.txt the intro
// topic comes before the faq one. The output must hold en intro, es faq, es intro.
TEST(HelpTableGenerator, WritesEntriesSortedByLanguageThenId) {
    const GenRun run = generate({
        {"es.txt", kEsIntro + "\n[faq.preguntas]\nseccion = faq\norden = 10\ntitulo = Preguntas\n"},
        {"en.txt", "[intro.que-es]\ntitulo = What it is\n| Text.\n"},
    });
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto en = run.output.find("\"intro.que-es\"sv");
    const auto es_faq = run.output.find("\"faq.preguntas\"sv");
    // The same id occurs once per language, so the search resumes just past the first hit to find
    // the Spanish entry.
    const auto es_intro = run.output.find("\"intro.que-es\"sv", en + 1);
    ASSERT_NE(en, std::string::npos);
    ASSERT_NE(es_faq, std::string::npos);
    ASSERT_NE(es_intro, std::string::npos);
    EXPECT_LT(en, es_faq);
    EXPECT_LT(es_faq, es_intro);
    // Quotes and backslashes escaped, the CR dropped, command lines kept.
    EXPECT_NE(run.output.find(R"("Qué es \"esto\""sv)"), std::string::npos);
    EXPECT_NE(run.output.find(R"("Primera línea con \\ barra.\n")"), std::string::npos);
    // The bar and one space after it are the marker. Five spaces follow the bar in the fixture and
    // four remain here, which keeps the command's indentation.
    EXPECT_NE(run.output.find(R"("    vorlandmere-anvctl estado\n")"), std::string::npos);
}

TEST(HelpTableGenerator, MalformedFilesStopTheBuild) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // Every piece must occur somewhere in the error output, in any order, so the rest of the
        // wording may change freely.
        std::vector<std::string> want;  // pieces of the message
    };
    const Case cases[] = {
        {"a topic without title", {{"es.txt", "[intro.sin-titulo]\nseccion = intro\norden = 10\n| texto\n"}},
         {"es.txt:1:", "intro.sin-titulo", "titulo"}},
        {"an unknown section", {{"es.txt", "[nada.algo]\nseccion = nada\norden = 10\ntitulo = T\n"}},
         {"es.txt:1:", "nada.algo", "unknown seccion \"nada\""}},
        {"an id that does not begin with its section",
         {{"es.txt", "[faq.algo]\nseccion = intro\norden = 10\ntitulo = T\n"}}, {"faq.algo", "seccion"}},
        {"an id given twice", {{"es.txt", kEsIntro + "\n[intro.que-es]\ntitulo = Otra\n"}},
         {"es.txt:12:", "intro.que-es", "twice"}},
        {"a seccion that differs between languages",
         {{"es.txt", kEsIntro}, {"en.txt", "[intro.que-es]\nseccion = faq\ntitulo = What\n"}},
         {"en.txt:1:", "intro.que-es", "seccion \"faq\" differs"}},
        {"an orden that differs between languages",
         {{"es.txt", kEsIntro}, {"de.txt", "[intro.que-es]\norden = 20\ntitulo = Was\n"}},
         {"de.txt:1:", "intro.que-es", "orden 20 differs"}},
        {"a topic missing from Spanish", {{"es.txt", kEsIntro}, {"en.txt", "[intro.otro]\ntitulo = X\n"}},
         {"en.txt:1:", "intro.otro", "Spanish"}},
        {"a Spanish topic without section", {{"es.txt", "[intro.x]\norden = 10\ntitulo = T\n"}},
         {"es.txt:1:", "intro.x", "no seccion"}},
        {"an orden that is not a number", {{"es.txt", "[intro.x]\nseccion = intro\norden = diez\ntitulo = T\n"}},
         {"es.txt:3:", "intro.x", "orden"}},
        {"a field given twice", {{"es.txt", "[intro.x]\nseccion = intro\norden = 1\ntitulo = T\ntitulo = U\n"}},
         {"es.txt:5:", "intro.x", "titulo is given twice"}},
        {"an unknown field", {{"es.txt", "[intro.x]\nseccion = intro\norden = 1\ntitulo = T\ntexto = U\n"}},
         {"es.txt:5:", "intro.x", "unknown field"}},
        {"an id not made of lower-case words", {{"es.txt", "[intro.Mal_Id]\nseccion = intro\norden = 1\ntitulo = T\n"}},
         {"es.txt:1:", "intro.Mal_Id"}},
        {"text outside a topic", {{"es.txt", "| suelto\n"}}, {"es.txt:1:", "outside"}},
        {"a file that is not UTF-8", {{"es.txt", "[intro.x]\ntitulo = \xC3(\n"}}, {"es.txt:2:", "UTF-8"}},
        {"a file not named after a language", {{"xx.txt", "[intro.x]\ntitulo = T\n"}}, {"xx.txt", "language"}},
    };
    for (const auto& c : cases) {
        const GenRun run = generate(c.files);
        EXPECT_NE(run.result.status, 0) << c.name;
        // A failed run must leave no generated source behind, or a build could go on to compile a
        // partial table.
        EXPECT_TRUE(run.output.empty()) << c.name;
        for (const auto& piece : c.want)
            EXPECT_NE(run.result.err.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << run.result.err;
    }
}

}  // namespace
}  // namespace vorlandmere::client
