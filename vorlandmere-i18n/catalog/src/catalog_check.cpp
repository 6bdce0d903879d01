/*
 * Checks catalog texts in two stages: scan turns one text into a list of entries and notes
 * line-level problems, then the public functions compare those entries with the Spanish ones.
 * check_catalogs keeps the problems of both stages, while missing_keys throws the scan problems
 * away and looks only for absent keys. Plural keys are handled through split_form, which separates
 * the base from its form so that languages with different sets of forms can be compared. Nothing
 * is kept between calls.
 */
#include "vorlandmere/i18n/catalog_check.hpp"

#include <map>
#include <set>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::i18n {

namespace {

// One "key = value" line after trimming, with its 1-based line number. Malformed and repeated keys
// become entries too, so they also take part in the comparison with Spanish.
struct Entry {
    std::string key;
    std::string text;
    std::size_t line;
};

// Accepts lower-case ASCII letters, digits, '_', '-' and dots between non-empty parts. The
// character loop alone would pass "a..b", ".a" and "a.", hence the separate tests on dots.
bool valid_key(std::string_view key) {
    if (key.empty() || key.front() == '.' || key.back() == '.') return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return key.find("..") == std::string_view::npos;
}

// Placeholder names of a text; false when a brace is not part of "{name}".
bool placeholders(std::string_view text, std::set<std::string>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find_first_of("{}", pos);
        if (open == std::string_view::npos) break;
        if (text[open] == '}') return false;
        // Searching for either brace catches nesting: in "{a{b}" the next brace is another '{', so
        // the text is refused. "{}" fails because close is open + 1. Names found before the bad
        // brace stay in `out`.
        std::size_t close = text.find_first_of("{}", open + 1);
        if (close == std::string_view::npos || text[close] == '{' || close == open + 1) return false;
        out.insert(std::string(text.substr(open + 1, close - open - 1)));
        pos = close + 1;
    }
    return true;
}

// Walks the lines exactly as parse_catalog does, keeping line numbers and
// reporting what the parser would skip or overwrite silently.
std::vector<Entry> scan(Lang lang, std::string_view text, std::vector<CatalogProblem>& problems) {
    std::vector<Entry> entries;
    std::map<std::string, std::size_t, std::less<>> seen;
    std::size_t line_no = 0;
    for (std::string_view line : Lines(text)) {
        // Counted before the skips below, so blank and comment lines still advance the number and
        // reports match the position in the text.
        ++line_no;
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Such a line yields no entry, so missing_keys treats its key as absent.
        if (!utf8::is_valid(line)) {
            problems.push_back({lang, line_no, "", "line is not valid UTF-8"});
            continue;
        }
        // The first '=' splits the line, so a value may itself contain '='.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            problems.push_back({lang, line_no, "", "line has no '=' and is not a comment"});
            continue;
        }
        std::string key(utf8::trim(line.substr(0, eq)));
        std::string value(utf8::trim(line.substr(eq + 1)));
        // Only reported, not skipped: the line still yields an entry, and one line can collect
        // several problems.
        if (!valid_key(key)) problems.push_back({lang, line_no, key, "malformed key"});
        std::set<std::string> names;
        if (!placeholders(value, names)) problems.push_back({lang, line_no, key, "brace outside a placeholder"});
        if (auto it = seen.find(key); it != seen.end())
            problems.push_back({lang, line_no, key, "repeated key (first on line " + std::to_string(it->second) + ")"});
        seen[key] = line_no;
        // The moves come last because the checks and `seen` above still read the key.
        entries.push_back({std::move(key), std::move(value), line_no});
    }
    return entries;
}

// The inverse of plural_suffix. The loop relies on the categories being numbered from 0 without
// gaps and on Other being the last of them.
std::optional<PluralCategory> category_of(std::string_view suffix) {
    for (int i = 0; i <= static_cast<int>(PluralCategory::Other); ++i) {
        auto c = static_cast<PluralCategory>(i);
        if (plural_suffix(c) == suffix) return c;
    }
    return std::nullopt;
}

// Splits "base.form" when form is a category name.
std::optional<std::pair<std::string, PluralCategory>> split_form(std::string_view key) {
    // The last dot counts, since keys have dots of their own: "count.files.one" gives
    // "count.files" and One, while "app.name" gives nothing because "name" is no category.
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto c = category_of(key.substr(dot + 1));
    if (!c) return std::nullopt;
    return std::make_pair(std::string(key.substr(0, dot)), *c);
}

}  // namespace

// All texts are scanned before any comparison, so the line problems of all languages come first,
// followed by the comparison problems language by language. Spanish goes through the comparison
// too, which checks its own plural forms.
std::vector<CatalogProblem> check_catalogs(const std::array<std::string_view, kLangCount>& texts) {
    std::vector<CatalogProblem> problems;
    std::array<std::vector<Entry>, kLangCount> entries;
    for (Lang l : all_langs()) entries[static_cast<std::size_t>(l)] = scan(l, texts[static_cast<std::size_t>(l)], problems);

    // Spanish keys; a plural base is a key whose Spanish forms (one, other) exist.
    std::map<std::string, std::string, std::less<>> es;
    // Index 0 is Spanish. With a repeated key the last text wins, the same result parse_catalog
    // gives.
    for (const Entry& e : entries[0]) es[e.key] = e.text;
    // Either form is enough to make a base, so a lone "f.one" still marks f as plural and its
    // missing "other" gets reported. A Spanish "f.few" alone would leave it a plain key.
    std::set<std::string, std::less<>> bases;
    for (const auto& [key, text] : es)
        if (auto f = split_form(key); f && (f->second == PluralCategory::One || f->second == PluralCategory::Other))
            bases.insert(f->first);

    for (Lang l : all_langs()) {
        const auto& forms = plural_forms(l);
        std::map<std::string, std::set<PluralCategory>, std::less<>> held;  // base -> forms present
        for (const Entry& e : entries[static_cast<std::size_t>(l)]) {
            std::set<std::string> mine, spanish;
            // The result can be ignored here: scan has already reported the stray brace.
            placeholders(e.text, mine);
            auto f = split_form(e.key);
            if (f && bases.contains(f->first)) {
                // Recorded even when the language does not use the form. A Japanese catalog with
                // only "f.one" is therefore told both that "one" is not used and that "other" is
                // missing.
                held[f->first].insert(f->second);
                bool used = false;
                for (auto c : forms) used |= c == f->second;
                if (!used)
                    problems.push_back({l, e.line, e.key, "plural form not used by this language"});
                auto other = es.find(f->first + ".other");
                if (other == es.end()) continue;  // the missing form is reported below
                placeholders(other->second, spanish);
            } else {
                auto it = es.find(e.key);
                if (it == es.end()) {
                    problems.push_back({l, e.line, e.key, "key missing from the Spanish catalog"});
                    continue;
                }
                placeholders(it->second, spanish);
            }
            // The test runs one way: a translation may leave out a Spanish placeholder but may not
            // bring in a name of its own.
            for (const auto& name : mine)
                if (!spanish.contains(name))
                    problems.push_back({l, e.line, e.key, "placeholder {" + name + "} not in the Spanish text"});
        }
        // Only bases with at least one form in this catalog are in `held`, so a base that is
        // absent altogether produces nothing here; missing_keys reports it.
        for (const auto& [base, present] : held)
            for (auto c : forms)
                if (!present.contains(c))
                    problems.push_back(
                        {l, 0, base, "plural form " + std::string(plural_suffix(c)) + " missing"});
    }
    return problems;
}

std::vector<CatalogProblem> missing_keys(std::string_view spanish, Lang lang, std::string_view text) {
    std::vector<CatalogProblem> ignored, problems;
    std::set<std::string, std::less<>> have;
    for (Entry& e : scan(lang, text, ignored)) have.insert(std::move(e.key));
    // Any category counts, even one Spanish lacks: a Russian "f.few" is enough to hold base f,
    // whose Spanish keys are "f.one" and "f.other".
    std::set<std::string, std::less<>> held_bases;  // plural bases with at least one form here
    for (const auto& key : have)
        if (auto f = split_form(key)) held_bases.insert(f->first);

    // "f.one" and "f.other" both lead to base f; the insert succeeds only the first time, which
    // keeps it to one report. Walking the scanned entries rather than a sorted map preserves
    // Spanish catalog order.
    std::set<std::string, std::less<>> reported;
    for (const Entry& e : scan(Lang::Es, spanish, ignored)) {
        auto f = split_form(e.key);
        bool plural = f && (f->second == PluralCategory::One || f->second == PluralCategory::Other);
        if (plural) {
            if (!held_bases.contains(f->first) && reported.insert(f->first).second)
                problems.push_back({lang, 0, f->first, "plural text missing"});
        } else if (!have.contains(e.key)) {
            problems.push_back({lang, 0, e.key, "key missing"});
        }
    }
    return problems;
}

std::string to_string(const CatalogProblem& p) {
    std::string out(lang_code(p.lang));
    out += ":" + std::to_string(p.line) + ": ";
    if (!p.key.empty()) out += p.key + ": ";
    out += p.message;
    return out;
}

}  // namespace vorlandmere::i18n
