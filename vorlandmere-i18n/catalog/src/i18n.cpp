/*
 * Finds texts by key in per-language catalogs, fills in their placeholders, chooses plural forms
 * and words numbers and system errors for a language. A lookup tries the requested language, then
 * Spanish, and at last returns the key itself, so a gap in a catalog shows up as text instead of
 * failing. The free functions go through builtin_catalogs(), one shared CatalogSet that parses
 * each language on its first lookup. current_lang separately keeps the language detected from the
 * environment, which callers pass in explicitly.
 */
#include "vorlandmere/i18n/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::i18n {

namespace {

// The position is the numeric value of the Lang, used in both directions by lang_code and
// parse_language_code, so this list and the enumeration must keep the same order.
constexpr std::array<std::string_view, kLangCount> kCodes = {"es", "ja", "en", "de", "fr", "it", "pt", "ar",
                                                             "he", "ru", "zh", "ko", "nl", "hi", "tr", "eo"};

// Lies outside the language range, which is how current_lang recognises that nothing has been
// detected yet.
constexpr uint8_t kNotChosen = 255;
std::atomic<uint8_t> g_current{kNotChosen};

// Replaces every occurrence of `from` by `to`, scanning left to right without
// overlap; replaced text is not scanned again within this pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern would match at the same position for ever, and the loop below would not
    // end.
    if (from.empty()) return;
    std::size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (pos != std::string::npos) {
        out.append(text, start, pos - start);
        out.append(to);
        start = pos + from.size();
        // The search continues in the untouched source, not in `out`, so a replacement that
        // contains the pattern cannot make it loop.
        pos = text.find(from, start);
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string_view lang_code(Lang lang) { return kCodes[static_cast<std::size_t>(lang) % kLangCount]; }

const std::array<Lang, kLangCount>& all_langs() {
    static const std::array<Lang, kLangCount> langs = [] {
        std::array<Lang, kLangCount> a{};
        for (std::size_t i = 0; i < kLangCount; ++i) a[i] = static_cast<Lang>(i);
        return a;
    }();
    return langs;
}

// Indexed by the category's numeric value; these names are also the last part of plural keys in
// the catalogs.
std::string_view plural_suffix(PluralCategory c) {
    static constexpr std::array<std::string_view, 6> names = {"zero", "one", "two", "few", "many", "other"};
    return names[static_cast<std::size_t>(c) % names.size()];
}

// The sign plays no part: -1 takes the same form as 1.
PluralCategory plural_category(Lang lang, int64_t n) {
    // Magnitude as unsigned, so the most negative value gives 2^63.
    const uint64_t a = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const uint64_t a10 = a % 10, a100 = a % 100;
    using P = PluralCategory;
    switch (lang) {
        case Lang::Es:
        case Lang::En:
        case Lang::De:
        case Lang::Nl:
        case Lang::Tr:
        case Lang::Eo:
            return a == 1 ? P::One : P::Other;
        case Lang::Ja:
        case Lang::Zh:
        case Lang::Ko:
            return P::Other;
        case Lang::Fr:
        case Lang::Pt:
            if (a < 2) return P::One;
            // Zero and one have already returned, so 1000000 gives Many and 1500000 gives Other.
            return a % 1000000 == 0 ? P::Many : P::Other;
        case Lang::It:
            if (a == 1) return P::One;
            // Zero has to be excluded by hand, as 0 % 1000000 is also 0.
            return a != 0 && a % 1000000 == 0 ? P::Many : P::Other;
        case Lang::Ar:
            if (a == 0) return P::Zero;
            if (a == 1) return P::One;
            if (a == 2) return P::Two;
            // The last two digits decide from here on: 103 is Few, 111 is Many, while 100 and 102
            // reach Other.
            if (a100 >= 3 && a100 <= 10) return P::Few;
            if (a100 >= 11) return P::Many;
            return P::Other;
        case Lang::He:
            if (a == 1) return P::One;
            return a == 2 ? P::Two : P::Other;
        case Lang::Ru:
            // The teens are exceptions: 21 is One but 11 is Many, 22 is Few but 12 is Many.
            if (a10 == 1 && a100 != 11) return P::One;
            if (a10 >= 2 && a10 <= 4 && (a100 < 12 || a100 > 14)) return P::Few;
            return P::Many;
        case Lang::Hi:
            return a < 2 ? P::One : P::Other;
    }
    return P::Other;
}

// The forms check_catalogs demands of a language. The vectors are static, so the returned
// reference stays valid.
const std::vector<PluralCategory>& plural_forms(Lang lang) {
    using P = PluralCategory;
    static const std::vector<P> one_other = {P::One, P::Other};
    static const std::vector<P> other = {P::Other};
    static const std::vector<P> one_many_other = {P::One, P::Many, P::Other};
    static const std::vector<P> one_two_other = {P::One, P::Two, P::Other};
    // No Other here: for whole numbers the Russian rule ends in Many.
    static const std::vector<P> one_few_many = {P::One, P::Few, P::Many};
    static const std::vector<P> all = {P::Zero, P::One, P::Two, P::Few, P::Many, P::Other};
    switch (lang) {
        case Lang::Ja:
        case Lang::Zh:
        case Lang::Ko:
            return other;
        case Lang::Fr:
        case Lang::Pt:
            return one_many_other;
        case Lang::He:
            return one_two_other;
        case Lang::Ru:
            return one_few_many;
        case Lang::Ar:
            return all;
        default:
            return one_other;
    }
}

// Only the part before '_' or '-' counts, in either case: "pt-BR" and "PT_br" both give Pt. "C"
// and "POSIX" fail the length test.
std::optional<Lang> parse_language_code(std::string_view value) {
    std::string_view prefix = value.substr(0, value.find_first_of("_-"));
    if (prefix.size() != 2) return std::nullopt;
    std::string lower(prefix);
    utf8::ascii_lower_in_place(lower);
    for (std::size_t i = 0; i < kLangCount; ++i)
        if (kCodes[i] == lower) return static_cast<Lang>(i);
    return std::nullopt;
}

Lang detect_language() {
    // The first variable that names a supported language wins. One that is unset or not recognised
    // is passed over, so LC_ALL=C with LANG=de_DE.UTF-8 gives German.
    for (const char* name : {"VORLANDMERE_ANV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || !utf8::is_valid(v)) continue;
        if (auto lang = parse_language_code(v)) return *lang;
    }
    return Lang::Es;
}

Lang current_lang() {
    // Relaxed order is enough, since no other data is published through this byte.
    uint8_t v = g_current.load(std::memory_order_relaxed);
    if (v >= kLangCount) {
        // Racing first messages each detect and store the same value.
        v = static_cast<uint8_t>(detect_language());
        g_current.store(v, std::memory_order_relaxed);
    }
    return static_cast<Lang>(v);
}

// Skips lines it cannot use without a word; check_catalogs is what reports them. The map owns
// copies of keys and values, and a repeated key keeps its last value.
CatalogMap parse_catalog(std::string_view text) {
    CatalogMap map;
    for (std::string_view line : Lines(text)) {
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = utf8::trim(line.substr(0, eq));
        std::string_view value = utf8::trim(line.substr(eq + 1));
        map.insert_or_assign(std::string(key), std::string(value));
    }
    return map;
}

// Makes one pass over the text per argument. A placeholder without an argument stays visible as
// "{name}", and an argument without a placeholder changes nothing.
std::string apply_args(std::string text, const Args& args) {
    for (const auto& [name, value] : args) {
        std::string placeholder;
        placeholder.reserve(name.size() + 2);
        placeholder.append("{").append(name).append("}");
        replace_all(text, placeholder, value);
    }
    return text;
}

CatalogSet::CatalogSet(const std::array<std::string_view, kLangCount>& texts) : texts_(texts) {}

const CatalogMap& CatalogSet::map(Lang lang) const {
    const auto i = static_cast<std::size_t>(lang) % kLangCount;
    // Threads that ask for the same language at once wait for a single parse. Afterwards the map
    // is not changed again, so it can be read without a lock.
    std::call_once(once_[i], [&] { maps_[i] = parse_catalog(texts_[i]); });
    return maps_[i];
}

// A key that is present with an empty value returns the empty text; only an absent key falls back.
std::string CatalogSet::tr(Lang lang, std::string_view key) const {
    const CatalogMap& m = map(lang);
    if (auto it = m.find(key); it != m.end()) return it->second;
    if (lang != Lang::Es) {
        const CatalogMap& es = map(Lang::Es);
        if (auto it = es.find(key); it != es.end()) return it->second;
    }
    return std::string(key);
}

std::string CatalogSet::tr_args(Lang lang, std::string_view key, const Args& args) const {
    return apply_args(tr(lang, key), args);
}

std::string CatalogSet::tr_plural(Lang lang, std::string_view key, int64_t n, const Args& args) const {
    // Only the requested language decides which form key exists; the text
    // of the chosen key then falls back to Spanish as usual.
    const CatalogMap& m = map(lang);
    const std::string base(key);
    // For "count.files" and 3, English asks for "count.files.other" and Russian for
    // "count.files.few".
    std::string chosen = base + "." + std::string(plural_suffix(plural_category(lang, n)));
    if (!m.contains(chosen)) {
        // When the exact form is absent, "other" is tried, then the bare key. If the catalog has
        // neither, "other" is chosen all the same, because Spanish has that form whereas it lacks,
        // say, "few"; tr then finds it there.
        std::string other = base + ".other";
        if (m.contains(other))
            chosen = std::move(other);
        else if (m.contains(base))
            chosen = base;
        else
            chosen = std::move(other);
    }
    std::string text = tr_args(lang, chosen, args);
    // Runs after the arguments, so an argument named "n" takes precedence over the plain number.
    replace_all(text, "{n}", std::to_string(n));
    return text;
}

// Built on the first call, which the language makes thread-safe. Only the text views are gathered
// here; parsing waits for map().
const CatalogSet& builtin_catalogs() {
    static const CatalogSet set([] {
        std::array<std::string_view, kLangCount> texts;
        for (std::size_t i = 0; i < kLangCount; ++i) texts[i] = builtin_catalog_text(static_cast<Lang>(i));
        return texts;
    }());
    return set;
}

std::string tr(Lang lang, std::string_view key) { return builtin_catalogs().tr(lang, key); }
// A single name needs no catalog text and is just put in backticks. Two names are passed bare as
// {a} and {b}; for any other count the names are quoted and joined with commas into {list}.
std::string tr_names(Lang lang, const std::vector<std::string_view>& names) {
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return tr_args(lang, "cfg.read.either", {{"a", std::string(names[0])}, {"b", std::string(names[1])}});
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return tr_args(lang, "cfg.read.one_of", {{"list", list}});
}

std::string tr_args(Lang lang, std::string_view key, const Args& args) {
    return builtin_catalogs().tr_args(lang, key, args);
}
std::string tr_plural(Lang lang, std::string_view key, int64_t n, const Args& args) {
    return builtin_catalogs().tr_plural(lang, key, n, args);
}

std::string format_decimal(Lang lang, double value, int decimals) {
    // The upper limit also bounds the buffer: the largest double has 309 digits before the point,
    // so with sign, point and 17 decimals it takes 328 characters, below the 400 available.
    decimals = std::clamp(decimals, 0, 17);
    // to_chars, unlike printf, ignores LC_NUMERIC (the window's toolkit sets
    // the C locale from the environment), so the separator is always ".".
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc{}) return "?";
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    // Drops the sign of a value that rounds to zero: -0.04 with one decimal prints as "-0.0" and
    // becomes "0.0", while "-0.5" keeps its sign.
    if (digits.starts_with('-') && digits.find_first_not_of("-0.") == std::string_view::npos) digits.remove_prefix(1);
    const std::size_t point = digits.find('.');
    // No point appears with zero decimals, nor for infinities and NaN, which are returned as
    // to_chars writes them.
    if (point == std::string_view::npos) return std::string(digits);
    std::string out(digits.substr(0, point));
    out += tr(lang, "num.decimal_point");
    out.append(digits.substr(point + 1));
    return out;
}

std::string os_error_text(Lang lang, int code) {
    const std::string key = "os.errno." + std::to_string(code);
    // Every catalog words the same values as the Spanish base, which the
    // lookup falls back to.
    const CatalogMap& base = builtin_catalogs().map(Lang::Es);
    // The key must be tested first, because tr would answer an unknown code with the key itself.
    if (base.find(key) == base.end()) return tr_args(lang, "os.error_other", {{"n", std::to_string(code)}});
    return tr_args(lang, "os.error", {{"text", tr(lang, key)}, {"n", std::to_string(code)}});
}

// Rewrites each "message (os error N)" whose message is exactly the C library's text for N. In
// "open: No such file or directory (os error 2)" the "open: " stays and the rest becomes
// os_error_text for 2. Other text is copied unchanged.
std::string localize_os_errors(Lang lang, std::string_view text) {
    static constexpr std::string_view kMark = " (os error ";
    std::string out;
    // End of the input already handled; everything before it is in `out`.
    std::size_t done = 0;
    for (std::size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
        std::size_t end = at + kMark.size();
        // Reading digits stops once the code reaches 100000, so it cannot exceed 999999 or
        // overflow. A longer number leaves a digit where ')' is expected and is left alone.
        int code = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && code < 100000) code = code * 10 + (text[end++] - '0');
        if (end == at + kMark.size() || end >= text.size() || text[end] != ')') continue;
        char buf[256];
        // GNU strerror_r returns the message pointer.
        const std::string_view c_text = strerror_r(code, buf, sizeof buf);
        // The first test keeps the subtraction from going below zero and the message from reaching
        // back into text already replaced.
        if (at < done + c_text.size() || text.substr(at - c_text.size(), c_text.size()) != c_text) continue;
        out.append(text.substr(done, at - c_text.size() - done));
        out += os_error_text(lang, code);
        done = end + 1;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace vorlandmere::i18n
