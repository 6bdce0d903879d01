// Content of the Spanish and English catalogs: every key the programs look up
// is there in both, plural bases carry exactly their two forms, and the texts
// that users and peers rely on word for word are exact.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::i18n {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

struct ListedKey {
    std::string family;
    std::string key;
    bool plural = false;
};

// tests/data/catalog_keys.txt: "[family]" lines, then one key a line, a
// plural base followed by " (plural)"; '#' starts a comment line.
std::vector<ListedKey> listed_keys() {
    std::vector<ListedKey> out;
    std::string family;
    std::string text = vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/catalog_keys.txt");
    for (std::string_view line : lines_of(text)) {
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            family = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        ListedKey k{family, std::string(line), false};
        constexpr std::string_view mark = " (plural)";
        if (line.ends_with(mark)) {
            k.key = std::string(line.substr(0, line.size() - mark.size()));
            k.plural = true;
        }
        out.push_back(std::move(k));
    }
    return out;
}

struct Quote {
    std::string key;
    Lang lang;
    std::string text;
};

// tests/data/catalog_quotes.tsv: key, language code and text, tab-separated.
std::vector<Quote> quotes() {
    std::vector<Quote> out;
    std::string text = vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/catalog_quotes.tsv");
    for (std::string_view line : lines_of(text)) {
        if (line.empty() || line.front() == '#') continue;
        auto t1 = line.find('\t');
        auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string_view::npos || t2 == std::string_view::npos) {
            ADD_FAILURE() << "bad fixture line: " << line;
            continue;
        }
        auto lang = parse_language_code(line.substr(t1 + 1, t2 - t1 - 1));
        if (!lang) {
            ADD_FAILURE() << "bad language in fixture line: " << line;
            continue;
        }
        out.push_back({std::string(line.substr(0, t1)), *lang, std::string(line.substr(t2 + 1))});
    }
    return out;
}

const CatalogMap& catalog(Lang lang) {
    static const CatalogMap es = parse_catalog(builtin_catalog_text(Lang::Es));
    static const CatalogMap en = parse_catalog(builtin_catalog_text(Lang::En));
    return lang == Lang::Es ? es : en;
}

TEST(CatalogContent, FixturesAreRead) {
    // Guards the two tests below against passing on an empty or misread fixture.
    auto keys = listed_keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front().family, "app");
    EXPECT_EQ(keys.front().key, "app.name");
    ASSERT_FALSE(quotes().empty());
}

TEST(CatalogContent, EveryListedKeyInSpanishAndEnglish) {
    const std::set<std::string_view> forms{"zero", "one", "two", "few", "many", "other"};
    for (Lang lang : {Lang::Es, Lang::En}) {
        const CatalogMap& cat = catalog(lang);
        for (const ListedKey& k : listed_keys()) {
            SCOPED_TRACE(std::string(lang_code(lang)) + " " + k.key);
            if (!k.plural) {
                EXPECT_TRUE(cat.contains(k.key)) << "missing";
                continue;
            }
            // Spanish and English use exactly "one" and "other"; a bare base or
            // another form would be a text that no lookup ever picks.
            EXPECT_TRUE(cat.contains(k.key + ".one")) << "missing form one";
            EXPECT_TRUE(cat.contains(k.key + ".other")) << "missing form other";
            EXPECT_FALSE(cat.contains(k.key)) << "plural base stored without a form";
            for (std::string_view f : forms) {
                if (f != "one" && f != "other") {
                    EXPECT_FALSE(cat.contains(k.key + "." + std::string(f))) << "form " << f;
                }
            }
        }
    }
}

TEST(CatalogContent, SpanishAndEnglishHoldTheSameKeys) {
    for (auto [from, to] : {std::pair{Lang::Es, Lang::En}, std::pair{Lang::En, Lang::Es}})
        for (const auto& [key, text] : catalog(from))
            EXPECT_TRUE(catalog(to).contains(key)) << key << " is in " << lang_code(from) << " but not in "
                                                    << lang_code(to);
}

// What the service and the command line say in Spanish holds no English
// word: each key family they emit, against the words an English fragment
// (a C library error, a toolkit's message) is made of. Names in backticks
// and quotes, and placeholders, are not words of the text.
TEST(CatalogContent, SpanishServiceAndCommandLineTextsHoldNoEnglish) {
    for (const std::string prefix :
         {"svc.", "ipc.", "cli.", "conn.", "client.", "os.", "action.", "cfg.", "toml.", "rk.", "quar.", "engine.", "fw.",
          "fwrule.", "nft.", "ebpf.", "cfgcheck.", "val.", "count.", "dur.", "warn.", "migr.", "updates.", "threats.",
          "profile.", "json.", "date."}) {
        for (const auto& [key, text] : catalog(Lang::Es)) {
            if (!key.starts_with(prefix)) continue;
            for (const std::string& word : vorlandmere::testing::english_words(text))
                ADD_FAILURE() << key << ": " << text << " holds " << word;
        }
    }
}

// English quotes with "", never with the Spanish guillemets.
TEST(CatalogContent, EnglishTextsUseEnglishQuotes) {
    for (const auto& [key, text] : catalog(Lang::En))
        EXPECT_TRUE(text.find("\u00ab") == std::string::npos && text.find("\u00bb") == std::string::npos) << key << ": " << text;
}

TEST(CatalogContent, QuotedTextsAreExact) {
    for (const Quote& q : quotes()) {
        auto it = catalog(q.lang).find(q.key);
        if (it == catalog(q.lang).end()) {
            ADD_FAILURE() << lang_code(q.lang) << " " << q.key << " missing";
            continue;
        }
        EXPECT_EQ(it->second, q.text) << lang_code(q.lang) << " " << q.key;
    }
}

TEST(CatalogContent, LookupsThroughTheRuntime) {
    // A few texts end to end: arguments, plural forms and the English catalog.
    EXPECT_EQ(tr_plural(Lang::Es, "count.files", 1), "1 archivo");
    EXPECT_EQ(tr_plural(Lang::En, "count.files", 3), "3 files");
    EXPECT_EQ(tr_args(Lang::En, "cli.scan.totals", {{"threats", "1"}, {"blocked", "0"}, {"errors", "2"}}),
              "threats: 1   blocked by real-time: 0   errors: 2");
    EXPECT_EQ(tr_args(Lang::Es, "gui.state.unreviewed_rootkits",
                      {{"findings", tr_plural(Lang::Es, "count.findings", 2)}}),
              "2 hallazgos de rootkit sin revisar");
    EXPECT_EQ(tr_args(Lang::Es, "action.result.quarantine_failed", {{"reason", "sin espacio"}}),
              "NO se pudo poner en cuarentena: sin espacio");
}

}  // namespace
}  // namespace vorlandmere::i18n
