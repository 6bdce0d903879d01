#include "vorlandmere/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) { o += d[c >> 4]; o += d[c & 15]; }
    return o;
}

struct LossyCase {
    std::string in;
    std::string out;
};

TEST(Utf8Lossy, MaximalSubpartTable) {
    const LossyCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x80", R},
        {"\x80\x80", R + R},                  // each lone continuation is its own subpart
        {"\xC3", R},                          // truncated two-byte
        {"\xC3" "a", R + "a"},
        {"\xE2\x82", R},                      // truncated three-byte: one replacement
        {"\xE2\x82" "a", R + "a"},
        {"\xF0\x9F\x98", R},                  // truncated four-byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},                  // overlong lead never starts a sequence
        {"\xE0\x80\xAF", R + R + R},          // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF", R},
        {"a\xF1\x80\x80\xE1\x80\xC2" "b", "a" + R + R + R + "b"},
        {std::string("\x00", 1), std::string("\x00", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(decode_lossy(c.in), c.out);
        EXPECT_EQ(is_valid(c.in), c.in == c.out);
    }
}

// Python's decoder follows the same recommended practice: compare on many
// random byte strings.
TEST(Utf8Lossy, MatchesPythonOnRandomBytes) {
    std::string input;
    std::vector<std::string> samples;
    uint32_t seed = 12345;
    auto next = [&] { seed = seed * 1103515245 + 12345; return (seed >> 16) & 0xFF; };
    const unsigned char interesting[] = {0x41, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90};
    for (int i = 0; i < 400; ++i) {
        std::string s;
        int len = static_cast<int>(next() % 12);
        for (int j = 0; j < len; ++j) {
            unsigned v = next();
            s.push_back(static_cast<char>(v & 1 ? interesting[v % sizeof interesting] : v));
        }
        samples.push_back(s);
        input += hex(s) + "\n";
    }
    auto r = vorlandmere::testing::run_python(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode('utf-8').hex())\n",
        input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t pos = 0;
    for (const auto& s : samples) {
        auto nl = r.out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(hex(decode_lossy(s)), r.out.substr(pos, nl - pos)) << hex(s);
        pos = nl + 1;
    }
}

TEST(Utf8, CodePointIteration) {
    std::vector<char32_t> cps;
    for (char32_t c : CodePoints("a\xC3\xA9\x80\xF0\x9F\x98\x80")) cps.push_back(c);
    EXPECT_EQ(cps, (std::vector<char32_t>{'a', 0xE9, kReplacement, 0x1F600}));
    EXPECT_EQ(count_code_points("a\xC3\xA9"), 2u);
}

TEST(Utf8, Properties) {
    struct P { char32_t cp; bool ws, alpha, num; };
    const P cases[] = {
        {' ', true, false, false},   {'\t', true, false, false}, {0x85, true, false, false},
        {0xA0, true, false, false},  {0x3000, true, false, false}, {0x200B, false, false, false},
        {'a', false, true, false},   {0xE9, false, true, false},  {0x4E2D, false, true, false},
        {0x0661, false, false, true},  // Arabic-Indic digit one
        {0x2167, false, true, true},   // Roman numeral eight: Nl and Alphabetic
        {0x00BD, false, false, true},  // one half: No
        {'7', false, false, true},   {'_', false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.cp));
        EXPECT_EQ(is_white_space(c.cp), c.ws);
        EXPECT_EQ(is_alphabetic(c.cp), c.alpha);
        EXPECT_EQ(is_numeric(c.cp), c.num);
    }
}

// Columns as a terminal lays them out: what the menu's frame is measured by.
TEST(Utf8, DisplayWidth) {
    const std::pair<char32_t, int> cases[] = {
        {U'a', 1},       {U'é', 1},       {U'\u0301', 0},  // combining acute
        {U'中', 2},      {U'あ', 2},      {U'ﾊ', 1},        // half-width katakana
        {U'Ａ', 2},      {U'한', 2},      {U'\u1161', 0},  // Hangul medial vowel
        {U'😀', 2},      {U'☺', 1},       {U'\uFE0F', 0},  // text-style emoji, variation selector
        {U'\u200D', 0}, {U'ع', 1},       {U'\u064E', 0},  // Arabic fatha
        {U'क', 1},       {U'\u094D', 0}, {U'\u093E', 1},  // virama is a mark, the vowel sign aa spaces
        {U'─', 1},       {U'«', 1},       {U'…', 1},
    };
    for (const auto& [cp, want] : cases) EXPECT_EQ(display_width(cp), want) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(display_width(std::string_view("防护 ok")), 7u);
    EXPECT_EQ(display_width(std::string_view("e\xCC\x81")), 1u);          // e + combining acute
    EXPECT_EQ(display_width(std::string_view("a\xFF" "b", 3)), 3u);        // a stray byte takes one
    EXPECT_EQ(display_width(std::string_view("")), 0u);
}

TEST(Utf8, TrimAndSplit) {
    EXPECT_EQ(trim("\t a b \xE3\x80\x80"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim_start(" x "), "x ");
    EXPECT_EQ(trim_end(" x\xC2\x85"), " x");
    EXPECT_EQ(trim_end("x\x80"), "x\x80");  // invalid bytes are not white space
    EXPECT_EQ(split_whitespace("  uno\tdos\xC2\xA0tres  "), (std::vector<std::string_view>{"uno", "dos", "tres"}));
    EXPECT_TRUE(split_whitespace(" \n ").empty());
    EXPECT_TRUE(split_whitespace("").empty());
    std::string text = "a b";
    auto parts = split_whitespace(text);
    EXPECT_EQ(parts[0].data(), text.data());  // borrowed, not copied
}

TEST(Utf8, ToLowerFullMappingRootLocale) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"\u00C9TAT", "\u00E9tat"},            // É
        {"\u03A9", "\u03C9"},                  // Ω
        {"\u0130", "i\u0307"},                 // İ: the full mapping, two characters
        {"I", "i"},                            // no Turkish dotless rule
        {"\u00DF", "\u00DF"},                  // ß has no upper case to undo
        {"\u0531", "\u0561"},                  // Armenian
        {"\u4E2D", "\u4E2D"},                  // no case
        {"A\x80\xC3" "B", "a\x80\xC3" "b"},        // bytes that are not UTF-8 stay
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(Utf8, TruncateBytesKeepsCharacters) {
    EXPECT_EQ(truncate_bytes("sensores-politica", 15), "sensores-politi");
    EXPECT_EQ(truncate_bytes("abcdefghijklmn\xC3\xA9", 15), "abcdefghijklmn");
    EXPECT_EQ(truncate_bytes("short", 15), "short");
}

TEST(Utf8, ShortenBytesMarksTheCutWithinTheBound) {
    // The mark's 3 bytes count; a cut never splits a character.
    const struct {
        std::string text;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"short", 15, "short"},
        {"exactly-ten", 11, "exactly-ten"},
        {"abcdefghijkl", 10, "abcdefg\u2026"},
        {"abcdef\u20ac\u20ac", 10, "abcdef\u2026"},  // the euro sign would cross the bound
        {"abcdef", 2, "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_bytes(c.text, c.max), c.out) << c.text << " " << c.max;
        if (c.max >= 3) {
            EXPECT_LE(shorten_bytes(c.text, c.max).size(), c.max);
        }
        EXPECT_TRUE(is_valid(shorten_bytes(c.text, c.max)));
    }
}

}  // namespace
}  // namespace vorlandmere::utf8
