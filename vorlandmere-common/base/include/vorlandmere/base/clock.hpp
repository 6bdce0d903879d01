// Time sources. Code that waits or stamps takes a Clock so tests can drive time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "vorlandmere/base/rfc3339.hpp"

namespace vorlandmere {

struct Clock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<DateTime()> wall;  // UTC
};

// The real clocks.
const Clock& system_clock();

// A clock that moves only when told; copies share the same time.
class ManualClock {
public:
    explicit ManualClock(DateTime wall_start = DateTime{1767225600, 0, 0});  // 2026-01-01T00:00:00Z
    void advance(std::chrono::nanoseconds d);
    void set_wall(DateTime t);
    Clock clock() const;

private:
    struct State {
        std::mutex mu;
        std::chrono::steady_clock::time_point mono;
        DateTime wall;
    };
    std::shared_ptr<State> st_;
};

}  // namespace vorlandmere
