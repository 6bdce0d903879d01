// Rules that compare a whole buffer's digest with constants, answered
// beside the rule engine: the same matches as Debian's yara command gives
// for the same rules, on the file they name, a near miss, an empty file and
// a file of many of the digester's slices; and
// the condition forms taken out against those left to the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "digest_rules.hpp"
#include "vorlandmere/core/rules.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Fixture {
    std::map<std::string, std::string> files;
    std::string rules;
    // A namespace of its own whose global rule no file of the fixture meets.
    std::string guarded;
    // The rules whose digest disjuncts are taken out, and the rest.
    std::set<std::string> taken, left;
};

Fixture make_fixture() {
    Fixture f;
    const std::string target = "the file the digest rules name\n";
    std::string near = target;
    near[4] ^= 1;
    std::string large((4u << 20) + 12345, '\0');  // many 64 KiB slices, the last one short
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = char((i * 2654435761u) >> 13);
    f.files = {{"target", target}, {"near", near}, {"empty", ""}, {"large", large}};

    const BufferDigests d = buffer_digests(target, kDigestMd5 | kDigestSha1 | kDigestSha256);
    const BufferDigests l = buffer_digests(large, kDigestMd5 | kDigestSha1 | kDigestSha256);
    const std::string md5 = hex_encode(d.md5), sha1 = hex_encode(d.sha1), sha256 = hex_encode(d.sha256);
    const std::string size = std::to_string(target.size());
    const std::string head_md5 = hex_encode(buffer_digests(std::string_view(target).substr(0, target.size() - 1), kDigestMd5).md5);
    const std::string near_md5 = hex_encode(buffer_digests(near, kDigestMd5).md5);
    const std::string zeros(32, '0');

    // Taken out: the forms the real rule sets use, and a few around them.
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"md5_alone", "hash.md5(0, filesize) == \"" + md5 + "\""},
        {"sha1_sized_or", "filesize < 1MB and hash.sha1(0,filesize) == \"" + sha1 + "\" or\n"
                          "        hash.sha1(0, filesize) == \"" + hex_encode(l.sha1) + "\""},
        {"sha256_constant_first", "\"" + sha256 + "\" == hash.sha256(0, filesize)"},
        {"strings_or_digest", "any of them or\n        hash.md5(0, filesize) == \"" + zeros + "\" or\n"
                              "        hash.md5(0, filesize) == \"" + md5 + "\""},
        {"upper_case_constant", "hash.md5(0, filesize) == \"" + upper(md5) + "\""},
        {"size_excludes", "filesize > " + size + " and hash.md5(0, filesize) == \"" + md5 + "\""},
        {"size_in_kb", "filesize <= 1KB and 0x20 > filesize and hash.md5(0, filesize) == \"" + md5 + "\""},
        {"parenthesised", "(hash.md5(0, filesize) == \"" + zeros + "\" or hash.sha1(0, filesize) == \"" + sha1 +
                              "\") and " + size + " == filesize"},
        {"empty_md5", "hash.md5(0, filesize) == \"d41d8cd98f00b204e9800998ecf8427e\""},
        {"short_constant", "hash.sha256(0, filesize) == \"" + md5 + "\""},
        {"large_md5", "hash.md5(0, filesize) == \"" + hex_encode(l.md5) + "\""},
    };
    // Left to the engine: another range, a negation, a magic test, a
    // string joined by `and`, a rule another names, a private rule (and a
    // namespace with a global rule, and forms the language does not take,
    // below).
    const std::vector<std::pair<std::string, std::string>> left = {
        {"range_less_one", "hash.md5(0, filesize - 1) == \"" + head_md5 + "\""},
        {"negated", "not (hash.md5(0, filesize) == \"" + near_md5 + "\")"},
        {"with_magic", "uint16(0) == 0x6874 and hash.md5(0, filesize) == \"" + md5 + "\""},
        {"strings_and_digest", "$a and hash.md5(0, filesize) == \"" + md5 + "\""},
        {"named_by_another", "hash.md5(0, filesize) == \"" + md5 + "\""},
        {"names_another", "named_by_another"},
        {"named_by_prefix", "hash.md5(0, filesize) == \"" + md5 + "\""},
        {"names_by_prefix", "any of (named_by_p*)"},
        {"uses_private", "private_digest"},
    };
    f.rules = "import \"hash\"\n\nprivate rule private_digest { condition: hash.md5(0, filesize) == \"" + md5 + "\" }\n";
    for (const auto* group : {&taken, &left})
        for (const auto& [name, condition] : *group) {
            // `any of them` names a string none of the files holds.
            const bool strings = condition.find("$a") != std::string::npos || condition.find("them") != std::string::npos;
            const std::string string = condition.find("them") != std::string::npos ? "in none of them" : "the file";
            f.rules += "rule " + name + " {\n" + (name == "md5_alone" ? "    meta:\n        threat = \"Digest.Named\"\n" : "") +
                       (strings ? "    strings:\n        $a = \"" + string + "\"\n" : "") + "    condition:\n        " +
                       condition + "\n}\n";
            (group == &taken ? f.taken : f.left).insert(name);
        }
    f.guarded = "import \"hash\"\nglobal rule guard { condition: filesize > 1MB }\n"
                "rule guarded_md5 { condition: hash.md5(0, filesize) == \"" + md5 + "\" }\n";
    return f;
}

TEST(DigestRules, TakesOutTheWholeBufferDigestFormsAndLeavesTheRest) {
    const Fixture f = make_fixture();
    std::vector<std::pair<std::string, std::string>> sources = {{"digests", f.rules}, {"guarded", f.guarded}};
    const auto taken = take_digest_rules(sources);
    EXPECT_EQ(sources[1].second, f.guarded);
    std::set<std::string> names;
    for (const auto& r : taken) {
        EXPECT_EQ(r.ns, "digests");
        names.insert(r.identifier);
    }
    EXPECT_EQ(names, f.taken);
    // The engine's text keeps every line where it was, and its compiler
    // still takes it.
    const std::string& text = sources[0].second;
    EXPECT_EQ(text.size(), f.rules.size());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(f.rules.begin(), f.rules.end(), '\n'));
    EXPECT_NE(text.find("condition:\n        false"), std::string::npos);
    // Where the rule is an error (no hash module, a unit after a
    // hexadecimal number) it is left for the compiler to say so.
    const std::string digest = "hash.md5(0, filesize) == \"" + std::string(32, '0') + "\"";
    for (const std::string& faulty : {"rule r { condition: " + digest + " }",
                                     "import \"hash\" rule r { condition: filesize < 0x1KB and " + digest + " }"}) {
        SCOPED_TRACE(faulty);
        std::vector<std::pair<std::string, std::string>> one = {{"n", faulty}};
        EXPECT_TRUE(take_digest_rules(one).empty());
        EXPECT_EQ(one[0].second, faulty);
        RuleCompiler compiler;
        compiler.add_source("n", faulty);
        EXPECT_TRUE(compiler.build().is_err());
    }
}

TEST(DigestRules, SameMatchesAsTheYaraCommand) {
    const Fixture f = make_fixture();
    testing::TempDir tmp;
    const std::string rules_file = tmp / "digests.yar";
    testing::write_file(rules_file, f.rules);
    const std::string guarded_file = tmp / "guarded.yar";
    testing::write_file(guarded_file, f.guarded);
    const std::string corpus = tmp / "corpus";
    std::filesystem::create_directory(corpus);
    for (const auto& [name, bytes] : f.files) testing::write_file(corpus + "/" + name, bytes);
    auto oracle = testing::run_program({"yara", "-r", "digests:" + rules_file, "guarded:" + guarded_file, corpus}, {}, 60);
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::map<std::string, std::set<std::string>> want;
    std::istringstream lines(oracle.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sp = line.find(' ');
        std::string rule = line.substr(0, sp);
        if (rule == "md5_alone") rule = "Digest.Named";
        want[std::filesystem::path(line.substr(sp + 1)).filename().string()].insert(rule);
    }
    // The fixture reaches what it means to: every accepted form matches
    // the file it names and no other, or none at all where the engine's
    // digest could never equal its constant.
    const std::set<std::string> on_target = {"Digest.Named",      "sha1_sized_or",    "sha256_constant_first", "strings_or_digest",
                                             "size_in_kb",        "parenthesised",    "with_magic",            "strings_and_digest",
                                             "named_by_another",  "names_another",    "named_by_prefix",       "names_by_prefix",
                                             "uses_private",      "range_less_one",   "negated"};
    EXPECT_EQ(want["target"], on_target);
    EXPECT_TRUE(want["large"].contains("large_md5") && want["large"].contains("sha1_sized_or"));

    for (bool prefilter : {true, false}) {
        RuleCompiler compiler;
        compiler.add_source("digests", f.rules);
        compiler.add_source("guarded", f.guarded);
        auto built = compiler.build(prefilter);
        ASSERT_TRUE(built.is_ok()) << built.error();
        const auto& set = *built;
        EXPECT_EQ(set->digest_kinds(), unsigned(kDigestMd5 | kDigestSha1 | kDigestSha256));
        // The engine still holds every rule, with its metadata.
        EXPECT_EQ(set->rule_count(), f.taken.size() + f.left.size() + 3);
        for (const auto& [name, bytes] : f.files) {
            SCOPED_TRACE(name + (prefilter ? " (prefilter)" : " (whole set)"));
            std::set<std::string> expected = want[name];
            // The digests made here, or by a digester, or by one that knew
            // the SHA-256 already.
            const Sha256Digest sha = sha256(bytes);
            BufferDigester plain(bytes, kDigestSha256), informed(bytes, kDigestSha256 | set->digest_kinds(), &sha);
            for (BufferDigester* digester : {static_cast<BufferDigester*>(nullptr), &plain, &informed}) {
                auto got = rule_scan(set, bytes, 10s, true, digester);
                ASSERT_TRUE(got.is_ok()) << got.error();
                std::set<std::string> names;
                for (const auto& d : *got) {
                    names.insert(d.name);
                    EXPECT_EQ(d.kind, records::DetectionKind::Rule);
                }
                EXPECT_EQ(names, expected);
                EXPECT_EQ(got->size(), names.size());  // each rule once
            }
        }
    }
}

TEST(DigestRules, OneReadGivesEachDigestAsAloneAndTheDigesterAgrees) {
    std::string bytes((4u << 20) + 65537, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + (i >> 9));
    const unsigned all = kDigestMd5 | kDigestSha1 | kDigestSha256;
    const BufferDigests together = buffer_digests(bytes, all);
    EXPECT_EQ(together.kinds, all);
    EXPECT_EQ(together.md5, buffer_digests(bytes, kDigestMd5).md5);
    EXPECT_EQ(together.sha1, buffer_digests(bytes, kDigestSha1).sha1);
    EXPECT_EQ(together.sha256, sha256(bytes));
    EXPECT_EQ(hex_encode(buffer_digests("abc", kDigestMd5).md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_encode(buffer_digests("abc", kDigestSha1).sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Asked for a kind it was not told of, a digester computes it then.
    BufferDigester d(bytes, kDigestSha256);
    const BufferDigests& got = d.get(all);
    EXPECT_EQ(got.kinds, all);
    EXPECT_EQ(got.md5, together.md5);
    EXPECT_EQ(got.sha1, together.sha1);
    EXPECT_EQ(got.sha256, together.sha256);
}

}  // namespace
}  // namespace vorlandmere::core
