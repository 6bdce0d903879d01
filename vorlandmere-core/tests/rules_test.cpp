/*
 * Compiles small rule texts and checks what a scan reports against exact expected values: names,
 * order, metadata, private rules, the time limit and compile errors. The usual path is compile()
 * to build a RuleSet from one source, scan() to run it over a string, and rule_det() to build the
 * detection to compare with. Comparing whole vectors checks the order as well as the content. The
 * last test takes its expected matches from the yara command, which has to be installed where the
 * tests run.
 */
#include "vorlandmere/core/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;

// A failed build is recorded as a test failure with the compiler's message, and the caller then
// gets a null pointer, because EXPECT does not end the test.
std::shared_ptr<const RuleSet> compile(const std::string& text) {
    RuleCompiler c;
    c.add_source("test.yar", text);
    auto built = c.build();
    EXPECT_TRUE(built.is_ok()) << built.error();
    return built.is_ok() ? *built : nullptr;
}

// A scan error comes back as an empty list, but the EXPECT has already failed the test by then, so
// a check for "no detections" cannot pass because of an error.
std::vector<records::Detection> scan(const std::shared_ptr<const RuleSet>& rules, std::string_view data, bool pua = true) {
    auto r = rule_scan(rules, data, 5s, pua);
    EXPECT_TRUE(r.is_ok()) << r.error();
    return r.is_ok() ? *r : std::vector<records::Detection>{};
}

// The defaults, High and "malware", are what a rule without metadata is reported with; the
// location stays empty.
records::Detection rule_det(std::string name, records::Severity s = records::Severity::High, std::string category = "malware") {
    return records::Detection{std::move(name), records::DetectionKind::Rule, s, std::move(category), {}};
}

TEST(RuleScan, MetadataTable) {
    auto rules = compile(R"(
        rule plain { condition: true }
        rule alta { meta: severity = " Alta " condition: true }
        rule bogus { meta: severity = "severe" condition: true }
        rule typed { meta: severity = true threat = 5 condition: true }
        rule later { meta: threat = "First" threat = "Second" category = "a" category = "b"
                     severity = "low" severity = "critical" severity = "nonsense" condition: true }
        rule lowered { meta: severity = "MEDIA" category = "test" condition: true }
    )");
    // Unknown severities ("severe") and values that are not strings (true, 5) fall back to the
    // defaults. Of repeated keys the last usable one wins: "low", "critical", "nonsense" gives
    // Critical. Severity ignores case. The list is sorted by reported name in byte order, so
    // "Second" comes before "alta".
    EXPECT_EQ(scan(rules, "x"), (std::vector<records::Detection>{
                                    rule_det("Second", records::Severity::Critical, "b"),
                                    rule_det("alta"),
                                    rule_det("bogus"),
                                    rule_det("lowered", records::Severity::Medium, "test"),
                                    rule_det("plain"),
                                    rule_det("typed"),
                                }));
}

// A deriva_de value drops the detection reported under that name. Both values of a repeated key
// count, or "Other" would have let Family.Generic through. The comparison is case-sensitive:
// "case.name" leaves Case.Name standing.
TEST(RuleScan, SupersededPuaAndOrder) {
    auto rules = compile(R"(
        rule base { meta: threat = "Family.Generic" condition: true }
        rule derived { meta: threat = "Family.Variant" deriva_de = "Family.Generic" deriva_de = "Other" condition: true }
        rule cased { meta: threat = "Case.Name" condition: true }
        rule cased_child { meta: threat = "Case.Child" deriva_de = "case.name" condition: true }
        rule adware { meta: category = "pua" deriva_de = "Hidden.By.Pua" condition: true }
        rule hidden { meta: threat = "Hidden.By.Pua" condition: true }
        rule shouty { meta: category = "PUA" condition: true }
        rule b { condition: true }
        rule B { condition: true }
        rule ab { condition: true }
        rule a { condition: true }
    )");
    auto names = [](const std::vector<records::Detection>& ds) {
        std::vector<std::string> out;
        for (const auto& d : ds) out.push_back(d.name);
        return out;
    };
    // With PUA reporting off, adware is gone but Hidden.By.Pua is still dropped, so a PUA finding
    // supersedes others even when it is not reported itself. Only the exact category "pua" is
    // filtered, which is why shouty stays.
    EXPECT_EQ(names(scan(rules, "x", false)),
              (std::vector<std::string>{"B", "Case.Child", "Case.Name", "Family.Variant", "a", "ab", "b", "shouty"}));
    EXPECT_EQ(names(scan(rules, "x", true)), (std::vector<std::string>{"B", "Case.Child", "Case.Name", "Family.Variant",
                                                                       "a", "ab", "adware", "b", "shouty"}));
}

TEST(RuleScan, PrivateRulesAreNotReported) {
    auto rules = compile(R"(
        private rule marker { strings: $m = "MARK" condition: $m }
        rule uses_marker { condition: marker }
        rule other { strings: $o = "nothing here" condition: $o }
    )");
    // The private marker still has to be evaluated, as uses_marker depends on it; only its own
    // detection is left out.
    EXPECT_EQ(scan(rules, "xxMARKxx"), (std::vector<records::Detection>{rule_det("uses_marker")}));
    EXPECT_TRUE(scan(rules, "clean").empty());
}

TEST(RuleScan, TimeLimitStopsASlowRule) {
    // Each byte is 'a' (97), so the sum is 194 and the inner condition always holds. No loop can
    // stop early, and 200000 x 200000 steps take far longer than the limit.
    auto rules = compile(R"(
        rule slow { condition: for all i in (0..filesize - 1) : (
                                   for all j in (0..filesize - 1) : (uint8(i) + uint8(j) < 1000)) }
    )");
    std::string data(200000, 'a');
    auto start = std::chrono::steady_clock::now();
    auto r = rule_scan(rules, data, 100ms, true);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "scan timed out");
    // The upper bound leaves room for the delay before the scanner notices the limit; the lower
    // one shows that it did not give up early.
    EXPECT_LT(took, 2s);
    EXPECT_GE(took, 100ms);
}

TEST(RuleScan, ScannerFollowsTheRuleSetAndThreads) {
    auto first = compile("rule first { condition: true }");
    auto second = compile("rule second { condition: true }");
    // Going back to the first set on the same thread shows that a scanner kept from an earlier
    // call is not used with the wrong rules.
    EXPECT_EQ(scan(first, "x"), (std::vector<records::Detection>{rule_det("first")}));
    EXPECT_EQ(scan(second, "x"), (std::vector<records::Detection>{rule_det("second")}));
    EXPECT_EQ(scan(first, "x"), (std::vector<records::Detection>{rule_det("first")}));

    // One rule set, many threads scanning at once, each with its scanner.
    auto shared = compile(R"(rule hit { strings: $a = "needle" condition: $a })");
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        // The loop counter is captured by value because it changes while the threads run. The rest
        // is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string data = (i + t) % 2 ? "hay needle hay" : "hay hay";
                auto r = rule_scan(shared, data, 5s, true);
                // Odd i + t has the needle and must give one detection, even must give none. Each
                // correct scan counts, so the total is 8 x 200 = 1600.
                if (r.is_ok() && r->size() == ((i + t) % 2 ? 1u : 0u)) ++hits;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(hits.load(), 1600);
    // The rule set stays alive while this thread's scanner refers to it.
    scan(shared, "needle");
    std::weak_ptr<const RuleSet> weak = shared;
    shared.reset();
    EXPECT_FALSE(weak.expired());
    // Scanning with another set makes this thread's scanner let go of the old one. The weak
    // pointer can expire only if the joined threads have released it too.
    scan(first, "x");
    EXPECT_TRUE(weak.expired());
}

TEST(RuleCompile, ErrorsNameTheOrigin) {
    RuleCompiler c;
    c.add_source("vendor.yar", "rule ok { condition: true }");
    c.add_source("local:mine.yar", "rule broken {\n condition: nonsense_identifier }");
    // A later source does not hide the first fault.
    c.add_source("more.yar", "rule more {\n\n condition: other_nonsense }");
    auto built = c.build();
    ASSERT_TRUE(built.is_err());
    EXPECT_EQ(built.error().rfind("local:mine.yar(2): ", 0), 0u) << built.error();
    EXPECT_NE(built.error().find("nonsense_identifier"), std::string::npos);
}

// Debian's yara command is the oracle for which rules match which files.
TEST(RuleScan, MatchesAgreeWithTheYaraCommand) {
    const std::string rules_text = R"(
        rule text_marker { strings: $a = "malicious-marker" condition: $a }
        rule nocase_word { strings: $a = "EvilPayload" nocase condition: $a }
        rule wide_word { strings: $a = "wideword" wide condition: $a }
        rule hex_seq { strings: $h = { 7F 45 4C 46 ?? 01 } condition: $h at 0 }
        rule regex_url { strings: $r = /https?:\/\/[a-z]{3,10}\.example\/[0-9]+/ condition: $r }
        rule two_of { strings: $a = "alpha" $b = "beta" $c = "gamma" condition: 2 of them }
        rule small_file { condition: filesize < 16 }
        private rule priv_zeros { strings: $z = { 00 00 00 00 00 00 00 00 } condition: $z }
        rule zeros_and_marker { condition: priv_zeros and text_marker }
        rule counted { strings: $x = "xx" condition: #x >= 3 }
        rule never { condition: false }
    )";
    testing::TempDir tmp;
    testing::write_file(tmp / "rules.yar", rules_text);
    std::string corpus = tmp / "corpus";
    ::mkdir(corpus.c_str(), 0755);
    // Contents with NUL bytes are given an explicit length, since a plain literal would end at the
    // first one. "\x7f" stands apart from "ELF" because E would be read as another hex digit.
    const std::map<std::string, std::string> files = {
        {"empty", ""},
        {"marker.txt", "this has a malicious-marker inside and more text beyond sixteen"},
        {"nocase.txt", "padding padding evilpayload padding padding"},
        {"wide.bin", std::string("w\0i\0d\0e\0w\0o\0r\0d\0", 16) + std::string(20, ' ')},
        {"elf.bin", std::string("\x7f" "ELF\x02\x01\x01\x00", 8) + std::string(64, '\0')},
        {"url.txt", "see http://abcde.example/12345 and longer text beyond sixteen"},
        {"two.txt", "alpha and gamma but no other greek letter, longer than sixteen"},
        {"one.txt", "alpha alone in a file that is longer than sixteen bytes"},
        {"tiny", "short"},
        {"both.bin", std::string(8, '\0') + "malicious-marker plus padding to be long"},
        {"xx.txt", "xx-xx-xx and more than sixteen bytes of text"},
    };
    for (const auto& [name, data] : files) testing::write_file(corpus + "/" + name, data);

    auto yara = testing::run_program({"yara", "-r", tmp / "rules.yar", corpus}, {}, 60);
    ASSERT_EQ(yara.status, 0) << yara.err;
    std::map<std::string, std::set<std::string>> want;
    std::istringstream lines(yara.out);
    for (std::string line; std::getline(lines, line);) {
        // Each output line is the rule name, a space and the path, so the text after the last
        // slash is the key into files.
        std::size_t sp = line.find(' ');
        std::string path = line.substr(sp + 1);
        want[path.substr(path.rfind('/') + 1)].insert(line.substr(0, sp));
    }
    // Without this, a command that printed nothing would agree with a scanner that found nothing.
    ASSERT_FALSE(want.empty());

    auto rules = compile(rules_text);
    for (const auto& [name, data] : files) {
        std::set<std::string> got;
        for (const auto& d : scan(rules, data)) got.insert(d.name);
        // A file the command did not list, such as one.txt, gets an empty set here, so it must
        // have no detections either.
        EXPECT_EQ(got, want[name]) << name;
    }
}

}  // namespace
}  // namespace vorlandmere::core
