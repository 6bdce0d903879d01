// Work spread over a few threads for the steps of building a rule set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "vorlandmere/base/cpus.hpp"

namespace vorlandmere::core {

// Calls fn(0) ... fn(n - 1), at most `most` at once (nor more than the
// processors this process may use): this thread and helpers each take the
// next call as they finish one, so calls start in their order. A helper
// that cannot be started leaves the rest to fewer threads.
template <class Fn>
void run_spread(std::size_t n, std::size_t most, const Fn& fn) {
    const std::size_t threads = std::min<std::size_t>({n, usable_processors().value_or(1), most});
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (auto& t : helpers) t.join();
}

}  // namespace vorlandmere::core
