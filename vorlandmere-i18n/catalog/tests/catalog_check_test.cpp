// The catalog checker, on fixtures and on the catalogs built into the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vorlandmere/i18n/catalog_check.hpp"

namespace vorlandmere::i18n {
namespace {

// Runs the checker on a Spanish text and at most one other. The remaining catalogs are empty and
// add no problems, as check_catalogs does not report absent keys. Problems are compared as
// strings, so language, line, key, message and order are all covered.
std::vector<std::string> check(std::string_view es, Lang other = Lang::En, std::string_view other_text = {}) {
    std::array<std::string_view, kLangCount> texts{};
    texts[0] = es;
    // With Es as the other language the second text is ignored; storing it would overwrite the
    // Spanish one.
    if (other != Lang::Es) texts[static_cast<std::size_t>(other)] = other_text;
    std::vector<std::string> out;
    for (const auto& p : check_catalogs(texts)) out.push_back(to_string(p));
    return out;
}

// One language's catalog text and the problems expected of it.
struct LangCase {
    Lang lang;
    std::string_view text;
    // In the order the checker reports them; an empty list means the text must pass.
    std::vector<std::string> want;
};

TEST(CatalogCheck, BuiltinCatalogsAreConsistent) {
    std::array<std::string_view, kLangCount> texts{};
    for (Lang l : all_langs()) texts[static_cast<std::size_t>(l)] = builtin_catalog_text(l);
    auto problems = check_catalogs(texts);
    // One failure per problem, so a single run lists everything there is to correct.
    for (const auto& p : problems) ADD_FAILURE() << to_string(p);
}

TEST(CatalogCheck, MalformedLines) {
    // Each bad line breaks a single rule and so gives one message. Only Spanish is filled in: in
    // another language the malformed keys would also be reported as missing from Spanish.
    auto p = check(
        "# fine\n"
        "ok = texto\n"
        "sin igual\n"
        "Mayus = x\n"
        " = sin clave\n"
        "a..b = x\n"
        "llave = abre { sin cerrar\n"
        "vacia = {}\n"
        "ok = otra vez\n"
        "bytes = \xff\n");
    EXPECT_EQ(p, (std::vector<std::string>{
                     "es:3: line has no '=' and is not a comment",
                     "es:4: Mayus: malformed key",
                     "es:5: malformed key",
                     "es:6: a..b: malformed key",
                     "es:7: llave: brace outside a placeholder",
                     "es:8: vacia: brace outside a placeholder",
                     "es:9: ok: repeated key (first on line 2)",
                     "es:10: line is not valid UTF-8",
                 }));
}

TEST(CatalogCheck, KeysAgainstSpanish) {
    // {w} stands only in "f.other". That lets a case below use it in "f.one" and pass, which shows
    // that forms are compared with "other" and not with the form of the same name.
    const std::string_view es = "a = uno {x}\nf.one = {n} f\nf.other = {n} fs {w}\n";
    const LangCase cases[] = {
        {Lang::En, "a = one {x}\nf.one = {n} f\nf.other = {n} fs\n", {}},
        {Lang::En, "b = extra\n", {"en:1: b: key missing from the Spanish catalog"}},
        {Lang::En, "a = {y}\n", {"en:1: a: placeholder {y} not in the Spanish text"}},
        // A plural form is compared with the Spanish .other text.
        {Lang::En, "f.one = {w}\nf.other = {n} {z}\n", {"en:2: f.other: placeholder {z} not in the Spanish text"}},
        {Lang::En, "f.other = {n}\n", {"en:0: f: plural form one missing"}},
        {Lang::Ja, "f.other = {n}\n", {}},
        {Lang::Ja, "f.one = {n}\nf.other = {n}\n", {"ja:1: f.one: plural form not used by this language"}},
        // Russian carries forms Spanish has not, and no other.
        {Lang::Ru, "f.one = 1\nf.few = {n}\nf.many = {n}\n", {}},
        {Lang::Ru, "f.one = 1\nf.few = {n}\nf.many = {n}\nf.other = {n}\n",
         {"ru:4: f.other: plural form not used by this language"}},
        {Lang::Ar, "f.zero = 0\nf.one = 1\nf.two = 2\nf.few = {n}\nf.many = {n}\n",
         {"ar:0: f: plural form other missing"}},
        {Lang::Fr, "f.one = {n}\nf.many = {n}\nf.other = {n}\n", {}},
        {Lang::He, "f.one = {n}\nf.two = {n}\nf.other = {n}\n", {}},
        // A form of a key that is not a Spanish plural base is a plain key.
        {Lang::En, "a.other = x\n", {"en:1: a.other: key missing from the Spanish catalog"}},
    };
    // Several passing texts leave out "a" or all of f, since wholly absent keys are the business
    // of missing_keys. The text is printed to identify the failing case.
    for (const auto& c : cases) EXPECT_EQ(check(es, c.lang, c.text), c.want) << c.text;
}

TEST(CatalogCheck, SpanishPluralCompleteness) {
    EXPECT_EQ(check("f.one = {n}\n"), (std::vector<std::string>{"es:0: f: plural form other missing"}));
    // With both required forms present, the extra "many" is the only problem, and it carries its
    // own line number.
    EXPECT_EQ(check("f.one = {n}\nf.other = {n}\nf.many = {n}\n"),
              (std::vector<std::string>{"es:3: f.many: plural form not used by this language"}));
}

TEST(CatalogCheck, MissingKeys) {
    // Two plain keys and two plural bases with both forms. A base that is absent must appear once,
    // although two Spanish keys lead to it.
    const std::string_view es = "a = uno\nb = dos {x}\nf.one = {n} f\nf.other = {n} fs\ng.one = g\ng.other = gs\n";
    const LangCase cases[] = {
        {Lang::De, "a = eins\nb = zwei\nf.one = f\nf.other = fs\ng.one = g\ng.other = gs\n", {}},
        // Russian carries other forms; holding any of them is enough here.
        {Lang::Ru, "a = 1\nb = 2\nf.few = f\ng.many = g\n", {}},
        {Lang::De, "# a = kommentiert\nb = zwei\n",
         {"de:0: a: key missing", "de:0: f: plural text missing", "de:0: g: plural text missing"}},
        // A bare base is not a form: the lookup would never pick it.
        {Lang::Ja, "a = x\nb = y\nf = z\ng.other = w\n", {"ja:0: f: plural text missing"}},
        {Lang::Fr, "", {"fr:0: a: key missing", "fr:0: b: key missing", "fr:0: f: plural text missing",
                        "fr:0: g: plural text missing"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& p : missing_keys(es, c.lang, c.text)) got.push_back(to_string(p));
        // The comparison includes order, which pins the reports to the order of the Spanish text.
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
}  // namespace vorlandmere::i18n
