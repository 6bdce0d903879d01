// Findings and detections of checks written again in the reader's language,
// from a service that speaks another.
#include "vorlandmere/client/hallazgo_texto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlandmere::client {
namespace {

using i18n::Lang;

// Builds a finding with the wanted number of evidence lines. The check id and the line text are
// the same for all tests, since the translation reads only the title, the detail and the evidence
// count.
records::Finding finding(std::string title, std::string detail, std::size_t evidence) {
    return records::Finding{"procesos_sin_archivo", records::Severity::High, std::move(title), std::move(detail),
                            std::vector<std::string>(evidence, "pid 1 (x)")};
}

// Writes title and detail as a service speaking one language would, translates them, and compares
// with the catalog's texts in the reader's language.
TEST(FindingText, AServiceLanguageTextComesBackInTheReadersLanguage) {
    struct Case {
        Lang service, reader;
        const char* title;
        const char* detail;
        std::size_t evidence;  // the title's plural count
        bool counted;
    };
    // The counts vary so that different plural forms come up, among them 3 in Arabic. The taint
    // row has 4 evidence lines but an uncounted title, so its count must play no part, and the
    // last row has the same language on both sides and must come back unchanged.
    const Case cases[] = {
        {Lang::Es, Lang::En, "rk.deleted_exe.memory.title", "rk.deleted_exe.memory.detail", 1, true},
        {Lang::Es, Lang::Ar, "rk.deleted_exe.memory.title", "rk.deleted_exe.memory.detail", 3, true},
        {Lang::Ar, Lang::Es, "rk.integrity.modified.title", "rk.integrity.modified.detail", 2, true},
        {Lang::Es, Lang::Zh, "rk.taint.title", "rk.taint.detail", 4, false},
        {Lang::Ja, Lang::He, "rk.orphan_sockets.title", "rk.orphan_sockets.detail", 1, true},
        {Lang::En, Lang::En, "rk.ld_preload.env.title", "rk.ld_preload.env.detail", 5, true},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<int64_t>(c.evidence);
        // Renders the title from the catalog by the row's own `counted` value, so a wrong flag in
        // the check table would show up as a mismatch.
        const auto title = [&](Lang l) { return c.counted ? i18n::tr_plural(l, c.title, n) : i18n::tr(l, c.title); };
        const records::Finding got =
            traducir_hallazgo(finding(title(c.service), i18n::tr(c.service, c.detail), c.evidence), c.reader);
        EXPECT_EQ(got.title, title(c.reader)) << c.title;
        EXPECT_EQ(got.detail, i18n::tr(c.reader, c.detail)) << c.title;
        // The evidence lines must come through the translation, as their number is what chose the
        // plural form.
        EXPECT_EQ(got.evidence.size(), c.evidence);
    }
}

TEST(FindingText, UnknownTextsStayAsTheyCame) {
    // A title of no check, and a known title whose detail is some other
    // text: the title changes, the unknown detail is kept.
    const records::Finding odd = traducir_hallazgo(finding("Something else", "detail", 1), Lang::En);
    EXPECT_EQ(odd.title, "Something else");
    EXPECT_EQ(odd.detail, "detail");
    // The taint title takes no count, so plain `tr` gives the very text a service would send, even
    // with one evidence line.
    const records::Finding half =
        traducir_hallazgo(finding(i18n::tr(Lang::Es, "rk.taint.title"), "otro detalle", 1), Lang::En);
    EXPECT_EQ(half.title, i18n::tr(Lang::En, "rk.taint.title"));
    // The title matched in Spanish, but this detail is not the Spanish catalog text, so it is left
    // alone and not overwritten.
    EXPECT_EQ(half.detail, "otro detalle");
}

TEST(FindingText, DetectionNamesOfChecksAndProcessLines) {
    // Only the first name is replaced. An unknown id keeps its prefix instead of showing a catalog
    // key, a prefix without an id is no check, and the last name lacks the prefix.
    const std::pair<const char*, std::string> names[] = {
        {"Rootkit.Check.procesos_sin_archivo", i18n::tr(Lang::Ar, "rk.check.procesos_sin_archivo")},
        {"Rootkit.Check.no_such_check", "Rootkit.Check.no_such_check"},
        {"Rootkit.Check.", "Rootkit.Check."},
        {"EICAR-Test-File", "EICAR-Test-File"},
    };
    for (const auto& [name, shown] : names) EXPECT_EQ(nombre_deteccion(name, Lang::Ar), shown) << name;

    // The refused lines each break one part of the form: no digits after "pid ", nothing after the
    // number, "pid" not at the start, and an empty text.
    const std::pair<const char*, bool> lines[] = {
        {"pid 13047 (memfd:x): /memfd:x (deleted)", true},
        {"pid 1 (init)", true},
        {"pid x (init)", false},
        {"pid 12", false},
        {"/srv/pid 1 (x)", false},
        {"", false},
    };
    for (const auto& [text, process] : lines) EXPECT_EQ(es_linea_de_proceso(text), process) << text;
}

}  // namespace
}  // namespace vorlandmere::client
