// The literal prefilter must never change what matches: which rules it
// gates, and the prefiltered engine against the unfiltered one on
// generated and real files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "vorlandmere/core/rules.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const RuleSet> build(const std::vector<std::pair<std::string, std::string>>& sources, bool prefilter,
                                     std::size_t groups = 16) {
    RuleCompiler c;
    for (const auto& [name, text] : sources) c.add_source(name, text);
    auto built = c.build(prefilter, groups);
    EXPECT_TRUE(built.is_ok()) << built.error();
    return built.is_ok() ? *built : nullptr;
}

TEST(Prefilter, WhichRulesAreGated) {
    struct Case {
        const char* rule;
        bool gated;
    };
    const Case cases[] = {
        {R"(rule r { strings: $a = "abcdef" condition: $a })", true},
        {R"(rule r { strings: $a = "abc" condition: $a })", false},  // too short to pay
        {R"(rule r { strings: $a = "a\x00\x01d" condition: $a })", true},
        {R"(rule r { strings: $a = "abcdef" xor condition: $a })", false},
        {R"(rule r { strings: $a = "abcdef" base64 condition: $a })", false},
        {R"(rule r { strings: $a = "abcdef" xor(1-5) condition: $a })", false},
        {R"(rule r { strings: $a = "abcdef" wide nocase fullword private condition: $a })", true},
        {R"(rule r { strings: $a = "abcdef" condition: not $a })", false},
        {R"(rule r { strings: $a = "abcdef" condition: #a == 0 })", false},
        {R"(rule r { strings: $a = "abcdef" condition: #a > 0 })", true},
        {R"(rule r { strings: $a = "abcdef" condition: #a >= 0 })", false},
        {R"(rule r { strings: $a = "abcdef" condition: #a > 3 })", true},
        {R"(rule r { strings: $a = "abcdef" condition: $a or filesize > 10 })", false},
        {R"(rule r { strings: $a = "abcdef" condition: filesize > 10 and $a })", true},
        {R"(rule r { strings: $a = "abcdef" $b = "ghijkl" condition: filesize > 1 and ($a or $b) })", true},
        {R"(rule r { strings: $a = "abcdef" $b = "gh" condition: $a or $b })", false},
        {R"(rule r { strings: $a = "abcdef" $b = "gh" condition: any of them })", false},
        {R"(rule r { strings: $a = "abcdef" $b = "gh" condition: all of them })", true},
        {R"(rule r { strings: $a = "abcdef" $b = "ghijkl" condition: 2 of ($a, $b) })", true},
        {R"(rule r { strings: $a1 = "abcdef" $a2 = "ghijkl" $b = "x" condition: any of ($a*) and $b })", true},
        {R"(rule r { strings: $a = "abcdef" $b = "ghijkl" condition: 50% of them })", false},
        {R"(rule r { strings: $a = "abcdef" condition: $a at 0 })", true},
        {R"(rule r { strings: $a = "abcdef" condition: $a in (0..100) })", true},
        {R"(rule r { strings: $a = "abcdef" condition: @a[1] == 0 })", false},
        {R"(rule r { strings: $a = "abcdef" condition: for any of ($a) : ($ at 0) })", false},
        {R"(rule r { strings: $a = "abcdef" condition: (((($a)))) })", true},
        {R"(rule r { strings: $h = { 4D 5A ?? ?? 50 45 00 00 } condition: $h })", true},
        {R"(rule r { strings: $h = { 4D 5A [2-4] 50 45 } condition: $h })", false},
        {R"(rule r { strings: $h = { 4D 5A [10-20] 50 45 } condition: $h })", false},  // jump bounds are no bytes
        {R"(rule r { strings: $h = { (11 22 33 44 | 55) 66 } condition: $h })", false},
        {R"(rule r { strings: $r = /hello[0-9]+world/ condition: $r })", true},
        {R"(rule r { strings: $r = /abc(d|e)fgh+/ condition: $r })", false},
        {R"(rule r { strings: $r = /abcd|efgh/ condition: $r })", false},
        {R"(rule r { strings: $r = /abcde?/ condition: $r })", true},
        {R"(rule r { strings: $r = /abcd?/ condition: $r })", false},
        {R"(rule r { strings: $r = /ab\x63\.e/is condition: $r })", true},
        {R"(rule r { strings: $r = /a\wb\dcd/ condition: $r })", false},
        {R"(global rule r { strings: $a = "abcdef" condition: $a })", false},
        {R"(rule r { strings: $a = "abcdef" condition: $a } rule s { condition: r })", false},
        {R"(rule r { strings: $a = "abcdef" condition: $a } rule s { condition: r and true })", false},
        {R"(import "math" rule r : tag1 tag2 { meta: a = "}" b = -1 c = true strings: $a = "ab}cd" condition: $a and math.entropy(0, filesize) > 1 })",
         true},
        {R"(rule r { strings: $a = "abcdef" condition: $a and "x}" contains "}" })", true},
        // File-type tests gate alone, and beside short strings.
        {R"(rule r { condition: uint16(0) == 0x5A4D and filesize < 100 })", true},
        {R"(rule r { strings: $a = "ab" condition: (uint32(0) == 0x464c457f) and $a })", true},
        {R"(rule r { condition: 0x5A4D == uint16(0) })", true},
        {R"(rule r { condition: uint32be(8) == 1234 and true })", true},
        {R"(import "pe" rule r { condition: pe.is_pe and pe.number_of_sections > 1 })", true},
        {R"(rule r { condition: uint16(0) == 0x5A4D or filesize < 100 })", false},
        {R"(rule r { condition: not uint16(0) == 0x5A4D })", false},
        {R"(rule r { condition: uint16(0) != 0x5A4D })", false},
        {R"(rule r { condition: uint16(0) == 0x15A4D })", false},  // no two bytes hold it
        {R"(rule r { condition: uint16(0) & 0xff == 0x4D })", false},
        {R"(rule r { condition: int16(0) == 0x5A4D })", false},
    };
    for (const auto& c : cases) {
        auto rules = build({{"t", c.rule}}, true);
        ASSERT_TRUE(rules) << c.rule;
        EXPECT_EQ(rules->gated_rule_count(), c.gated ? 1u : 0u) << c.rule;
    }
    // Asked for none, it builds none.
    EXPECT_EQ(build({{"t", cases[0].rule}}, false)->gated_rule_count(), 0u);
}

// A set mixing gated and ungated rules over two namespaces, one with a
// global rule.
const std::vector<std::pair<std::string, std::string>> kMix = {
    {"vendor", R"(
        rule text_plain { strings: $a = "malicious-marker" condition: $a }
        rule text_nocase { strings: $a = "EvilPayload" nocase condition: $a }
        rule text_wide { strings: $a = "widemark" wide condition: $a }
        rule text_wide_ascii { strings: $a = "bothways" wide ascii nocase condition: $a }
        rule fullword_text { strings: $a = "dropper" fullword condition: $a }
        rule hex_jumps { strings: $h = { 4D 5A [2-6] DE AD BE EF ?? 90 } condition: $h }
        rule hex_alternatives { strings: $h = { CA FE ( BA BE | D0 0D ) 13 37 C0 DE } condition: $h }
        rule hex_short { strings: $h = { 7F 45 ?? 46 } condition: $h at 0 }
        rule regex_url { strings: $r = /https?:\/\/[a-z]{3,10}\.example\/gate[0-9]+/ condition: $r }
        rule regex_nocase { strings: $r = /powershell\s+-enc\s+[A-Za-z0-9+\/=]{8,}/i condition: $r }
        rule regex_alternation { strings: $r = /(cmd|sh)\.exe|bin\/sh/ condition: $r }
        rule small_or_marker { strings: $a = "tinyfile" condition: filesize < 64 or $a }
        rule big_and_marker { strings: $a = "bigmarker" condition: filesize > 200 and $a }
        rule not_marker { strings: $a = "malicious-marker" condition: not $a and filesize > 5000 }
        rule count_zero { strings: $a = "EvilPayload" condition: #a == 0 and filesize < 100 }
        rule count_two { strings: $a = "repeat-me" condition: #a > 1 }
        rule xor_key { strings: $x = "xorsecret" xor condition: $x }
        rule two_of_three { strings: $a = "alpha-one" $b = "beta-two" $c = "gam" condition: 2 of them }
        rule all_of_mixed { strings: $a = "allmark" $b = "xy" condition: all of them }
        rule at_zero { strings: $a = "HEADMARK" condition: $a at 0 }
        rule in_range { strings: $a = "nearstart" condition: $a in (0..64) }
        private rule helper { strings: $a = "helpermark" condition: $a }
        rule uses_helper { strings: $b = "companion" condition: helper and $b }
        rule helper_alone { condition: helper }
        rule loop_rule { strings: $a = "loopmark" condition: for any i in (1..#a) : (@a[i] < 50) }
    )"},
    {"local", R"(
        global rule only_nonempty { condition: filesize > 0 }
        rule local_text { strings: $a = "localmark" condition: $a }
        rule local_regex { strings: $r = /loc[a-z]{2}mark[0-9]/ condition: $r or #r > 2 }
        rule local_always { condition: uint8(0) == 0x41 }
    )"},
    // File-type tests: each namespace's global rule and a rule named by a
    // gated one go along into its group.
    {"typed", R"(
        import "pe"
        global rule small_only { condition: filesize < 600 }
        private rule typed_helper { strings: $a = "assist" condition: $a }
        rule mz_only { condition: uint16(0) == 0x5A4D and filesize > 40 }
        rule mz_marker { strings: $a = "mzmarker" condition: uint16(0) == 0x5A4D and $a }
        rule mz_short { strings: $a = "zz" condition: uint16(0) == 0x5A4D and #a > 2 }
        rule elf_marker { strings: $a = "elfmarker" $b = "elfother" condition: uint32(0) == 0x464C457F and ($a or $b) }
        rule be_word { condition: uint16be(2) == 0x4142 }
        rule reversed { strings: $a = "revmark" condition: $a and 0x5A4D == uint16(0) }
        rule mz_or { strings: $a = "ormarker" condition: uint16(0) == 0x5A4D or $a }
        rule with_helper { strings: $a = "helped" condition: uint16(0) == 0x5A4D and $a and typed_helper }
        rule pe_test { condition: pe.is_pe }
    )"},
};

// Pieces of the rules' strings and their near misses.
const std::vector<std::string> kFragments = {
    "malicious-marker", "malicious-marke", "EvilPayload", "eVILpAYLOAD", "EvilPayloa",
    std::string("w\0i\0d\0e\0m\0a\0r\0k\0", 16), std::string("B\0o\0T\0h\0W\0a\0Y\0s\0", 16), "BOTHWAYS", "widemark",
    " dropper ", "xdropperx", std::string("MZ\x01\x02\x03\xde\xad\xbe\xef\x00\x90", 11),
    std::string("\xca\xfe\xd0\x0d\x13\x37\xc0\xde", 8), std::string("\xca\xfe\xba\xbe\x13\x37\xc0\xde", 8),
    std::string("\x7f\x45\x00\x46", 4), "http://abc.example/gate12", "https://abcdefghijk.example/gate1",
    "POWERSHELL  -ENC QUJDREVGR0g=", "powershell -enc abc", "cmd.exe", "bin/sh", "tinyfile", "bigmarker",
    "repeat-me", "repeat-me", "xorsecret", "alpha-one", "beta-two", "gam", "allmark", "xy", "HEADMARK",
    "nearstart", "helpermark", "companion", "loopmark", "localmark", "locabmark7", "A",
    "mzmarker", "zz", "elfmarker", "elfother", "revmark", "ormarker", "helped", "assist", "AB",
};

// File-type magics a buffer may start with.
const std::vector<std::string> kHeads = {"MZ", std::string("\x7f" "ELF", 4), "M", "..AB", "MZ\x90\x00"};

std::vector<std::string> generated_inputs() {
    std::mt19937_64 rng(2718);
    std::vector<std::string> out = {"", "A", "HEADMARK", "tinyfile", "MZ", "M", "..AB"};
    for (int n = 0; n < 3000; ++n) {
        std::string buf;
        if (rng() % 3 == 0) buf = kHeads[rng() % kHeads.size()];
        std::size_t pieces = rng() % 6;
        for (std::size_t p = 0; p <= pieces; ++p) {
            std::size_t filler = rng() % 4 == 0 ? rng() % 1000 : rng() % 40;
            for (std::size_t i = 0; i < filler; ++i)
                buf += rng() % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
            if (rng() % 5 != 0) {
                const std::string& f = kFragments[rng() % kFragments.size()];
                buf += rng() % 7 == 0 ? f.substr(0, f.size() / 2) : f;
            }
        }
        out.push_back(std::move(buf));
    }
    return out;
}

std::vector<std::string> real_files() {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/bin", "/usr/share/common-licenses", "/etc"}) {
        std::error_code ec;
        int taken = 0;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator() && taken < 60;
             it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->file_size(ec) > (8u << 20)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            if (!in) continue;
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ++taken;
        }
    }
    return out;
}

TEST(Prefilter, SameMatchesAsTheUnfilteredPass) {
    auto plain = build(kMix, false);
    ASSERT_TRUE(plain);
    auto inputs = generated_inputs();
    auto reals = real_files();
    EXPECT_GT(reals.size(), 20u);
    inputs.insert(inputs.end(), reals.begin(), reals.end());

    // One literal group per magic, a few, and one per literal.
    for (std::size_t groups : {1u, 3u, 16u}) {
        auto filtered = build(kMix, true, groups);
        ASSERT_TRUE(filtered);
        // The set really mixes both kinds.
        EXPECT_GT(filtered->gated_rule_count(), 18u);
        EXPECT_LT(filtered->gated_rule_count(), filtered->rule_count() - 8);
        EXPECT_EQ(filtered->rule_count(), plain->rule_count());
        std::set<std::string> seen;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto a = rule_scan(filtered, inputs[i], 10s, true);
            auto b = rule_scan(plain, inputs[i], 10s, true);
            ASSERT_TRUE(a.is_ok() && b.is_ok()) << i;
            ASSERT_EQ(*a, *b) << groups << " groups, input " << i << " of " << inputs[i].size() << " bytes";
            for (const auto& d : *a) seen.insert(d.name);
        }
        // The corpus reaches nearly every rule, gated or not.
        EXPECT_GE(seen.size(), 34u) << seen.size();
    }
}

// The pieces are compiled straight from the sources; a fault is reported
// as the whole set's compiler words it, also where every piece on its own
// would build.
TEST(Prefilter, FaultsAreReportedAsTheWholeSetsCompilerWordsThem) {
    using Sources = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> good = {
        "good.yar", "rule fine { strings: $a = \"fine-literal-1\" condition: $a }\nrule fine2 { strings: $a = "
                    "\"fine-literal-2\" condition: $a }"};
    struct Case {
        const char* what;
        Sources sources;
        std::string starts;  // the error's origin and line
    };
    const std::vector<Case> cases = {
        {"an unknown identifier in a gated rule",
         {good, {"local:mine.yar", "rule broken {\n strings: $a = \"broken-literal\"\n condition: $a and nonsense }"}},
         "local:mine.yar(3): "},
        // Each copy alone gates on its own literal and lands in a group of
        // its own, where it compiles.
        {"one name twice, in two groups",
         {{"twice.yar", "rule same { strings: $a = \"first-literal\" condition: $a }\n"
                        "rule same { strings: $a = \"other-literal\" condition: $a }"},
          good},
         "twice.yar(2): "},
        {"a rule named before it is declared",
         {good, {"order.yar", "rule early { strings: $a = \"early-literal\" condition: $a and later }\n"
                              "rule later { condition: filesize > 1 }"}},
         "order.yar(1): "},
        {"faults in two sources: the first one",
         {{"one.yar", "rule a { strings: $a = \"aaaa-literal\" condition: $a }\n\nrule b { condition: $missing }"},
          {"two.yar", "rule c { condition: nonsense }"}},
         "one.yar(3): "},
        {"a source the reader leaves whole",
         {good, {"unread.yar", "include \"nowhere.yar\"\nrule x { condition: true }"}},
         "unread.yar(1): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto built = [&](bool prefilter) {
            RuleCompiler compiler;
            for (const auto& [name, text] : c.sources) compiler.add_source(name, text);
            return compiler.build(prefilter);
        };
        auto whole = built(false), split = built(true);
        ASSERT_TRUE(whole.is_err());
        ASSERT_TRUE(split.is_err());
        EXPECT_EQ(split.error(), whole.error());
        EXPECT_EQ(split.error().rfind(c.starts, 0), 0u) << split.error();
    }
}

// The split set lists the same rules, with their metadata, in the same
// order as the whole set.
TEST(Prefilter, ListsTheRulesOfTheWholeSetInItsOrder) {
    auto plain = build(kMix, false);
    auto filtered = build(kMix, true, 3);
    ASSERT_TRUE(plain && filtered);
    ASSERT_GT(filtered->group_count(), 3u);
    auto a = filtered->list_rules();
    auto b = plain->list_rules();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].identifier, b[i].identifier) << i;
        EXPECT_EQ(a[i].is_private, b[i].is_private) << i;
        EXPECT_EQ(a[i].meta, b[i].meta) << i;
    }
}

}  // namespace
}  // namespace vorlandmere::core
