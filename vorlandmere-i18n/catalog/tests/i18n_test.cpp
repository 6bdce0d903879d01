// Catalog lookup: plural rules, fallbacks, arguments, catalog lines and the
// choice of language from the environment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::i18n {
namespace {

using P = PluralCategory;

// One row of the plural table. The count is signed, so negative counts and the lowest 64-bit value
// can be listed beside ordinary ones.
struct PluralCase {
    Lang lang;
    int64_t n;
    P want;
};

TEST(PluralCategory, RulesOfEveryLanguage) {
    // The magnitude of this value, 2^63, does not fit in int64_t, so a rule that simply negated n
    // would overflow. The rows using it hold each rule to the real digits.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Rules look at the magnitude: Russian -21 counts as 21, whose last digit is 1 and last two
    // are not 11, hence One. Arabic 103 is Few because 103 % 100 = 3, yet 102 is Other, since Two
    // belongs to exactly 2 and not to a remainder of 2.
    const PluralCase cases[] = {
        // one for exactly 1 (and -1), other otherwise
        {Lang::Es, 1, P::One}, {Lang::Es, 0, P::Other}, {Lang::Es, 2, P::Other}, {Lang::Es, -1, P::One},
        {Lang::En, 1, P::One}, {Lang::En, 0, P::Other}, {Lang::En, 2, P::Other}, {Lang::En, 11, P::Other},
        {Lang::De, 1, P::One}, {Lang::De, 21, P::Other}, {Lang::Nl, 1, P::One}, {Lang::Nl, 5, P::Other},
        {Lang::Tr, 1, P::One}, {Lang::Tr, 0, P::Other}, {Lang::Eo, 1, P::One}, {Lang::Eo, 101, P::Other},
        {Lang::En, kMin, P::Other},
        // always other
        {Lang::Ja, 0, P::Other}, {Lang::Ja, 1, P::Other}, {Lang::Zh, 1, P::Other}, {Lang::Ko, 2, P::Other},
        // 0 and 1 one, millions many
        {Lang::Fr, 0, P::One}, {Lang::Fr, 1, P::One}, {Lang::Fr, -1, P::One}, {Lang::Fr, 2, P::Other},
        {Lang::Fr, 1000000, P::Many}, {Lang::Fr, 2000000, P::Many}, {Lang::Fr, 1000001, P::Other},
        {Lang::Pt, 0, P::One}, {Lang::Pt, 1000000, P::Many}, {Lang::Pt, 17, P::Other},
        // Italian: 0 is other, millions many
        {Lang::It, 1, P::One}, {Lang::It, 0, P::Other}, {Lang::It, 2, P::Other}, {Lang::It, 1000000, P::Many},
        {Lang::It, -3000000, P::Many},
        // Arabic
        {Lang::Ar, 0, P::Zero}, {Lang::Ar, 1, P::One}, {Lang::Ar, 2, P::Two}, {Lang::Ar, 3, P::Few},
        {Lang::Ar, 10, P::Few}, {Lang::Ar, 103, P::Few}, {Lang::Ar, 11, P::Many}, {Lang::Ar, 99, P::Many},
        {Lang::Ar, 100, P::Other}, {Lang::Ar, 101, P::Other}, {Lang::Ar, 102, P::Other}, {Lang::Ar, -2, P::Two},
        // Hebrew
        {Lang::He, 1, P::One}, {Lang::He, 2, P::Two}, {Lang::He, 0, P::Other}, {Lang::He, 3, P::Other},
        {Lang::He, 22, P::Other},
        // Russian never asks for other
        {Lang::Ru, 1, P::One}, {Lang::Ru, 21, P::One}, {Lang::Ru, 101, P::One}, {Lang::Ru, 2, P::Few},
        {Lang::Ru, 3, P::Few}, {Lang::Ru, 4, P::Few}, {Lang::Ru, 22, P::Few}, {Lang::Ru, 0, P::Many},
        {Lang::Ru, 5, P::Many}, {Lang::Ru, 11, P::Many}, {Lang::Ru, 12, P::Many}, {Lang::Ru, 14, P::Many},
        {Lang::Ru, 25, P::Many}, {Lang::Ru, 111, P::Many}, {Lang::Ru, -21, P::One},
        // 2^63 = ...808: a10 = 8, a100 = 8
        {Lang::Ru, kMin, P::Many}, {Lang::Ar, kMin, P::Few},
        // Hindi: 0 and 1 one
        {Lang::Hi, 0, P::One}, {Lang::Hi, 1, P::One}, {Lang::Hi, 2, P::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plural_category(c.lang, c.n), c.want) << lang_code(c.lang) << " n=" << c.n;
}

// Ties plural_category to plural_forms: a category the rule can return should be among the forms
// listed for that language, or a lookup would ask for a key no translator was told to write.
TEST(PluralCategory, RuleNeverAsksForAFormTheLanguageLacks) {
    // Values where rules change their answer: the teens and 21/22 for Russian, 99 to 103 for the
    // Arabic wrap at a hundred, a million for Many, and both ends of the 64-bit range.
    const int64_t samples[] = {0, 1, 2, 3, 4, 5, 10, 11, 12, 14, 21, 22, 99, 100, 101, 102, 103, 111,
                               1000000, -1, -2, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()};
    for (Lang l : all_langs()) {
        const auto& forms = plural_forms(l);
        for (int64_t n : samples) {
            P c = plural_category(l, n);
            // Worked out before the exception below, which skips only Italian Many. French and
            // Portuguese also return Many for 1000000 but get no exception, so their forms must
            // list it.
            bool carried = std::find(forms.begin(), forms.end(), c) != forms.end();
            // Italian asks for "many", which its catalog does not carry: the
            // lookup falls back to ".other".
            if (l == Lang::It && c == P::Many) continue;
            EXPECT_TRUE(carried) << lang_code(l) << " n=" << n;
        }
    }
}

// A code is two letters in either case, followed by the end, '_' or '-'. A dot right after the
// letters rejects the value, so "en.UTF-8" gives nothing while "de_DE.UTF-8" gives German.
TEST(LanguageCode, Parsing) {
    // nullopt stands for a value that names no known language. It is kept apart from Spanish so
    // that detect_language can go on to the next variable instead of settling for the default.
    const std::pair<const char*, std::optional<Lang>> cases[] = {
        {"de_DE.UTF-8", Lang::De}, {"pt-BR", Lang::Pt}, {"EN", Lang::En}, {"es", Lang::Es},
        {"Ja_JP", Lang::Ja}, {"eo", Lang::Eo}, {"zh_CN.GB2312", Lang::Zh},
        {"en.UTF-8", std::nullopt}, {"C", std::nullopt}, {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
        {"", std::nullopt}, {"_es", std::nullopt}, {"-es", std::nullopt}, {"eng", std::nullopt},
        {"xx_XX", std::nullopt}, {"e", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parse_language_code(value), want) << value;
}

// Sets the four language variables for one case and restores them after.
class LangEnv {
public:
    // Clears the variables as well as saving them, so a case that leaves one out sees it unset,
    // whatever the machine running the tests has in its own environment.
    LangEnv() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            // The value is copied into a string because the pointer from getenv may stop being
            // valid once the environment is changed, which happens on the next line.
            saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
    }
    // Puts back the difference between unset and empty: nullopt removes the variable, while a
    // saved empty string is set again as empty.
    ~LangEnv() {
        // Entry i of saved_ belongs to kNames[i] because the constructor filled it in that order.
        // The bound must follow the size of kNames.
        for (std::size_t i = 0; i < 4; ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // Listed from highest to lowest priority. DetectLanguage pairs its columns with these names by
    // index, so a reordering here must be matched there.
    static constexpr const char* kNames[4] = {"VORLANDMERE_ANV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::optional<std::string>> saved_;
};

// The first variable that parses as a language wins, and one that does not parse is passed over
// rather than ending the search. With LC_ALL "C" and LANG "de_DE.UTF-8" the answer is German; when
// none parses it is Spanish.
TEST(DetectLanguage, EnvironmentOrder) {
    // In the four string columns nullptr leaves the variable unset, while "" sets it to an empty
    // value. Both must lead on to the next variable.
    struct Case {
        const char* own;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        Lang want;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Lang::Es},
        {nullptr, "C", nullptr, "de_DE.UTF-8", Lang::De},
        {"", nullptr, nullptr, "fr_FR", Lang::Fr},
        {nullptr, nullptr, nullptr, "en.UTF-8", Lang::Es},
        {nullptr, nullptr, nullptr, "pt-BR", Lang::Pt},
        {"ru", "de_DE", "fr_FR", "en_US", Lang::Ru},
        {nullptr, "it_IT", "fr_FR", "en_US", Lang::It},
        {nullptr, nullptr, "nl_NL", "en_US", Lang::Nl},
        {"\xff\xfe", nullptr, nullptr, "ko_KR", Lang::Ko},
        {"C.UTF-8", "POSIX", "C", "xx", Lang::Es},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that its destructor runs after each row; otherwise a variable
        // set by one row would leak into the next.
        LangEnv env;
        // Same order as LangEnv::kNames, since the loop below matches the two arrays by index.
        const char* values[4] = {c.own, c.lc_all, c.lc_messages, c.lang};
        for (std::size_t i = 0; i < 4; ++i)
            if (values[i]) setenv(LangEnv::kNames[i], values[i], 1);
        EXPECT_EQ(detect_language(), c.want) << (c.lang ? c.lang : "-");
    }
}

TEST(ParseCatalog, OddLines) {
    // Each line tries one rule; "k" shows that only the first '=' splits, leaving "a = b" as the
    // value. When editing, note that a hex escape swallows every hex digit after it, so text
    // placed directly after one must not begin with 0-9 or a-f.
    const std::string text =
        "# comment = not a key\n"
        "  k  =  a = b  \n"
        "no equals sign here\n"
        "   # indented comment = x\n"
        "\n"
        "crlf = with cr\r\n"
        "dup = first\n"
        "dup = second\n"
        "\xe2\x80\x83spaced\xe2\x80\x83=\xe2\x80\x83unicode blanks\xe2\x80\x83\n"
        "rtl = \xe2\x80\x8ftext\xe2\x80\x8e\n"
        "last = no final line feed";
    CatalogMap m = parse_catalog(text);
    EXPECT_EQ(m.at("k"), "a = b");
    EXPECT_EQ(m.at("crlf"), "with cr");
    // A repeated key is no error: the later line replaces the earlier one.
    EXPECT_EQ(m.at("dup"), "second");
    EXPECT_EQ(m.at("spaced"), "unicode blanks");
    EXPECT_EQ(m.at("rtl"), "\xe2\x80\x8ftext\xe2\x80\x8e");  // direction marks are not blanks
    EXPECT_EQ(m.at("last"), "no final line feed");
    EXPECT_FALSE(m.contains("no equals sign here"));
    EXPECT_FALSE(m.contains("# comment"));
    EXPECT_FALSE(m.contains("# indented comment"));
    // The six are k, crlf, dup, spaced, rtl and last. The total catches stray entries, such as one
    // with an empty key from a blank line, that the checks by name would miss.
    EXPECT_EQ(m.size(), 6u);
}

// Arguments are applied one after another in list order, each to the text left by the one before.
// That is why the order of the list can change the result.
TEST(ApplyArgs, PlainOrderedReplacement) {
    // "{a}" becomes "{b}" through the first argument, and the second then turns that into "x".
    EXPECT_EQ(apply_args("{a}", {{"a", "{b}"}, {"b", "x"}}), "x");
    EXPECT_EQ(apply_args("{b}{a}", {{"b", "x"}, {"a", "{b}"}}), "x{b}");  // earlier argument already applied
    // A placeholder with no argument stays in the text as written, braces included.
    EXPECT_EQ(apply_args("open {path}", {}), "open {path}");
    EXPECT_EQ(apply_args("open {path}", {{"other", "x"}}), "open {path}");
    EXPECT_EQ(apply_args("{p}{p}{pp}", {{"p", "{p}"}}), "{p}{p}{pp}");  // no rescanning of the value
    // Dollar signs and backslashes in a value are copied literally, not read as a replacement
    // pattern.
    EXPECT_EQ(apply_args("{x}", {{"x", "$1 \\n {"}}), "$1 \\n {");
}

// A fixture set: Spanish and English with a plural base and plain keys, an
// Italian catalog without "many", a Russian one without "other", an empty
// German one, a Japanese one with only "other".
class Fixture : public ::testing::Test {
protected:
    // "only.es" is in no other catalog here, and "bare" has no plural forms; the fallback tests
    // depend on both, so adding either key to English would change what they prove.
    static constexpr std::string_view kEs =
        "files.one = {n} archivo\nfiles.other = {n} archivos\n"
        "only.es = sólo español\nhello = hola {name}\nbare = base {n}\n";
    static constexpr std::string_view kEn = "files.one = {n} file\nfiles.other = {n} files\nhello = hi {name}\n";
    static constexpr std::string_view kIt = "files.one = {n} file it\nfiles.other = {n} files it\n";
    // French carries "many" where Italian does not, so the same count of 1000000 shows both the
    // direct hit and the fall back to ".other".
    static constexpr std::string_view kFr = "files.one = {n} fr one\nfiles.many = {n} fr many\nfiles.other = {n} fr other\n";
    static constexpr std::string_view kRu = "files.one = {n} ru one\nfiles.few = {n} ru few\nfiles.many = {n} ru many\n";
    static constexpr std::string_view kJa = "files.other = {n} ja\nbare = ja bare {n}\n";
    // Built by a lambda called on the spot. Slots are indexed by the enum value, and languages not
    // assigned keep an empty view, which gives German and Arabic the empty catalogs the tests rely
    // on. The test framework makes a new fixture object for each test.
    CatalogSet set{[] {
        std::array<std::string_view, kLangCount> t{};
        t[static_cast<std::size_t>(Lang::Es)] = kEs;
        t[static_cast<std::size_t>(Lang::En)] = kEn;
        t[static_cast<std::size_t>(Lang::It)] = kIt;
        t[static_cast<std::size_t>(Lang::Fr)] = kFr;
        t[static_cast<std::size_t>(Lang::Ru)] = kRu;
        t[static_cast<std::size_t>(Lang::Ja)] = kJa;
        return t;
    }()};
};

// The order is own catalog, Spanish, then the key itself. English is not a step on the way: German
// "hello" gives the Spanish text although English has one too.
TEST_F(Fixture, FallbackToSpanishThenKey) {
    for (Lang l : all_langs()) EXPECT_EQ(set.tr(l, "no.such.key"), "no.such.key") << lang_code(l);
    EXPECT_EQ(set.tr(Lang::En, "only.es"), "sólo español");
    EXPECT_EQ(set.tr(Lang::De, "hello"), "hola {name}");
    EXPECT_EQ(set.tr(Lang::En, "hello"), "hi {name}");
    EXPECT_EQ(set.tr_args(Lang::En, "hello", {{"name", "Ana"}}), "hi Ana");
}

TEST_F(Fixture, PluralSelection) {
    struct Case {
        Lang lang;
        int64_t n;
        const char* want;
    };
    // Russian 22 ends in 2 and is not 12, so it takes "few". German 1 has category One but no form
    // of its own, and the lookup then goes to "files.other" rather than "files.one", so Spanish
    // supplies "{n} archivos" and the result is "1 archivos".
    const Case cases[] = {
        {Lang::En, 1, "1 file"},
        {Lang::En, 0, "0 files"},
        {Lang::En, 2, "2 files"},
        {Lang::En, -1, "-1 file"},
        {Lang::Es, 1, "1 archivo"},
        {Lang::It, 1000000, "1000000 files it"},  // many is missing: .other
        {Lang::Fr, 0, "0 fr one"},
        {Lang::Fr, 1000000, "1000000 fr many"},
        {Lang::Ja, 1, "1 ja"},
        {Lang::Ru, 21, "21 ru one"},
        {Lang::Ru, 22, "22 ru few"},
        {Lang::Ru, 25, "25 ru many"},
        {Lang::En, std::numeric_limits<int64_t>::min(), "-9223372036854775808 files"},
        // An empty catalog holds none of the forms: key.other, from Spanish.
        {Lang::De, 1, "1 archivos"},
        {Lang::Ar, 2, "2 archivos"},
    };
    for (const auto& c : cases) EXPECT_EQ(set.tr_plural(c.lang, "files", c.n), c.want) << lang_code(c.lang) << c.n;
}

// When neither the wanted form nor ".other" is in the language's own map, the plain key is tried
// there, and only then does "key.other" go through the ordinary fallback. A key found nowhere is
// therefore shown with ".other" attached.
TEST_F(Fixture, PluralKeyFallbacks) {
    // The base key itself is used when the language has it but no form.
    EXPECT_EQ(set.tr_plural(Lang::Ja, "bare", 3), "ja bare 3");
    // Spanish has the bare key but Spanish's map is not consulted for the
    // choice: English looks up bare.other, found nowhere, so the key shows.
    EXPECT_EQ(set.tr_plural(Lang::En, "bare", 3), "bare.other");
    // For Spanish the plain key is in its own map, so the step that English could not take works
    // here.
    EXPECT_EQ(set.tr_plural(Lang::Es, "bare", 3), "base 3");
    EXPECT_EQ(set.tr_plural(Lang::En, "missing", 3), "missing.other");
}

TEST_F(Fixture, PluralArgumentsBeforeCount) {
    // An argument named n wins; a {n} brought in by a value gets the count.
    EXPECT_EQ(set.tr_plural(Lang::En, "files", 2, {{"n", "two"}}), "two files");
    // "hello" has no plural forms, so its plain text is used: "hi {name}" becomes "hi {n}" and
    // then "hi 7", because the count is filled in after the arguments.
    EXPECT_EQ(set.tr_plural(Lang::En, "hello", 7, {{"name", "{n}"}}), "hi 7");
    EXPECT_EQ(set.tr_plural(Lang::Ja, "bare", 4, {{"x", "y"}}), "ja bare 4");
}

// Uses the catalogs built into the program instead of the fixture. The wordings are compared
// literally, so rewording these entries in a catalog means changing them here too.
TEST(BuiltinCatalogs, EmbeddedTexts) {
    EXPECT_TRUE(builtin_catalog_text(Lang::Es).starts_with("# "));
    for (Lang l : all_langs()) EXPECT_FALSE(builtin_catalog_text(l).empty()) << lang_code(l);
    EXPECT_EQ(tr(Lang::Es, "cli.help.usage"), "Uso:");
    EXPECT_EQ(tr(Lang::En, "cli.help.usage"), "Usage:");
    EXPECT_EQ(tr_plural(Lang::Es, "svc.reg.dropped", 1),
              "1 línea descartada porque el journal no la aceptaba a tiempo");
    EXPECT_EQ(tr_plural(Lang::En, "svc.reg.dropped", 3),
              "3 lines dropped because the journal did not accept them in time");
}

// The system errors users meet most, in the catalog's wording: a Spanish run
// shows none of the C library's English texts.
TEST(OsErrors, CommonErrnoValuesAreWordedInEveryLanguage) {
    // Each code listed here needs its own wording in every catalog; adding one without the
    // translations makes the test below fail.
    const int common[] = {EPERM,  ENOENT, EIO,    EBADF,  EAGAIN,     ENOMEM,    EACCES,       EBUSY,  EEXIST,
                          EXDEV,  ENOTDIR, EISDIR, EINVAL, EMFILE,    ETXTBSY,   ENOSPC,       EROFS,  EPIPE,
                          ENAMETOOLONG, ENOSYS, ENOTEMPTY, ELOOP, EOPNOTSUPP, ECONNRESET, ETIMEDOUT, ECONNREFUSED, EDQUOT};
    for (int code : common) {
        char buf[256];
        // This form of strerror_r returns the text, which need not have been written to buf, so
        // the returned pointer is what gets copied.
        const std::string c_text = strerror_r(code, buf, sizeof buf);
        const std::string n = std::to_string(code);
        for (Lang lang : all_langs()) {
            const std::string text = os_error_text(lang, code);
            EXPECT_NE(text.find(n), std::string::npos) << lang_code(lang) << " " << code;
            // A text equal to the generic "os.error_other" line would mean the code has no wording
            // of its own in that language.
            EXPECT_NE(text, tr_args(lang, "os.error_other", {{"n", n}})) << lang_code(lang) << " " << code;
            // English is left out because its wording may rightly match the C library's, as
            // "Permission denied" does.
            if (lang != Lang::En) {
                EXPECT_EQ(text.find(c_text), std::string::npos) << lang_code(lang) << ": " << text;
            }
        }
    }
    EXPECT_EQ(os_error_text(Lang::Es, ENOENT), "No existe el archivo o la carpeta (error del sistema 2)");
    // A value without a wording of its own still says its number.
    EXPECT_EQ(os_error_text(Lang::Es, 4095), "error del sistema 4095");
}

// A part is reworded only when the C library's text for the number stands right before "(os error
// N)". Anything around it is kept, and one message may hold several such parts.
TEST(OsErrors, TextsFromBelowAreReworded) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"/x: Permission denied (os error 13)", "/x: Permiso denegado (error del sistema 13)"},
        {"a: No such file or directory (os error 2): b: Is a directory (os error 21)",
         "a: No existe el archivo o la carpeta (error del sistema 2): b: Es una carpeta (error del sistema 21)"},
        // Not the C library's text for that number, no number, no closing
        // parenthesis: left as they are.
        {"gone (os error 2)", "gone (os error 2)"},
        {"Permission denied (os error )", "Permission denied (os error )"},
        {"Permission denied (os error 13", "Permission denied (os error 13"},
        {"no error here", "no error here"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(localize_os_errors(Lang::Es, c.in), c.want) << c.in;
    // English goes through the same rewriting: the description stays the same, but "os error"
    // becomes "system error".
    EXPECT_EQ(localize_os_errors(Lang::En, "Permission denied (os error 13)"), "Permission denied (system error 13)");
}

// Every language's separator, over the rounding edges: a binary value just
// below or above a half (9.95, 0.05), exact halves (to even), a carry into a
// new digit, a negative value that rounds to zero, no decimals at all.
TEST(DecimalText, SeparatorOfEveryLanguageOverRoundingEdges) {
    const struct {
        Lang lang;
        const char* sep;
    } langs[] = {
        {Lang::Es, ","}, {Lang::De, ","}, {Lang::Fr, ","}, {Lang::It, ","}, {Lang::Pt, ","}, {Lang::Nl, ","},
        {Lang::Ru, ","}, {Lang::Tr, ","}, {Lang::Eo, ","}, {Lang::En, "."}, {Lang::Ar, "."}, {Lang::He, "."},
        {Lang::Hi, "."}, {Lang::Zh, "."}, {Lang::Ja, "."}, {Lang::Ko, "."},
    };
    // A language added to the enum without a row above stops the build here. Only the number of
    // rows is compared, so a duplicate row would hide a missing one.
    static_assert(std::size(langs) == kLangCount);
    // Texts with "|" where the separator goes.
    const struct {
        // The double nearest to 9.95 lies slightly below it and gives 9.9, while the one for 0.05
        // lies slightly above and gives 0.1. 0.25 is exact, so the tie goes to the even digit,
        // 0.2. The value -0.04 must come out without a minus sign.
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {9.4, 1, "9|4"},        {9.95, 1, "9|9"},      {9.96, 1, "10|0"},        {0.05, 1, "0|1"},
        {0.04, 1, "0|0"},       {0.25, 1, "0|2"},      {0.75, 1, "0|8"},         {1023.95, 1, "1024|0"},
        {-0.04, 1, "0|0"},      {-1.25, 1, "-1|2"},    {0.0, 1, "0|0"},          {2.5, 0, "2"},
        {3.5, 0, "4"},          {1234567.891, 2, "1234567|89"},                 {0.005, 2, "0|01"},
    };
    for (const auto& l : langs) {
        for (const auto& c : cases) {
            std::string want = c.text;
            // Rows with no decimals have no bar and are compared unchanged, which also proves that
            // no separator is left at the end of the number.
            if (const auto bar = want.find('|'); bar != std::string::npos) want.replace(bar, 1, l.sep);
            EXPECT_EQ(format_decimal(l.lang, c.value, c.decimals), want)
                << lang_code(l.lang) << " " << c.value << " with " << c.decimals;
        }
    }
}

}  // namespace
}  // namespace vorlandmere::i18n
