// A real rule set, split into its groups, against Debian's yara command:
// files holding each rule's strings in an executable, a script and a data
// framing give every file the same set of matching rules, and the split set
// gives exactly what the whole set gives.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "vorlandmere/core/rules.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shared benchmark rule set, next to the source tree (or where
// VORLANDMERE_BENCH_RULES says).
std::string rules_dir() {
    if (const char* env = std::getenv("VORLANDMERE_BENCH_RULES")) return env;
    return std::string(VORLANDMERE_TEST_DATA_DIR) + "/../../../../shared/bench/rules-rl/yara";
}

TEST(RuleGroups, AgreeWithTheYaraCommandOnARealRuleSet) {
    const std::string dir = rules_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no rule set at " << dir;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".yara" || e.path().extension() == ".yar") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 100u);

    testing::TempDir tmp;
    const std::string corpus = tmp / "corpus";
    fs::create_directory(corpus);
    auto made = testing::run_program(
        {testing::python3(), std::string(VORLANDMERE_TEST_DATA_DIR) + "/rule_literal_files.py", dir, corpus}, {}, 120);
    ASSERT_EQ(made.status, 0) << made.err;

    // Each file in a namespace of its own, as the engine loads them.
    std::vector<std::string> yara{"yara", "-r", "-p", "4"};
    RuleCompiler grouped, one_group, whole;
    for (std::size_t i = 0; i < files.size(); ++i) {
        yara.push_back("n" + std::to_string(i) + ":" + files[i]);
        const std::string text = testing::read_file(files[i]);
        for (RuleCompiler* c : {&grouped, &one_group, &whole}) c->add_source(files[i], text);
    }
    yara.push_back(corpus);
    auto oracle = testing::run_program(yara, {}, 240);
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::map<std::string, std::set<std::string>> want;
    std::istringstream lines(oracle.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sp = line.find(' ');
        want[fs::path(line.substr(sp + 1)).filename().string()].insert(line.substr(0, sp));
    }

    auto a = grouped.build();
    auto b = one_group.build(true, 1);
    auto c = whole.build(false);
    ASSERT_TRUE(a.is_ok() && b.is_ok() && c.is_ok());
    const auto& split = *a;
    // Nearly every rule is gated, by a literal or by its file-type test,
    // and the rule set is held in more than one piece.
    EXPECT_GT(split->gated_rule_count(), split->rule_count() * 9 / 10);
    EXPECT_GT(split->group_count(), 2u);
    EXPECT_EQ(split->rule_count(), (*c)->rule_count());
    EXPECT_EQ((*b)->rule_count(), (*c)->rule_count());

    std::set<std::string> matched;
    std::size_t scanned = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        const std::string name = e.path().filename().string();
        const std::string data = testing::read_file(e.path().string());
        auto got = rule_scan(split, data, 30s, true);
        auto got_one = rule_scan(*b, data, 30s, true);
        auto plain = rule_scan(*c, data, 30s, true);
        ASSERT_TRUE(got.is_ok() && got_one.is_ok() && plain.is_ok()) << name;
        EXPECT_EQ(*got, *plain) << name;
        EXPECT_EQ(*got_one, *plain) << name;
        std::set<std::string> names;
        for (const auto& d : *got) names.insert(d.name);
        EXPECT_EQ(names, want[name]) << name;
        matched.insert(names.begin(), names.end());
        ++scanned;
    }
    EXPECT_GT(scanned, 3000u);
    // The files reach a good part of the rules that can match without a
    // real signed executable.
    EXPECT_GT(matched.size(), 200u);
}

// The split set costs about what the whole set does, not a compiler's
// working buffers per piece: each set is built in a child of its own,
// whose peak memory is measured.
TEST(RuleGroups, TheSplitSetHoldsLittleMoreThanTheWholeOne) {
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    const std::string dir = rules_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no rule set at " << dir;
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".yara" || e.path().extension() == ".yar")
            sources.emplace_back(e.path().string(), testing::read_file(e.path().string()));
    auto peak_mib = [&](bool split) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            RuleCompiler c;
            for (const auto& [name, text] : sources) c.add_source(name, text);
            auto built = c.build(split);
            if (built.is_err() || (split && (*built)->group_count() < 10)) ::_exit(254);
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            ::_exit(int(std::min<long>(u.ru_maxrss / 1024, 250)));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    };
    const int whole = peak_mib(false);
    const int split = peak_mib(true);
    ASSERT_LT(whole, 200);
    EXPECT_LT(split, whole + 48) << "whole " << whole << " MiB";
}

}  // namespace
}  // namespace vorlandmere::core
