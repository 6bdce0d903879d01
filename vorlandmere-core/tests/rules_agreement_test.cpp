// The real rule sets of ../shared/bench, split into their groups, against
// Debian's yara command: files holding each rule's strings in an
// executable, a script and a data framing give every file the same set of
// matching rules, and the split set gives exactly what the whole set gives,
// in at most one pass of the rule engine per file.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "vorlandmere/core/rules.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "prefilter.hpp"

namespace vorlandmere::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A shared benchmark rule set: its folder under ../shared/bench next to the
// source tree (or under VORLANDMERE_BENCH_DIR), and what the agreement test
// expects of it.
struct BenchSet {
    const char* name;
    const char* folder;
    std::size_t matched;  // rules the generated files reach, at least
};

const BenchSet kBenchSets[] = {{"rl", "rules-rl/yara", 200}, {"yr", "rules-yr", 400}};

void PrintTo(const BenchSet& set, std::ostream* os) { *os << set.name; }

std::string bench_dir() {
    if (const char* env = std::getenv("VORLANDMERE_BENCH_DIR")) return env;
    return std::string(VORLANDMERE_TEST_DATA_DIR) + "/../../../../shared/bench";
}

std::string set_dir(const BenchSet& set) { return bench_dir() + "/" + set.folder; }

class RuleGroups : public ::testing::TestWithParam<BenchSet> {};

// The set's rule files, in order.
std::vector<std::string> rule_files(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".yara" || e.path().extension() == ".yar") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A set that is missing fails the test where CI is set (a test skipped
// there would hide a lost input) and skips it elsewhere.
#define REQUIRE_BENCH_SET(dir)                                                                               \
    do {                                                                                                     \
        std::error_code missing;                                                                             \
        if (!fs::is_directory(dir, missing)) {                                                               \
            if (std::getenv("CI")) GTEST_FAIL() << "no rule set at " << (dir) << " (CI is set: it must be there)"; \
            GTEST_SKIP() << "no rule set at " << (dir);                                                     \
        }                                                                                                    \
    } while (0)

TEST_P(RuleGroups, AgreeWithTheYaraCommandOnARealRuleSet) {
    const std::string dir = set_dir(GetParam());
    REQUIRE_BENCH_SET(dir);
    const std::vector<std::string> files = rule_files(dir);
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

    // Each selection's piece made the first time it is made, so that many
    // pieces run; the files of literals make many selections, and enough
    // pieces to hold most of them.
    auto a = grouped.build(true, 16, 1, 48);
    auto b = one_group.build(true, 1, 1, 16);
    auto c = whole.build(false);
    ASSERT_TRUE(a.is_ok() && b.is_ok() && c.is_ok());
    const auto& split = *a;
    // Nearly every rule is gated, by a literal or by its file-type test,
    // and the rule set is held in more than one piece.
    EXPECT_GT(split->gated_rule_count(), split->rule_count() * 9 / 10);
    EXPECT_GT(split->group_count(), 2u);
    EXPECT_EQ(split->rule_count(), (*c)->rule_count());
    EXPECT_EQ((*b)->rule_count(), (*c)->rule_count());

    // The yara command names rules by identifier, the engine by their
    // threat name when they have one.
    std::map<std::string, std::string> shown;
    for (const auto& r : split->list_rules()) {
        std::string name = r.identifier;
        for (const auto& [key, value] : r.meta)
            if (key == "threat" && std::holds_alternative<std::string>(value)) name = std::get<std::string>(value);
        shown.emplace(r.identifier, name);
    }
    for (auto& [file, names] : want) {
        std::set<std::string> mapped;
        for (const auto& n : names) mapped.insert(shown.contains(n) ? shown[n] : n);
        names = std::move(mapped);
    }

    // The files on a few threads (each with its scanners), compared here.
    struct Scanned {
        std::string name;
        Result<std::vector<records::Detection>, std::string> got = err(std::string()), got_one = err(std::string()),
                                                           plain = err(std::string());
        uint64_t passes = 0, whole_passes = 0, group_passes = 0;
    };
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(corpus)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Scanned> results(paths.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
                Scanned& r = results[i];
                r.name = paths[i].filename().string();
                const std::string data = testing::read_file(paths[i].string());
                const RulePassCounts before = rule_pass_counts();
                r.got = rule_scan(split, data, 30s, true);
                const RulePassCounts after = rule_pass_counts();
                r.passes = after.passes - before.passes;
                r.whole_passes = after.whole_passes - before.whole_passes;
                r.group_passes = after.group_passes - before.group_passes;
                r.got_one = rule_scan(*b, data, 30s, true);
                r.plain = rule_scan(*c, data, 30s, true);
            }
        });
    for (auto& w : workers) w.join();

    std::set<std::string> matched;
    std::size_t scanned = 0;
    RulePassCounts split_passes;
    for (const Scanned& r : results) {
        const std::string& name = r.name;
        ASSERT_TRUE(r.got.is_ok() && r.got_one.is_ok() && r.plain.is_ok()) << name;
        EXPECT_LE(r.passes, 1u) << name;
        split_passes.whole_passes += r.whole_passes;
        split_passes.group_passes += r.group_passes;
        EXPECT_EQ(*r.got, *r.plain) << name;
        EXPECT_EQ(*r.got_one, *r.plain) << name;
        std::set<std::string> names;
        for (const auto& d : *r.got) names.insert(d.name);
        EXPECT_EQ(names, want[name]) << name;
        matched.insert(names.begin(), names.end());
        ++scanned;
    }
    EXPECT_GT(scanned, 3000u);
    // The files reach a good part of the rules that can match without a
    // real signed executable.
    EXPECT_GT(matched.size(), GetParam().matched);
    // Most files ran less than the whole set; some ran a selection's piece.
    EXPECT_LT(split_passes.whole_passes, scanned / 2);
    EXPECT_GT(split_passes.group_passes, 0u);

    // A buffer holding a literal of every group (and of every member of its
    // needs), behind each magic the groups test for (at an offset a file
    // may well have): it selects every group that magic allows, and gets one
    // pass (over the whole set where those groups hold more than half of
    // it), with the whole set's matches.
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& f : files) sources.emplace_back(f, testing::read_file(f));
    const PrefilterPlan plan = plan_prefilter(sources, 16);
    std::string every;
    std::set<PrefilterMagic> magics;
    for (const auto& g : plan.groups) {
        if (!g.literals.empty()) every += g.literals.front().bytes + " ";
        for (const auto& n : g.needs)
            for (const auto& member : n.members) every += member.front().bytes + " ";
        if (g.magic && g.magic->offset < 65536) magics.insert(*g.magic);
    }
    std::vector<std::string> buffers = {every};
    for (const auto& m : magics) buffers.push_back(std::string(m.offset, '\0') + m.bytes + every);
    EXPECT_GE(buffers.size(), 3u);
    uint64_t whole_passes = 0;
    for (const auto& data : buffers) {
        const RulePassCounts before = rule_pass_counts();
        auto got = rule_scan(split, data, 60s, true);
        const RulePassCounts after = rule_pass_counts();
        auto plain = rule_scan(*c, data, 60s, true);
        ASSERT_TRUE(got.is_ok() && plain.is_ok());
        const std::string head = data.substr(0, std::min<std::size_t>(data.size(), 8));
        EXPECT_EQ(*got, *plain) << "buffer starting " << ::testing::PrintToString(head);
        EXPECT_EQ(after.passes - before.passes, 1u) << "buffer starting " << ::testing::PrintToString(head);
        whole_passes += after.whole_passes - before.whole_passes;
    }
    EXPECT_GT(whole_passes, 0u);
}

// The plan reads the sources a few at once: it is the one they give read
// in turn, on a real set of hundreds of sources of every size.
TEST_P(RuleGroups, ThePlanIsTheSameReadOnOneThreadOrOnSeveral) {
    const std::string dir = set_dir(GetParam());
    REQUIRE_BENCH_SET(dir);
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& f : rule_files(dir)) sources.emplace_back(f, testing::read_file(f));
    ASSERT_GT(sources.size(), 20u);
    const PrefilterPlan in_turn = plan_prefilter(sources, 16, 1);
    ASSERT_GT(in_turn.groups.size(), 10u);
    for (std::size_t threads : {kPlanThreads, std::size_t(7)}) {
        const PrefilterPlan at_once = plan_prefilter(sources, 16, threads);
        EXPECT_TRUE(at_once == in_turn) << threads << " threads";
    }
}

// Random bytes hold no rule's strings: a buffer of them runs no pass of the
// rule engine at all (up to some MiB: a rule whose only gate is four bytes
// long is in a random buffer of 8 MiB once in 512). The whole set: a rule
// that compares a digest of the whole file is answered beside the engine,
// which reads that part of it as `false`.
TEST_P(RuleGroups, RandomBytesRunNoPass) {
    const std::string dir = set_dir(GetParam());
    REQUIRE_BENCH_SET(dir);
    RuleCompiler grouped;
    for (const auto& f : rule_files(dir)) grouped.add_source(f, testing::read_file(f));
    auto built = grouped.build(true);
    ASSERT_TRUE(built.is_ok()) << built.error();
    const auto& rules = *built;
    ASSERT_GT(rules->group_count(), 10u);
    std::mt19937_64 rng(4242);
    for (std::size_t size : {std::size_t(4096), std::size_t(64) << 10, std::size_t(1) << 20}) {
        std::string random(size, '\0');
        for (auto& c : random) c = static_cast<char>(rng());
        const RulePassCounts before = rule_pass_counts();
        auto found = rule_scan(rules, random, 60s, true);
        ASSERT_TRUE(found.is_ok()) << found.error();
        EXPECT_TRUE(found->empty()) << size;
        EXPECT_EQ(rule_pass_counts().passes - before.passes, 0u) << size << " bytes";
    }
}

// The split set costs about what the whole set does, not a compiler's
// working buffers per piece: each set is built in a child of its own,
// whose peak memory is measured.
TEST_P(RuleGroups, TheSplitSetHoldsLittleMoreThanTheWholeOne) {
    const std::string dir = set_dir(GetParam());
    REQUIRE_BENCH_SET(dir);
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".yara" || e.path().extension() == ".yar")
            sources.emplace_back(e.path().string(), testing::read_file(e.path().string()));
    // The child's growth: it starts with the memory of this process, which
    // earlier tests may have grown. What the built set holds is what stays
    // resident once the memory freed by the compilers is given back; the
    // peak of the build itself depends on how its two compilers' working
    // memory happens to overlap, so it is no measure of what the set keeps.
    auto held_mib = [&](bool split) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto resident_kib = [] {
                long pages = 0, resident = 0;
                std::ifstream("/proc/self/statm") >> pages >> resident;
                return resident * (::sysconf(_SC_PAGESIZE) / 1024);
            };
            (void)::malloc_trim(0);
            const long start_kib = resident_kib();
            RuleCompiler c;
            for (const auto& [name, text] : sources) c.add_source(name, text);
            auto built = c.build(split);
            if (built.is_err() || (split && (*built)->group_count() < 10)) ::_exit(254);
            (void)::malloc_trim(0);
            ::_exit(int(std::clamp<long>((resident_kib() - start_kib) / 1024, 0, 250)));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    };
    const int whole = held_mib(false);
    const int split = held_mib(true);
    ASSERT_LT(whole, 200);
    EXPECT_LT(split, whole + 48) << "whole " << whole << " MiB";
}

INSTANTIATE_TEST_SUITE_P(SharedSets, RuleGroups, ::testing::ValuesIn(kBenchSets),
                         [](const ::testing::TestParamInfo<BenchSet>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlandmere::core
