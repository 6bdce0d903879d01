// Message catalog: every text the suite shows or logs is looked up here by
// key, with named arguments and plural forms, in one language per process.
//
// Sixteen catalogs are compiled into every program. Lookup never fails: a
// key missing from the requested language falls back to Spanish, then to the
// key itself. The process language is chosen once, from the environment, at
// the first message (`current_lang`), and never changes afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlandmere::i18n {

// The catalog languages, in the order of the built-in catalog table.
enum class Lang : uint8_t { Es = 0, Ja, En, De, Fr, It, Pt, Ar, He, Ru, Zh, Ko, Nl, Hi, Tr, Eo };
inline constexpr std::size_t kLangCount = 16;

// Two-letter code of a language ("es", "ja", ...).
std::string_view lang_code(Lang lang);
// Every language in table order.
const std::array<Lang, kLangCount>& all_langs();

// Named arguments, applied in order.
using Args = std::vector<std::pair<std::string, std::string>>;

// Plural categories; the value is the category index.
enum class PluralCategory : uint8_t { Zero = 0, One, Two, Few, Many, Other };
std::string_view plural_suffix(PluralCategory c);  // "zero", "one", ... "other"
PluralCategory plural_category(Lang lang, int64_t n);
// The categories a language's catalog carries for every plural base.
const std::vector<PluralCategory>& plural_forms(Lang lang);

// Language of a locale-like value: the part before the first '_' or '-',
// ASCII-lower-cased, must be one of the 16 codes ("de_DE.UTF-8" -> De,
// "pt-BR" -> Pt, "en.UTF-8" -> none).
std::optional<Lang> parse_language_code(std::string_view value);
// First of VORLANDMERE_ANV_LANG, LC_ALL, LC_MESSAGES, LANG that names a
// language (unset or non-UTF-8 values are skipped); Spanish otherwise.
Lang detect_language();
// The process language: detected at the first call, fixed afterwards.
Lang current_lang();

// One catalog text parsed into key -> text.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using CatalogMap = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// Parses one catalog in the catalog text format: LF-separated lines (a CR
// before the LF is dropped), each trimmed; empty lines, lines starting with
// '#' and lines without '=' are skipped; otherwise key and text are split at
// the first '=' and trimmed; a later key replaces an earlier one.
CatalogMap parse_catalog(std::string_view text);

// Replaces "{name}" by value for each argument in order, left to right,
// without overlap; later arguments also replace placeholders brought in by
// earlier values.
std::string apply_args(std::string text, const Args& args);

// Sixteen catalog texts with their maps, each built once on first use. The
// process uses the built-in set; tests build their own from fixture texts.
class CatalogSet {
public:
    // The texts must outlive the set.
    explicit CatalogSet(const std::array<std::string_view, kLangCount>& texts);
    CatalogSet(const CatalogSet&) = delete;
    CatalogSet& operator=(const CatalogSet&) = delete;

    const CatalogMap& map(Lang lang) const;
    std::string_view text(Lang lang) const { return texts_[static_cast<std::size_t>(lang)]; }

    std::string tr(Lang lang, std::string_view key) const;
    std::string tr_args(Lang lang, std::string_view key, const Args& args) const;
    std::string tr_plural(Lang lang, std::string_view key, int64_t n, const Args& args = {}) const;

private:
    std::array<std::string_view, kLangCount> texts_;
    mutable std::array<std::once_flag, kLangCount> once_;
    mutable std::array<CatalogMap, kLangCount> maps_;
};

// The catalogs compiled into the program.
const CatalogSet& builtin_catalogs();
// The raw built-in catalog text of a language.
std::string_view builtin_catalog_text(Lang lang);

std::string tr(Lang lang, std::string_view key);
std::string tr_args(Lang lang, std::string_view key, const Args& args);
std::string tr_plural(Lang lang, std::string_view key, int64_t n, const Args& args = {});
// Names a reader knows, as code: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string tr_names(Lang lang, const std::vector<std::string_view>& names);

// The same in the process language.
inline std::string t(std::string_view key) { return tr(current_lang(), key); }
inline std::string t(std::string_view key, const Args& args) { return tr_args(current_lang(), key, args); }
inline std::string t_plural(std::string_view key, int64_t n, const Args& args = {}) {
    return tr_plural(current_lang(), key, n, args);
}

// A number with `decimals` digits after the language's decimal separator
// (its catalog's `num.decimal_point`): 9.4 is "9,4" in Spanish, "9.4" in
// English. Rounded to nearest on the number's exact binary value, ties to
// even, whatever the C locale says; a value that rounds to zero has no minus
// sign. For texts people read only: JSON, logs and files other programs
// read write numbers with ".".
std::string format_decimal(Lang lang, double value, int decimals);
inline std::string format_decimal(double value, int decimals) {
    return format_decimal(current_lang(), value, decimals);
}

// An operating-system error in `lang`: the catalog's wording of the common
// errno values, the number otherwise ("Permiso denegado (error del sistema
// 13)", "error del sistema 1234").
std::string os_error_text(Lang lang, int code);
inline std::string os_error_text(int code) { return os_error_text(current_lang(), code); }
// `text` with every system error worded as the C library words it and
// followed by its number ("Permission denied (os error 13)", the form that
// logs and stored records keep) worded as `os_error_text` does.
std::string localize_os_errors(Lang lang, std::string_view text);
inline std::string localize_os_errors(std::string_view text) { return localize_os_errors(current_lang(), text); }

}  // namespace vorlandmere::i18n
