// How the number of literal groups changes the rule pass on a real rule set:
// the build time and the time of the rule pass alone over a set of files,
// for several group counts and for the whole set unsplit, on one thread.
//
//   bench_rule_groups RULES_DIR FILE_OR_DIR... [--rounds N] [--limit-mb N] [--groups N]
//
// --groups N builds only that variant (0: the whole set), so that the
// process's peak memory is that variant's.
//
// The files are read into memory first (at most --limit-mb, default 512, in
// all); each round alternates the variants; medians with their ranges. The
// first round also counts the rule engine's passes by kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/core/rules.hpp"

namespace fs = std::filesystem;
using namespace vorlandmere::core;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's resident memory now.
double resident_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * 4096.0 / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RULES_DIR FILE_OR_DIR... [--rounds N] [--limit-mb N]\n", argv[0]);
        return 2;
    }
    int rounds = 3;
    uint64_t limit = 512ull << 20;
    std::vector<std::string> targets;
    std::optional<std::size_t> only;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--limit-mb" && i + 1 < argc) limit = uint64_t(std::atoll(argv[++i])) << 20;
        else if (a == "--groups" && i + 1 < argc) only = std::size_t(std::atoll(argv[++i]));
        else targets.push_back(a);
    }
    std::vector<std::pair<std::string, std::string>> sources;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(argv[1], ec))
        if (e.path().extension() == ".yara" || e.path().extension() == ".yar") sources.emplace_back(e.path().string(), slurp(e.path()));
    std::sort(sources.begin(), sources.end());
    std::vector<std::string> files;
    uint64_t bytes = 0;
    for (const auto& t : targets) {
        std::vector<fs::path> paths;
        if (fs::is_directory(t, ec)) {
            for (auto it = fs::recursive_directory_iterator(t, fs::directory_options::skip_permission_denied, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                if (!ec && !it->is_symlink(ec) && it->is_regular_file(ec)) paths.push_back(it->path());
        } else {
            paths.push_back(t);
        }
        std::sort(paths.begin(), paths.end());
        for (const auto& p : paths) {
            if (bytes >= limit) break;
            files.push_back(slurp(p));
            bytes += files.back().size();
        }
    }
    std::printf("%zu rule files, %zu files of %.1f MB, %d rounds, median [range]\n", sources.size(), files.size(),
                double(bytes) / 1e6, rounds);

    struct Variant {
        std::string label;
        bool split;
        std::size_t groups;
        std::shared_ptr<const RuleSet> set;
        std::vector<double> build, pass;
    };
    std::vector<Variant> variants = {{"whole set", false, 0, {}, {}, {}}};
    for (std::size_t g : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) variants.push_back({std::to_string(g) + " groups", true, g, {}, {}, {}});
    if (only) std::erase_if(variants, [&](const Variant& v) { return v.groups != *only; });
    for (int r = 0; r < rounds; ++r) {
        for (auto& v : variants) {
            const auto t0 = Clock::now();
            RuleCompiler c;
            for (const auto& [name, text] : sources) c.add_source(name, text);
            auto built = c.build(v.split, v.groups);
            if (built.is_err()) {
                std::fprintf(stderr, "%s\n", built.error().c_str());
                return 1;
            }
            v.set = *built;
            const auto t1 = Clock::now();
            std::size_t hits = 0;
            const RulePassCounts before = rule_pass_counts();
            for (const auto& f : files)
                if (auto m = rule_scan(v.set, f, std::chrono::seconds(60), true); m.is_ok()) hits += m->size();
            const RulePassCounts after = rule_pass_counts();
            const auto t2 = Clock::now();
            v.build.push_back(std::chrono::duration<double>(t1 - t0).count());
            v.pass.push_back(std::chrono::duration<double>(t2 - t1).count());
            // At most one pass of the rule engine per file: over the whole
            // set, over the always rules with the selected groups', or over the
            // always rules alone (none when those are no rules).
            const uint64_t passes = after.passes - before.passes, whole = after.whole_passes - before.whole_passes,
                           group = after.group_passes - before.group_passes;
            if (r == 0)
                std::printf("  %-10s %zu detections, %zu groups; %zu files: %lu passes (%lu whole set, %lu with a group, %lu "
                            "always rules alone); resident now %.0f MiB\n",
                            v.label.c_str(), hits, v.set->group_count(), files.size(), (unsigned long)passes,
                            (unsigned long)whole, (unsigned long)group, (unsigned long)(passes - whole - group), resident_mib());
        }
    }
    auto show = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.3f s [%.3f-%.3f]", v[v.size() / 2], v.front(), v.back());
        return std::string(buf);
    };
    for (const auto& v : variants)
        std::printf("  %-10s build %-26s rule pass %s\n", v.label.c_str(), show(v.build).c_str(), show(v.pass).c_str());
    return 0;
}
