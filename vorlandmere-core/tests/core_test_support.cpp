#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vorlandmere/core/scan.hpp"

namespace vorlandmere::testing {

// The helpers speak in the engine's own types.
using namespace vorlandmere::core;
namespace {
// Messages are checked in English; the language is fixed at the first one.
const bool kEnglish = [] { return setenv("VORLANDMERE_ANV_LANG", "en", 1) == 0; }();
}  // namespace

// A fixture command's bound only catches a hang: compressing tens of MiB
// takes seconds on a quiet machine and minutes on a loaded one.
constexpr int kFixtureCommandBound = 300;

void sh(const TempDir& dir, const std::string& command) {
    (void)kEnglish;
    auto r = run_program({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + command}, {}, kFixtureCommandBound);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::string sh_output(const std::string& command) {
    auto r = run_program({"/bin/sh", "-c", command}, {}, kFixtureCommandBound);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
}

ScanState make_state(const Limits& l, uint64_t data_size) {
    ScanLimits limits;
    limits.max_files = l.files;
    limits.max_extracted = l.extracted;
    limits.max_ratio = l.ratio;
    limits.max_file_size = l.file_size;
    limits.stream_cap = l.stream_cap;
    limits.max_depth = 8;
    return make_scan_state(limits, instant_after(monotonic_now(), 60, 0), l.top_size ? l.top_size : data_size,
                           std::nullopt);
}

std::vector<std::string> Collected::names() const {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.first);
    return out;
}

}  // namespace vorlandmere::testing
