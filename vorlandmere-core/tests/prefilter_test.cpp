// The literal prefilter must never change what matches: which rules it
// gates, and the prefiltered engine against the unfiltered one on
// generated and real files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "vorlandmere/core/rules.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const RuleSet> build(const std::vector<std::pair<std::string, std::string>>& sources, bool prefilter,
                                     std::size_t groups = 16, uint32_t piece_after = RuleCompiler::kPieceAfter) {
    RuleCompiler c;
    for (const auto& [name, text] : sources) c.add_source(name, text);
    // Every group that earns a piece gets it: each one runs.
    auto built = c.build(prefilter, groups, piece_after, UINT32_MAX);
    EXPECT_TRUE(built.is_ok()) << built.error();
    return built.is_ok() ? *built : nullptr;
}

TEST(Prefilter, WhichRulesAreGated) {
    struct Case {
        const char* rules;
        std::size_t gated;
    };
    const Case cases[] = {
        {R"(rule r { strings: $a = "abcd1234" condition: $a })", 1},
        {R"(rule r { strings: $a = "abc" condition: $a })", 0},  // too short to pay
        {R"(rule r { strings: $a = "a\x00\x01d5" condition: $a })", 1},
        // Too common in ordinary files to pay: short words, short runs of
        // zero bytes; a rarer string of the condition gates instead.
        {R"(rule r { strings: $a = "format" condition: $a })", 0},
        {R"(rule r { strings: $a = "http://" nocase condition: $a })", 0},
        {R"(rule r { strings: $a = "function" wide ascii condition: $a })", 0},
        {R"(rule r { strings: $a = { 00 00 00 02 00 } condition: $a })", 0},
        {R"(rule r { strings: $a = "seed\x00" condition: $a })", 0},
        // Rulers, banners, indentation and paths: long, but in every other
        // text file.
        {R"(rule r { strings: $a = "----------------" condition: $a })", 0},
        {R"(rule r { strings: $a = "../../../../" condition: $a })", 0},
        {R"(rule r { strings: $a = "#=#=#=#=#=#=#=#=" condition: $a })", 0},
        {R"(rule r { strings: $a = "        return" condition: $a })", 0},
        {R"(rule r { strings: $a = "\t\t\tformat\r\n" condition: $a })", 0},
        {R"(rule r { strings: $a = "   abcd1234   " condition: $a })", 1},
        {R"(rule r { strings: $a = "format" $b = "abcd1234" condition: $a and $b })", 1},
        {R"(rule r { strings: $a = "format" $b = "abcd1234" condition: $a or $b })", 0},
        {R"(rule r { strings: $h = { 66 6F 72 6D 61 74 ?? 61 62 63 64 31 32 33 34 } condition: $h })", 1},
        {R"(rule r { strings: $a = "abcd1234" xor condition: $a })", 0},
        {R"(rule r { strings: $a = "abcd1234" base64 condition: $a })", 0},
        {R"(rule r { strings: $a = "abcd1234" xor(1-5) condition: $a })", 0},
        {R"(rule r { strings: $a = "abcd1234" wide nocase fullword private condition: $a })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: not $a })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: #a == 0 })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: #a > 0 })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: #a >= 0 })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: #a > 3 })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: $a or filesize > 10 })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: filesize > 10 and $a })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "ghij5678" condition: filesize > 1 and ($a or $b) })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" condition: $a or $b })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" condition: any of them })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" condition: all of them })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "ghij5678" condition: 2 of ($a, $b) })", 1},
        // k of a set: fewer than k members without a literal leave one with
        // a literal among those that match.
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" condition: 2 of them })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" $c = "ij" condition: 2 of them })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" $c = "ij" condition: 3 of them })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" $c = "ij" condition: 1 of them })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b = "gh" $c = "ij" condition: $a or 2 of ($b, $c) })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b1 = "gh" $b2 = "ij" condition: 2 of ($a, $b*) })", 0},
        {R"(rule r { strings: $a = "abcd1234" $b1 = "gh" $b2 = "ij" condition: 3 of ($a, $b*) })", 1},
        {R"(rule r { strings: $a1 = "abcd1234" $a2 = "ghij5678" $b = "x" condition: any of ($a*) and $b })", 1},
        {R"(rule r { strings: $a = "abcd1234" $b = "ghij5678" condition: 50% of them })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: $a at 0 })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: $a in (0..100) })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: @a[1] == 0 })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: for any of ($a) : ($ at 0) })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: (((($a)))) })", 1},
        {R"(rule r { strings: $h = { 4D 5A ?? ?? 50 45 4C 01 02 } condition: $h })", 1},
        {R"(rule r { strings: $h = { 4D 5A ?? ?? 50 45 00 00 } condition: $h })", 0},  // "PE\0\0": too common
        {R"(rule r { strings: $h = { 4D 5A [2-4] 50 45 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 4D 5A [10-20] 50 45 } condition: $h })", 0},  // jump bounds are no bytes
        {R"(rule r { strings: $h = { (11 22 33 44 | 55) 66 } condition: $h })", 0},
        // A jump, a wildcard or a masked nibble splits a run.
        {R"(rule r { strings: $h = { 11 22 33 [2] 44 55 66 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 11 22 33 [2] 44 55 66 77 88 } condition: $h })", 1},
        {R"(rule r { strings: $h = { 11 22 33 4? 55 66 77 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 11 22 33 ?4 55 66 77 } condition: $h })", 0},
        // Alternatives: each one's bytes with the runs touching the group,
        // every one of them rare.
        {R"(rule r { strings: $h = { 11 22 33 ( 44 55 | 66 77 ) 88 99 } condition: $h })", 1},
        {R"(rule r { strings: $h = { ( 41 B8 | 68 ) 00 00 00 02 [0-64] ( 68 | BA ) FF 07 0F 00 } condition: $h })", 1},
        {R"(rule r { strings: $h = { 11 22 ( 33 44 55 66 77 | 88 ) 99 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 11 22 33 [2] ( 44 55 | 66 77 ) } condition: $h })", 0},
        {R"(rule r { strings: $h = { 11 22 ( 33 | 44 ) ?? 55 66 77 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 10 11 22 33 ( 44 ?? | 66 77 ) 88 } condition: $h })", 1},
        {R"(rule r { strings: $h = { 11 22 ( 33 44 5? | 66 77 88 ) 99 } condition: $h })", 0},
        {R"(rule r { strings: $h = { 10 11 22 33 ( 44 ( 55 | 66 ) | 77 ) 88 } condition: $h })", 1},
        {R"(rule r { strings: $r = /hello[0-9]+world2024/ condition: $r })", 1},
        {R"(rule r { strings: $r = /abc(d|e)fgh+/ condition: $r })", 0},
        {R"(rule r { strings: $r = /abcd|efgh/ condition: $r })", 0},
        {R"(rule r { strings: $r = /abcd12e?/ condition: $r })", 1},
        {R"(rule r { strings: $r = /abcd?/ condition: $r })", 0},
        {R"(rule r { strings: $r = /ab\x63\.e1/is condition: $r })", 1},
        {R"(rule r { strings: $r = /a\wb\dcd/ condition: $r })", 0},
        {R"(global rule r { strings: $a = "abcd1234" condition: $a })", 0},
        // A rule named in a condition gates it as its strings would, and is
        // gated itself.
        {R"(rule r { strings: $a = "abcd1234" condition: $a } rule s { condition: r })", 2},
        {R"(rule r { strings: $a = "abcd1234" condition: $a } rule s { condition: r and true })", 2},
        {R"(rule r { strings: $a = "abcd1234" condition: $a } rule s { condition: not r })", 1},
        {R"(rule r { condition: filesize > 1 } rule s { condition: r })", 0},
        {R"(rule r { condition: uint16(0) == 0x5A4D and filesize > 1 } rule s { strings: $a = "ab" condition: r and $a })", 2},
        {R"(import "math" rule r : tag1 tag2 { meta: a = "}" b = -1 c = true strings: $a = "ab}cd" condition: $a and math.entropy(0, filesize) > 1 })",
         1},
        {R"(rule r { strings: $a = "abcd1234" condition: $a and "x}" contains "}" })", 1},
        // File-type tests gate alone, and beside short strings.
        {R"(rule r { condition: uint16(0) == 0x5A4D and filesize < 100 })", 1},
        {R"(rule r { strings: $a = "ab" condition: (uint32(0) == 0x464c457f) and $a })", 1},
        {R"(rule r { condition: 0x5A4D == uint16(0) })", 1},
        {R"(rule r { condition: uint32be(8) == 1234 and true })", 1},
        {R"(rule r { condition: uint16(0) == 0x5A4D or uint16(0) == 0x5A4D and filesize < 9 })", 1},
        {R"(rule r { condition: uint16(0) == 0x5A4D or filesize < 100 })", 0},
        {R"(rule r { condition: not uint16(0) == 0x5A4D })", 0},
        {R"(rule r { condition: uint16(0) != 0x5A4D })", 0},
        {R"(rule r { condition: uint16(0) == 0x15A4D })", 0},  // no two bytes hold it
        {R"(rule r { condition: uint16(0) & 0xff == 0x4D })", 0},
        {R"(rule r { condition: int16(0) == 0x5A4D })", 0},
        // A string whose first bytes never vary, at a fixed offset.
        {R"(rule r { strings: $a = { 50 4B 03 04 ( 14 | 0A ) } condition: $a at 0 })", 1},
        {R"(rule r { strings: $a = "PK" nocase condition: $a at 0 })", 0},
        {R"(rule r { strings: $a = { ?? 4B 03 04 } condition: $a at 0 })", 0},
        // A file-format module's fields are undefined, so their tests
        // false, for a buffer without the format's magic.
        {R"(import "pe" rule r { condition: pe.is_pe and pe.number_of_sections > 1 })", 1},
        {R"(import "pe" rule r { condition: pe.imports("kernel32.dll", "CreateFileA") })", 1},
        {R"(import "pe" rule r { condition: pe.number_of_sections == 3 and filesize < 1000 })", 1},
        {R"(import "pe" rule r { condition: pe.sections[0].name == ".text" })", 1},
        {R"(import "pe" rule r { condition: (pe.is_dll() and filesize < 10) or pe.exports("Run") })", 1},
        {R"(import "pe" rule r { strings: $a = { E9 ?? 00 } condition: $a at pe.entry_point })", 1},
        {R"(import "elf" rule r { condition: elf.type == elf.ET_EXEC })", 1},
        {R"(import "pe" rule r { condition: not pe.imports("kernel32.dll", "CreateFileA") })", 0},
        {R"(import "pe" rule r { condition: pe.number_of_sections == 3 or filesize < 10 })", 0},
        {R"(import "pe" rule r { condition: pe.MACHINE_I386 == 0x14c })", 0},  // a constant
        {R"(import "pe" rule r { strings: $a = { E9 ?? 00 } condition: not $a at pe.entry_point })", 0},
        {R"(import "pe" import "math" rule r { condition: math.entropy(0, pe.size_of_headers) > 7 })", 0},
        {R"(import "pe" rule r { condition: for any i in (0..pe.number_of_sections - 1) : (pe.sections[i].name == "x") })", 0},
        // The sandbox report module is never handed a report: its calls are
        // false.
        {R"(import "cuckoo" rule r { strings: $a = "abcd1234" condition: $a or cuckoo.sync.mutex(/abc/) })", 1},
        {R"(import "cuckoo" rule r { strings: $a = "abcd1234" condition: ($a at 0 and filesize < 9) or cuckoo.sync.mutex(/abc/) })", 1},
        {R"(import "cuckoo" rule r { strings: $a = "abcd1234" condition: $a or not cuckoo.sync.mutex(/abc/) })", 0},
        {R"(import "cuckoo" rule r { strings: $a = "abcd1234" condition: $a or cuckoo.sync.mutex(/abc/) == 0 })", 0},
        {R"(import "cuckoo" rule r { condition: cuckoo.sync.mutex(/abc/) or cuckoo.sync.mutex(/def/) })", 0},
        // `false` is never true: as the whole condition or a conjunct the
        // rule needs no pass at all, as an alternative it adds nothing.
        // Only the keyword as a whole term.
        {R"(rule r { condition: false })", 1},
        {R"(rule r { condition: (false) })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: $a or false })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: false or $a })", 1},
        {R"(rule r { strings: $a = "abcd1234" condition: false or ($a and filesize < 9) or (false) })", 1},
        {R"(rule r { condition: filesize > 10 and false })", 1},
        {R"(rule r { strings: $a = "format" condition: $a and false })", 1},
        {R"(rule r { condition: (filesize > 10 or uint16(0) == 0x5A4D) and false })", 1},
        {R"(rule r { condition: false or filesize > 10 })", 0},
        {R"(rule r { condition: false or uint16(0) == 0x5A4D })", 1},
        {R"(rule r { condition: not false })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: $a or not false })", 0},
        {R"(rule r { strings: $a = "abcd1234" condition: $a or not (false) })", 0},
        {R"(rule r { condition: false } rule s { condition: r })", 2},
        {R"(rule r { condition: false } rule s { condition: not r })", 1},
        {R"(global rule r { condition: false })", 0},
        // A whole-file digest comparison is answered beside the engine and
        // reads `false` in the engine's source.
        {R"(import "hash" rule r { condition: hash.md5(0, filesize) == "0123456789abcdef0123456789abcdef" })", 1},
        {R"(import "hash" rule r { strings: $a = "abcd1234" condition: $a or hash.sha1(0, filesize) == "0123456789abcdef0123456789abcdef01234567" })",
         1},
    };
    for (const auto& c : cases) {
        auto rules = build({{"t", c.rules}}, true);
        ASSERT_TRUE(rules) << c.rules;
        EXPECT_EQ(rules->gated_rule_count(), c.gated) << c.rules;
    }
    // Asked for none, it builds none.
    EXPECT_EQ(build({{"t", cases[0].rules}}, false)->gated_rule_count(), 0u);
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
        rule three_of_four { strings: $a = "thr-alpha1" $b = "thr-bravo2" $c = "thr-charl3" $d = "thr-delta4" condition: 3 of them }
        rule all_with_short { strings: $a = "all-alpha1" $b = "all-bravo2" $c = "qq" condition: all of them }
        rule bounded_pair { strings: $a = "bnd-alpha1" $b = "bnd-bravo2" condition: $a and $b and filesize < 400 }
        rule bounded_or { strings: $a = "bnd-alpha1" $c = "thr-charl3" condition: ($a and filesize <= 300) or (2 of ($c, $a) and filesize > 350) }
        rule needs_named { strings: $e = "chn-echo55" condition: bounded_pair and $e }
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

// The strings of the rules that need several of them, and the sizes about
// their size tests.
const std::vector<std::string> kNeeded = {"thr-alpha1", "thr-bravo2", "thr-charl3", "thr-delta4", "all-alpha1",
                                          "all-bravo2", "bnd-alpha1", "bnd-bravo2", "chn-echo55"};
const std::size_t kNeededSizes[] = {0, 299, 300, 301, 302, 360, 399, 400, 401};

std::vector<std::string> generated_inputs() {
    std::mt19937_64 rng(2718);
    std::vector<std::string> out = {"", "A", "HEADMARK", "tinyfile", "MZ", "M", "..AB"};
    // Each choice of the needed strings, at a size about a bound.
    for (unsigned mask = 0; mask < (1u << kNeeded.size()); mask += 1 + unsigned(rng() % 3)) {
        std::string buf = rng() % 2 ? "qq " : "";
        for (std::size_t i = 0; i < kNeeded.size(); ++i)
            if (mask >> i & 1) buf += kNeeded[i] + " ";
        buf.resize(std::max(buf.size(), kNeededSizes[rng() % std::size(kNeededSizes)]), '.');
        out.push_back(std::move(buf));
    }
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

    // One literal group per magic, a few, and one per literal; each
    // selection's piece made the first time it is made, so that every piece
    // runs.
    for (std::size_t groups : {1u, 3u, 16u}) {
        auto filtered = build(kMix, true, groups, 1);
        ASSERT_TRUE(filtered);
        // The set really mixes both kinds.
        EXPECT_GT(filtered->gated_rule_count(), 18u);
        EXPECT_LT(filtered->gated_rule_count(), filtered->rule_count() - 8);
        EXPECT_EQ(filtered->rule_count(), plain->rule_count());
        std::set<std::string> seen;
        const RulePassCounts start = rule_pass_counts();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const RulePassCounts before = rule_pass_counts();
            auto a = rule_scan(filtered, inputs[i], 10s, true);
            ASSERT_LE(rule_pass_counts().passes - before.passes, 1u) << groups << " groups, input " << i;
            auto b = rule_scan(plain, inputs[i], 10s, true);
            ASSERT_TRUE(a.is_ok() && b.is_ok()) << i;
            ASSERT_EQ(*a, *b) << groups << " groups, input " << i << " of " << inputs[i].size() << " bytes";
            for (const auto& d : *a) seen.insert(d.name);
        }
        // The corpus reaches nearly every rule, gated or not, and every way
        // through the pieces: the whole set, the always rules alone, and
        // the always rules with the selected groups'.
        EXPECT_GE(seen.size(), 34u) << seen.size();
        for (const char* needs : {"three_of_four", "all_with_short", "bounded_pair", "bounded_or", "needs_named"})
            EXPECT_TRUE(seen.contains(needs)) << needs << ", " << groups << " groups";
        const RulePassCounts end = rule_pass_counts();
        const uint64_t whole = end.whole_passes - start.whole_passes, group = end.group_passes - start.group_passes;
        EXPECT_GT(group, 50u) << groups << " groups";
        EXPECT_GT(end.passes - start.passes - whole - group, 50u) << groups << " groups";
    }
}

// Every buffer gets at most one pass of the rule engine, whatever it
// selects: a buffer holding every rule's strings, and every file type's
// magic it can hold, runs the whole set once. A thread makes each piece's
// scanner once and reuses it.
TEST(Prefilter, OnePassPerBufferAndScannersMadeOnce) {
    auto plain = build(kMix, false);
    ASSERT_TRUE(plain);
    std::string every;
    for (const auto& f : kFragments) every += f + " ";
    for (std::size_t groups : {1u, 3u, 16u}) {
        auto filtered = build(kMix, true, groups, 1);
        ASSERT_TRUE(filtered);
        ASSERT_GT(filtered->group_count(), 3u);
        for (const std::string& head : {std::string(), std::string("MZ"), std::string("\x7f" "ELF", 4), std::string("..AB")}) {
            const std::string buffer = head + every;
            const RulePassCounts before = rule_pass_counts();
            auto a = rule_scan(filtered, buffer, 10s, true);
            const RulePassCounts after = rule_pass_counts();
            auto b = rule_scan(plain, buffer, 10s, true);
            ASSERT_TRUE(a.is_ok() && b.is_ok());
            EXPECT_EQ(*a, *b) << groups << " groups, head " << head;
            EXPECT_EQ(after.passes - before.passes, 1u) << groups << " groups, head " << head;
            EXPECT_EQ(after.whole_passes - before.whole_passes, 1u) << groups << " groups, head " << head;
        }
        // A buffer without a literal or magic of any group: the always
        // rules alone.
        const RulePassCounts before = rule_pass_counts();
        ASSERT_TRUE(rule_scan(filtered, std::string(5000, 'q'), 10s, true).is_ok());
        const RulePassCounts after = rule_pass_counts();
        EXPECT_EQ(after.passes - before.passes, 1u);
        EXPECT_EQ(after.whole_passes - before.whole_passes, 0u);
        EXPECT_EQ(after.group_passes - before.group_passes, 0u);

        // Once each way has run, more buffers make no scanner.
        auto inputs = generated_inputs();
        for (const auto& in : inputs) ASSERT_TRUE(rule_scan(filtered, in, 10s, true).is_ok());
        const RulePassCounts warm = rule_pass_counts();
        for (const auto& in : inputs) ASSERT_TRUE(rule_scan(filtered, in, 10s, true).is_ok());
        EXPECT_EQ(rule_pass_counts().scanners_made, warm.scanners_made) << groups << " groups";
        EXPECT_LE(rule_pass_counts().passes - warm.passes, inputs.size());
    }
}

// A selection's piece is compiled only once it has been made often enough
// (until then the whole set runs), and only so many selections get one.
TEST(Prefilter, GroupPiecesComeWithUseAndWithinTheirNumber) {
    RuleCompiler c;
    for (const auto& [name, text] : kMix) c.add_source(name, text);
    auto built = c.build(true, 16, 4, 1);
    ASSERT_TRUE(built.is_ok()) << built.error();
    const auto& rules = *built;
    auto passes = [&](const std::string& buffer) {
        const RulePassCounts before = rule_pass_counts();
        EXPECT_TRUE(rule_scan(rules, buffer, 10s, true).is_ok());
        const RulePassCounts after = rule_pass_counts();
        return std::pair{after.whole_passes - before.whole_passes, after.group_passes - before.group_passes};
    };
    const std::string first = "some text with a malicious-marker in it", second = "some text with a localmark in it";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(first), (std::pair<uint64_t, uint64_t>{1, 0})) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(first), (std::pair<uint64_t, uint64_t>{0, 1})) << i;
    // Another group selected as often: no piece left for it.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(passes(second), (std::pair<uint64_t, uint64_t>{1, 0})) << i;
}

// The passes one buffer gets of a prefiltered set, whole and of a piece,
// after checking that it gets one and finds what the unfiltered set finds.
using Passes = std::pair<uint64_t, uint64_t>;
Passes passes_of(const std::shared_ptr<const RuleSet>& rules, const std::shared_ptr<const RuleSet>& plain,
                 const std::string& buffer) {
    const RulePassCounts before = rule_pass_counts();
    auto got = rule_scan(rules, buffer, 10s, true);
    const RulePassCounts after = rule_pass_counts();
    auto want = rule_scan(plain, buffer, 10s, true);
    EXPECT_TRUE(got.is_ok() && want.is_ok());
    if (got.is_ok() && want.is_ok()) {
        EXPECT_EQ(*got, *want);
    }
    EXPECT_EQ(after.passes - before.passes, 1u);
    return Passes{after.whole_passes - before.whole_passes, after.group_passes - before.group_passes};
}

// A buffer that selects several groups runs the always rules with those
// groups' once that selection has been made often enough, or by enough
// bytes: a file with a literal of two groups, or a large library with a
// few, does not run the whole set for ever.
TEST(Prefilter, SelectionsOfSeveralGroupsGetAPieceOfTheirOwn) {
    // Sixty-four literal rules in sixteen groups, two rules of one file
    // type's magic alone, one rule on every buffer.
    std::string text = "rule elf_small { condition: uint32(0) == 0x464C457F and filesize < 100000 }\n"
                       "rule elf_sized { condition: uint32(0) == 0x464C457F and filesize > 10 }\n"
                       "rule huge { condition: filesize > 1000000000 }\n";
    auto literal = [](int i) { return "marker-" + std::to_string(i) + "-x"; };
    for (int i = 0; i < 64; ++i) text += "rule r" + std::to_string(i) + " { strings: $a = \"" + literal(i) + "\" condition: $a }\n";
    auto plain = build({{"t", text}}, false);
    RuleCompiler c;
    c.add_source("t", text);
    auto built = c.build(true, 16, 4, UINT32_MAX);
    ASSERT_TRUE(plain && built.is_ok());
    const auto& rules = *built;
    ASSERT_EQ(rules->group_count(), 17u);
    auto passes = [&](const std::string& buffer) { return passes_of(rules, plain, buffer); };
    // Five literals: at least two groups (a group holds four).
    std::string five;
    for (int i = 0; i < 5; ++i) five += literal(i) + " ";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(five), (Passes{1, 0})) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(five), (Passes{0, 1})) << i;
    // Fewer of the same groups run that piece at once.
    EXPECT_EQ(passes(literal(0) + " " + literal(3)), (Passes{0, 1}));
    // A file type's magic-only rules with a literal group of no magic.
    const std::string typed = "\x7f" "ELF " + literal(10);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(typed), (Passes{1, 0})) << i;
    EXPECT_EQ(passes(typed), (Passes{0, 1}));
    // One buffer of four uses' worth of bytes earns its piece at once.
    std::string large = "\x7f" "ELF " + five;
    large.resize(4 * 256 * 1024, 'q');
    EXPECT_EQ(passes(large), (Passes{0, 1}));
}

// Sixty-four rules of a literal each in sixteen groups, prefiltered so
// that a piece is earned by 4 uses or 128 KiB (a cover by 512 KiB) and one
// selection gets one.
struct OnePieceSet {
    static std::string literal(int i) { return "marker-" + std::to_string(i) + "-x"; }
    static std::string text() {
        std::string out;
        for (int i = 0; i < 64; ++i) out += "rule r" + std::to_string(i) + " { strings: $a = \"" + literal(i) + "\" condition: $a }\n";
        return out;
    }
    // Five literals from `from` on (at least two groups) in `size` bytes.
    static std::string five(int from, std::size_t size) {
        std::string out;
        for (int i = from; i < from + 5; ++i) out += literal(i) + " ";
        out.resize(std::max(size, out.size()), 'q');
        return out;
    }
    std::shared_ptr<const RuleSet> plain = build({{"t", text()}}, false);
    std::shared_ptr<const RuleSet> rules = [] {
        RuleCompiler c;
        c.add_source("t", text());
        auto built = c.build(true, 16, 4, 1);
        return built.is_ok() ? *built : nullptr;
    }();
    // The passes a buffer with `matches` rules matching gets.
    Passes passes(const std::string& buffer, std::size_t matches) const {
        auto want = rule_scan(plain, buffer, 10s, true);
        EXPECT_TRUE(want.is_ok() && want->size() == matches);
        return passes_of(rules, plain, buffer);
    }
};

// Large buffers whose selections come after the pieces are used up do not
// run the whole set for ever: once they add up to a few pieces' bytes, a
// cover is made holding the groups they selected, and each of them runs it.
TEST(Prefilter, LargeBuffersWithoutAPieceGetACover) {
    const OnePieceSet set;
    ASSERT_TRUE(set.plain && set.rules);
    ASSERT_EQ(set.rules->group_count(), 16u);
    auto passes = [&](const std::string& buffer) { return set.passes(buffer, buffer.size() < 64 ? 1 : 5); };
    // The one piece goes to a small file's selection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(passes(set.literal(63)), (Passes{1, 0})) << i;
    EXPECT_EQ(passes(set.literal(63)), (Passes{0, 1}));
    // Two large files of selections of their own: 512 KiB without a piece
    // make the cover, for the second file's groups and the first's.
    const std::string first = set.five(0, 256 * 1024), second = set.five(30, 256 * 1024);
    EXPECT_EQ(passes(first), (Passes{1, 0}));
    EXPECT_EQ(passes(second), (Passes{0, 1}));
    for (const std::string& again : {first, second}) EXPECT_EQ(passes(again), (Passes{0, 1}));
    // The piece still runs for its own selection.
    EXPECT_EQ(passes(set.literal(63)), (Passes{0, 1}));
}

// A buffer that alone weighs a cover's bytes, whose selection comes after
// the pieces and covers are used up, runs a piece made for its pass, not
// the whole set; a smaller one still runs the whole set.
TEST(Prefilter, ABufferOfACoversBytesWithoutAPieceRunsOneOfItsOwn) {
    const OnePieceSet set;
    ASSERT_TRUE(set.plain && set.rules);
    ASSERT_EQ(set.rules->group_count(), 16u);
    constexpr std::size_t kCover = 512 * 1024;
    for (int i = 0; i < 4; ++i) set.passes(set.five(59, 0), 5);
    // Two covers, the most a set makes, for two selections of their own.
    EXPECT_EQ(set.passes(set.five(0, kCover), 5), (Passes{0, 1}));
    EXPECT_EQ(set.passes(set.five(20, kCover), 5), (Passes{0, 1}));
    // A third selection: a piece of its own each time such a buffer comes.
    const std::string third = set.five(40, kCover);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(set.passes(third, 5), (Passes{0, 1})) << i;
    EXPECT_EQ(set.passes(set.five(40, kCover - 1), 5), (Passes{1, 0}));
}

// Such a buffer's own piece holds only the rules its literals can make
// true, with what they need: of its selected groups, the rules with one of
// their own literals in it, or what one of their needs asks for; a rule
// that a kept one names stays whether or not its own literal is there.
TEST(Prefilter, ABuffersOwnPieceHoldsTheRulesItsLiteralsCanMakeTrue) {
    // The sixty-four rules of a literal each, a rule that names another
    // (whose literal is not in the buffer: it stays, false), and a rule
    // that needs two of its three strings (or, for one, a literal).
    const std::string text = OnePieceSet::text() +
                             "rule absent { strings: $a = \"absent-marker-lit\" condition: $a }\n"
                             "rule names_absent { strings: $a = \"naming-marker-lit\" condition: $a and not absent }\n"
                             "rule two_of { strings: $x = \"need-x-marker\" $y = \"need-y-marker\" $z = \"need-z-marker\" "
                             "condition: 2 of them }\n"
                             // One of a literal or two of three strings, in a group
                             // a literal of another rule selects.
                             "rule either { strings: $w = \"either-marker-lit\" $x = \"either-x-marker\" "
                             "$y = \"either-y-marker\" $z = \"either-z-marker\" condition: $w or 2 of ($x, $y, $z) }\n"
                             "rule companion { strings: $a = \"companion-lit\" $b = \"either-marker-lit\" condition: $a or $b }\n"
                             // A file type's rule of its magic alone, and one with a literal.
                             "rule elf_any { condition: uint32(0) == 0x464C457F }\n"
                             "rule elf_marked { strings: $a = \"elf-marker-lit\" condition: uint32(0) == 0x464C457F and $a }\n";
    auto plain = build({{"t", text}}, false);
    RuleCompiler c;
    c.add_source("t", text);
    auto built = c.build(true, 16, 4, 1);
    ASSERT_TRUE(plain && built.is_ok());
    const auto& rules = *built;
    constexpr std::size_t kCover = 512 * 1024;
    auto sized = [](std::string s) {
        s.resize(kCover, 'q');
        return s;
    };
    // The one piece and the two covers go to selections of their own.
    for (int i = 0; i < 4; ++i) passes_of(rules, plain, OnePieceSet::five(59, 0));
    EXPECT_EQ(passes_of(rules, plain, OnePieceSet::five(0, kCover)), (Passes{0, 1}));
    EXPECT_EQ(passes_of(rules, plain, OnePieceSet::five(20, kCover)), (Passes{0, 1}));
    const struct {
        std::string buffer;
        std::size_t matches, held;  // the rules its own piece holds
    } cases[] = {
        // Five of the literal rules, in groups of five rules or more.
        {OnePieceSet::five(40, 0), 5, 5},
        // The rule that names another, and the one it names.
        {OnePieceSet::five(40, 0) + "naming-marker-lit", 6, 7},
        // One of the three strings: the rule cannot be true, it is left out.
        {OnePieceSet::five(40, 0) + "need-x-marker", 5, 5},
        {OnePieceSet::five(40, 0) + "need-x-marker need-z-marker", 6, 6},
        // Its group selected by another rule's literal, one of the three.
        {OnePieceSet::five(40, 0) + "companion-lit either-x-marker", 6, 6},
        {OnePieceSet::five(40, 0) + "companion-lit either-x-marker either-y-marker", 7, 7},
        // The magic's rule holds whatever literals the buffer has.
        {"\x7f" "ELF " + OnePieceSet::five(40, 0), 6, 6},
        {"\x7f" "ELF " + OnePieceSet::five(40, 0) + "elf-marker-lit", 7, 7},
    };
    for (const auto& k : cases) {
        const std::string buffer = sized(k.buffer);
        auto want = rule_scan(plain, buffer, 10s, true);
        ASSERT_TRUE(want.is_ok());
        EXPECT_EQ(want->size(), k.matches) << k.buffer;
        const RulePassCounts before = rule_pass_counts();
        EXPECT_EQ(passes_of(rules, plain, buffer), (Passes{0, 1})) << k.buffer;
        EXPECT_EQ(rule_pass_counts().lone_rules - before.lone_rules, k.held) << k.buffer;
    }
}

// Threads that meet new selections at once compile their pieces two at a
// time: a compiler's working memory is many times the piece it makes, and
// every thread holding one at the same moment would make the scan's peak.
// A thread whose piece must wait runs the whole set meanwhile and gets its
// piece on a later buffer.
TEST(Prefilter, PiecesCompileAFewAtATime) {
    std::string text;
    auto literal = [](int i) { return "marker-" + std::to_string(i) + "-x"; };
    for (int i = 0; i < 4000; ++i) text += "rule r" + std::to_string(i) + " { strings: $a = \"" + literal(i) + "\" condition: $a }\n";
    auto rules = build({{"t", text}}, true, 16, 1);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->group_count(), 16u);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<int> got_piece(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Literals far apart: each thread's own selection.
            const std::string buffer = literal(t * 487) + " " + literal(t * 487 + 250);
            start.arrive_and_wait();
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!got_piece[t] && std::chrono::steady_clock::now() < until) {
                const RulePassCounts before = rule_pass_counts();
                auto found = rule_scan(rules, buffer, 10s, true);
                if (!found.is_ok() || found->size() != 2) return;
                got_piece[t] = rule_pass_counts().group_passes > before.group_passes;
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got_piece[t]) << "thread " << t;
    EXPECT_LE(rules->most_pieces_compiling(), 2u);
}

// A set whose every rule is gated: a buffer that selects nothing gets no
// pass of the rule engine at all, however many rules the set holds.
TEST(Prefilter, NoPassForABufferThatSelectsNothing) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "rule r" + std::to_string(i) + " { strings: $a = \"marker-" + std::to_string(i * 7919) + "-x\" condition: $a }\n";
    auto rules = build({{"many", text}}, true);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->gated_rule_count(), 3000u);
    const RulePassCounts before = rule_pass_counts();
    for (int i = 0; i < 100; ++i) {
        auto r = rule_scan(rules, "nothing that any rule looks for", 10s, true);
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(rule_pass_counts().passes, before.passes);
    auto hit = rule_scan(rules, "xx marker-" + std::to_string(12 * 7919) + "-x xx", 10s, true);
    ASSERT_TRUE(hit.is_ok());
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0].name, "r12");
}

// A condition that needs k of its strings, or a small buffer, opens its
// group only on a buffer with all it needs: fewer of its literals, or a
// buffer past the size, run no pass. The alternatives of an `or`, a string
// without a literal, a size test the other way round still open it on
// less.
TEST(Prefilter, GroupsOpenOnlyOnBuffersWithWhatTheirConditionsNeed) {
    const std::string a = "alpha-marker1", b = "bravo-marker2", c = "charlie-mark3", d = "delta-marker4";
    // A rule over the strings named (every one declared must be used).
    auto rule = [](const std::string& name, const std::string& ids, const std::string& condition) {
        static const std::map<char, std::string> kText = {
            {'a', "alpha-marker1"}, {'b', "bravo-marker2"}, {'c', "charlie-mark3"}, {'d', "delta-marker4"}, {'w', "ab"}};
        std::string out = "rule " + name + " { strings: ";
        for (char id : ids) out += std::string("$") + id + " = \"" + kText.at(id) + "\" ";
        return out + "condition: " + condition + " }\n";
    };
    auto padded = [](std::string s, std::size_t size) {
        s.resize(size, '.');
        return s;
    };
    struct Case {
        std::string rules;
        std::string buffer;
        bool pass;
    };
    const Case cases[] = {
        {rule("r", "abcd", "3 of them"), a + " " + b, false},
        {rule("r", "abcd", "3 of them"), a + " " + d + " " + b, true},
        {rule("r", "abcd", "2 of ($a, $b, $c) and $d"), c + " " + d + " " + a, true},
        {rule("r", "abcd", "2 of ($a, $b) or 2 of ($c, $d)"), a + " " + c, false},
        {rule("r", "abcd", "2 of ($a, $b) or 2 of ($c, $d)"), c + " " + d, true},
        {rule("r", "ab", "$a or $b"), b, true},
        {rule("r", "abc", "any of them"), c, true},
        {rule("r", "abc", "1 of them"), c, true},
        {rule("r", "abc", "all of them"), c + " " + b + a, true},
        {rule("r", "abc", "$a and ($b or $c)"), a + " " + c, true},
        // A string without a literal may be one of the k.
        {rule("r", "abw", "2 of ($a, $b, $w)"), a, true},
        {rule("r", "abw", "3 of ($a, $b, $w)"), a, false},
        {rule("r", "abw", "3 of ($a, $b, $w)"), b + a, true},
        // A rule named in a condition needs what its own condition needs.
        {rule("r", "abc", "2 of them") + rule("s", "d", "r or $d"), d, true},
        {rule("r", "abc", "2 of them") + rule("s", "d", "r or $d"), b, false},
        // A file-type magic with them.
        {rule("r", "abc", "uint16(0) == 0x5A4D and 2 of them"), "MZ" + a, false},
        {rule("r", "abc", "uint16(0) == 0x5A4D and 2 of them"), "MZ" + a + c, true},
        {rule("r", "abc", "uint16(0) == 0x5A4D and 2 of them"), "ZM" + a + c, false},
        // The buffer's size.
        {rule("r", "ab", "$a and $b and filesize < 100"), padded(a + b, 100), false},
        {rule("r", "ab", "$a and $b and filesize < 100"), padded(a + b, 99), true},
        {rule("r", "ab", "$a and $b and filesize <= 1KB"), padded(a + b, 1024), true},
        {rule("r", "ab", "$a and $b and filesize <= 1KB"), padded(a + b, 1025), false},
        {rule("r", "ab", "2MB > filesize and $a and $b"), padded(a + b, 2 << 20), false},
        {rule("r", "ab", "filesize > 100 and $a and $b"), padded(a + b, 200), true},
        {rule("r", "a", "filesize < 100 and $a"), padded(a, 200), false},
        {rule("r", "abc", "2 of them and filesize < 100"), padded(a + c, 99), true},
        {rule("r", "abc", "2 of them and filesize < 100"), padded(a + c, 100), false},
        {rule("r", "abc", "($a and $b and filesize < 100) or $c"), padded(a + b, 200), false},
        {rule("r", "abc", "($a and $b and filesize < 100) or $c"), padded(c, 200), true},
        {rule("r", "ab", "($a and $b and filesize < 100) or ($a and $b)"), padded(a + b, 200), true},
        {rule("r", "ab", "$a and $b and (filesize < 100 or filesize > 150)"), padded(a + b, 200), true},
        {rule("r", "ab", "$a and $b and (filesize < 100 or filesize < 300)"), padded(a + b, 200), true},
        {rule("r", "ab", "$a and $b and (filesize < 100 or filesize < 300)"), padded(a + b, 300), false},
        {rule("r", "ab", "$a and $b and not filesize > 100"), padded(a + b, 200), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules + " over " + c.buffer.substr(0, 60));
        auto rules = build({{"t", c.rules}}, true, 16, 1);
        ASSERT_TRUE(rules);
        ASSERT_EQ(rules->gated_rule_count(), rules->rule_count());
        const RulePassCounts before = rule_pass_counts();
        ASSERT_TRUE(rule_scan(rules, c.buffer, 10s, true).is_ok());
        EXPECT_EQ(rule_pass_counts().passes - before.passes, c.pass ? 1u : 0u);
    }
}

// A long literal gates by a window of it that is itself rare: a buffer with
// only its common part, however long, selects nothing.
TEST(Prefilter, LongLiteralsGateByARareWindow) {
    struct Case {
        const char* literal;
        std::string common;  // in ordinary files
    };
    const Case cases[] = {
        {"This program cannot be run in DOS mode", "This program is free software; you can redistribute it"},
        {"--------------------------------BEGIN EVIL KEY--------", std::string(80, '-') + "\nBEGIN"},
        {"Failed to create the remote thread in the victim process", "error: Failed to create directory"},
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "rule r" + std::to_string(i) + " { strings: $a = \"" + cases[i].literal + "\" condition: $a }\n";
    auto rules = build({{"long", text}}, true);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->gated_rule_count(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].literal);
        const RulePassCounts before = rule_pass_counts();
        auto none = rule_scan(rules, cases[i].common, 10s, true);
        ASSERT_TRUE(none.is_ok());
        EXPECT_TRUE(none->empty());
        EXPECT_EQ(rule_pass_counts().passes, before.passes);
        auto hit = rule_scan(rules, std::string("xx ") + cases[i].literal + " xx", 10s, true);
        ASSERT_TRUE(hit.is_ok());
        ASSERT_EQ(hit->size(), 1u);
        EXPECT_EQ((*hit)[0].name, "r" + std::to_string(i));
    }
}

// Rules whose literals are too common to gate a group of their own still
// spare a buffer that holds none of them the rule pass, as long as random
// bytes would hardly ever hold one; a rule with no such gate runs on every
// buffer, and so do all the rules that run beside it.
TEST(Prefilter, AlwaysRulesRunOnlyOnBuffersWithTheirLiterals) {
    struct Case {
        const char* rules;
        std::string hit;  // holds a literal of theirs
        bool on_every_buffer;
    };
    const Case cases[] = {
        {R"(rule w { strings: $a = "format" condition: $a })", "format", false},
        {R"(rule w { strings: $a = "PRIVMSG" $b = "NICK" condition: all of them })", "PRIVMSG NICK", false},
        {R"(rule w { strings: $a = "From:" $b = "Subject:" $c = "X-Attachment-Id" condition: $a and $b and not $c })",
         "From: Subject:", false},
        {R"(rule w { strings: $a = "format" nocase condition: $a })", "FoRmAt", false},
        {R"(rule w { strings: $h = { 00 00 00 02 00 } condition: $h })", std::string("\0\0\0\x02\0", 5), false},
        {R"(rule w { strings: $a = "format" condition: $a } rule s { condition: w or g })", "format", false},
        {R"(rule w { strings: $a = "format" condition: not $a })", "format", true},
        {R"(rule w { strings: $a = "format" condition: $a or filesize > 10 })", "format", true},
        {R"(rule w { strings: $a = "format" $b = "ab" condition: any of them })", "format", true},
        {R"(rule w { strings: $a = "wyle" condition: $a })", "wyle", false},
        {R"(rule w { strings: $a = "forma" nocase condition: $a })", "FORma", false},
        // Three bytes, or four letters of any case: in random bytes too often.
        {R"(rule w { strings: $a = "wyl" condition: $a })", "wyl", true},
        {R"(rule w { strings: $a = "form" nocase condition: $a })", "form", true},
        // A hex string without such a literal gates as a pattern, when its
        // fixed bytes and nibbles make enough bits.
        {R"(rule w { strings: $h = { FE 4D ?? 8D 4? ?? 50 5? FF } condition: $h })",
         std::string("\xFE\x4D\x13\x8D\x4E\x77\x50\x5A\xFF", 9), false},
        {R"(rule w { strings: $h = { 11 ?2 33 ?4 55 } condition: $h })", std::string("\x11\xA2\x33\xB4\x55", 5), false},
        {R"(rule w { strings: $h = { 6A 30 [2] 6A 33 [5] 6A 37 [1-3] 6A 32 } condition: $h })",
         std::string("\x6A\x30..\x6A\x33.....\x6A\x37...\x6A\x32", 19), false},
        {R"(rule w { strings: $h = { ( 0F 82 ?? ?? 00 00 | 72 ?? ) ( 81 | 41 81 ) ?? 24 02 AA } condition: $h })",
         std::string("\x72\x99\x41\x81\x55\x24\x02\xAA", 8), false},
        {R"(rule w { strings: $h = { 11 22 [10-] 33 44 } condition: $h })", "\x11\x22" + std::string(20, '.') + "\x33\x44", false},
        {R"(rule w { strings: $h = { 11 22 [0-5000] 33 44 } condition: $h })", "\x11\x22" + std::string(3000, '.') + "\x33\x44",
         false},
        {R"(rule w { strings: $h = { 4D ?? 5A ?? 50 } condition: $h })", "M.Z.P", true},
        // So does a regular expression, its classes and repeats kept.
        {R"(rule w { strings: $r = /id=[A-F0-9]{32}/ condition: $r })", "id=" + std::string(16, 'A') + std::string(16, '7'), false},
        {R"(rule w { strings: $r = /a[0-9]b[0-9]c[0-9]d[0-9]e/ condition: $r })", "a1b2c3d4e", false},
        {R"(rule w { strings: $r = /ab[0-9]cd[0-9]ef/ nocase condition: $r })", "AB1cD2eF", false},
        {R"(rule w { strings: $r = /ab(cd)?[0-9]{0,3}ef/ condition: $r })", "abef abcd12ef", false},
        {R"(rule w { strings: $r = /ab.cd/s condition: $r })", "ab\ncd", false},
        {R"(rule w { strings: $r = /a\Db\Dc\Dd\De/ condition: $r })", "a-b-c-d-e", false},
        {R"(rule w { strings: $r = /a.b.c/ condition: $r })", "a-b-c", true},
        {R"(rule w { strings: $r = /ab(cd)?e/ condition: $r })", "abe", true},
        {R"(rule w { strings: $r = /a[0-9]b[0-9]c[0-9]d[0-9]e/ wide condition: $r })", std::string("a\0" "1\0b\0" "2\0c\0" "3\0d\0" "4\0e\0", 18), false},
        {R"(rule w { strings: $r = /a(b|cd)[0-9]{2,}e/ wide ascii condition: $r })", std::string("a\0" "c\0d\0" "1\0" "2\0" "3\0e\0", 14), false},
        {R"(rule w { strings: $r = /a(b|cd)[0-9]{2,}e/ wide ascii condition: $r })", "ab12345e", false},
        {R"(global rule w { strings: $a = "format" condition: $a })", "format", true},
        // A `false` alternative adds nothing; `not false` holds everywhere.
        {R"(rule w { strings: $a = "format" condition: $a or false })", "format", false},
        {R"(rule w { strings: $a = "format" condition: false or $a })", "format", false},
        {R"(rule w { strings: $a = "format" condition: $a or not false })", "format", true},
        {R"(rule w { condition: not false })", "format", true},
    };
    std::mt19937_64 rng(31337);
    std::string random(64 * 1024, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    // The always rules are most of the set: a buffer that selects the group
    // runs the whole set, one that selects nothing the always rules or none.
    const std::string gated = R"(rule g { strings: $a = "abcd1234" condition: $a })";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        const std::vector<std::pair<std::string, std::string>> sources = {{"t", gated + "\n" + c.rules}};
        auto plain = build(sources, false);
        auto filtered = build(sources, true);
        ASSERT_TRUE(plain && filtered);
        ASSERT_EQ(filtered->gated_rule_count(), 1u);
        for (const std::string& buffer : {random, "xx " + c.hit + " xx", random + c.hit, "xx abcd1234 " + c.hit}) {
            const RulePassCounts before = rule_pass_counts();
            auto got = rule_scan(filtered, buffer, 10s, true);
            const uint64_t passes = rule_pass_counts().passes - before.passes;
            auto want = rule_scan(plain, buffer, 10s, true);
            ASSERT_TRUE(got.is_ok() && want.is_ok());
            EXPECT_EQ(*got, *want);
            EXPECT_EQ(passes, buffer == random && !c.on_every_buffer ? 0u : 1u) << buffer.size() << " bytes";
        }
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
