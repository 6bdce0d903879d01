// The two keepers of an instance: "rt-plazos" answers every permission
// event still open at its deadline, and "rt-supervisor" ends the process
// when the reader or the deadline keeper stops beating, because processes
// waiting on unanswered events would otherwise hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/realtime/reader.hpp"
#include "vorlandmere/realtime/tables.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::realtime {

inline constexpr std::chrono::milliseconds kDeadlineCycle{50};
inline constexpr std::chrono::milliseconds kWatchdogCycle{1000};
inline constexpr uint64_t kWatchdogGapMs = 3000;
inline constexpr uint64_t kStallMs = 8000;

struct DeadlineKeeper {
    std::shared_ptr<service::ServiceState> state;
    std::shared_ptr<const std::atomic<bool>> stop;
    Heartbeat heartbeat;
    BusySlots* busy = &process_tables().busy;
    Timing timing;
};

// The pending list and one walk over it, apart from the thread so that a
// test can drive it.
class DeadlineList {
public:
    void push(WeakEventRef event) { pending_.push_back(std::move(event)); }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    // Drops gone and answered events from the head, answers those past
    // their deadline, stops at the first one still due later.
    void walk(bool allow, Instant now, const BusySlots& busy);

private:
    std::deque<WeakEventRef> pending_;
};

// The body of "rt-plazos": returns when the deadline channel disconnects, or
// once the stop flag is set and nothing is pending.
void deadline_watchdog(const DeadlineKeeper& keeper, Receiver<WeakEventRef>& channel);

struct Stall {
    std::string thread;
    uint64_t secs = 0;
};

// The supervisor's judgement, one check at a time: a check 3 s or more
// after the previous one (a suspend, a stopped machine) is not judged; a
// heartbeat more than 8 s old is a stall, the reader's looked at first.
class StallJudge {
public:
    explicit StallJudge(uint64_t start_ms) : previous_(start_ms) {}
    std::optional<Stall> check(uint64_t now_ms, uint64_t lector, uint64_t plazos);

private:
    uint64_t previous_;
};

// The text the supervisor leaves as the reason of the emergency exit.
std::string stall_reason(const Stall& stall);

struct Supervisor {
    std::shared_ptr<const std::atomic<bool>> stop;
    Heartbeat lector;
    Heartbeat plazos;
    std::function<uint64_t()> millis = heartbeat_now;
    std::function<void(std::chrono::milliseconds)> sleep;  // unset: the real sleep
    std::function<void(std::string_view reason)> on_stall;  // unset: the emergency exit
};

// The body of "rt-supervisor": returns when the stop flag is set.
void thread_watchdog(const Supervisor& supervisor);

}  // namespace vorlandmere::realtime
