// Shared by the scan engine's tests: English messages, fixture files made by
// real tools, and a scan state with chosen limits.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "containers.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
inline void PrintTo(const ContainerOutcome& o, std::ostream* os) {
    const char* k[] = {"Done", "Note", "Bomb"};
    *os << k[int(o.kind)] << "(\"" << o.text << "\", " << o.ratio << ")";
}
}  // namespace vorlandmere::core

namespace vorlandmere::testing {

// The helpers speak in the engine's own types.
using namespace vorlandmere::core;

// Runs a shell command line in `dir`; fails the test when it fails.
void sh(const TempDir& dir, const std::string& command);
// The bytes a shell pipeline writes to its standard output.
std::string sh_output(const std::string& command);

struct Limits {
    uint64_t files = 1000;
    uint64_t extracted = 64ull << 20;
    uint64_t ratio = 100;
    uint64_t file_size = 16ull << 20;
    uint64_t stream_cap = UINT64_MAX;
    uint64_t top_size = 0;  // 0: the size of the data under test
};
ScanState make_state(const Limits& l, uint64_t data_size);

// Records what a reader hands to the pipeline.
struct Collected {
    std::vector<std::pair<std::string, std::string>> entries;
    EntryFn fn() {
        return [this](const std::string& name, std::string bytes) { entries.emplace_back(name, std::move(bytes)); };
    }
    std::vector<std::string> names() const;
};

}  // namespace vorlandmere::testing
