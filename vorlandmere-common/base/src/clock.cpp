/*
 * Supplies the real clock and one moved by hand. Clocks taken from a ManualClock share its
 * mutex-guarded state, so they follow later changes and keep that state alive.
 */
#include "vorlandmere/base/clock.hpp"

namespace vorlandmere {

const Clock& system_clock() {
    static const Clock c{[] { return std::chrono::steady_clock::now(); }, [] { return utc_now(); }};
    return c;
}

ManualClock::ManualClock(DateTime wall_start) : st_(std::make_shared<State>()) {
    st_->mono = std::chrono::steady_clock::time_point{};
    st_->wall = wall_start;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(st_->mu);
    st_->mono += d;
    int64_t total = static_cast<int64_t>(st_->wall.nanos) + d.count();
    int64_t secs = total / 1000000000, ns = total % 1000000000;
    // Division truncates toward zero, so stepping back needs a borrow: nanos 0 minus 1 gives secs
    // 0 and ns -1, corrected to -1 and 999999999.
    if (ns < 0) { ns += 1000000000; --secs; }
    st_->wall.unix_seconds += secs;
    st_->wall.nanos = static_cast<uint32_t>(ns);
}

void ManualClock::set_wall(DateTime t) {
    std::lock_guard lk(st_->mu);
    st_->wall = t;
}

Clock ManualClock::clock() const {
    auto st = st_;
    return Clock{[st] { std::lock_guard lk(st->mu); return st->mono; },
                 [st] { std::lock_guard lk(st->mu); return st->wall; }};
}

}  // namespace vorlandmere
