// The enrolled client's cycle: a signed heartbeat with the service's
// status, the console's commands run in order, the confirmation of a
// firewall change a central policy made, and the event shipping. Failures
// are counted and warned about at most hourly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/console/client.hpp"
#include "vorlandmere/console/commands.hpp"
#include "vorlandmere/console/shipping.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::console {

inline constexpr std::chrono::seconds kMinInterval{15};
inline constexpr std::chrono::seconds kConfirmSoon{5};
inline constexpr std::chrono::milliseconds kIdleCheck{500};
inline constexpr std::chrono::seconds kHeartbeatWarnEvery{3'600};

// `console.interval_secs` as the cycle uses it: 15 when 15 or less.
std::chrono::seconds heartbeat_interval(uint64_t interval_secs);

// The text of `policy.applied`: the id and an unsigned 64-bit version (one
// leading "+" allowed), later words ignored unless the third is a version
// as well (an id holding white space); nothing otherwise.
std::optional<PolicyRef> parse_policy_applied(std::string_view text);
// The file read; nothing when it is missing or unreadable.
std::optional<PolicyRef> read_policy_applied(const std::string& console_dir);

// What the cycle works with besides the shared state; tests replace them.
struct HeartbeatEnv {
    std::string console_dir = std::string(kConsoleDir);
    std::string host_root = "/";
    Waiter waiter;
    CommandEnv commands;
};

// What the cycle keeps from one heartbeat to the next.
struct HeartbeatState {
    uint32_t failures = 0;  // in a row, saturating
    bool failing = false;   // a warning was logged in this run of failures
    std::optional<std::chrono::steady_clock::time_point> next_warning;
};

class HeartbeatCycle {
public:
    HeartbeatCycle(service::StatePtr state, const ConsoleSession& session, uint64_t interval_secs,
                   HeartbeatEnv env = {});

    // The loop until `stop` is set; the first cycle runs at once.
    void run(const std::atomic<bool>& stop);

    // One cycle from the taking of the firewall flag to the next deadline;
    // false when the stop flag ended it after the heartbeat.
    bool cycle(const std::atomic<bool>& stop);

    // The payload of the next heartbeat.
    std::string payload() const;

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    std::chrono::seconds interval() const { return interval_; }
    const HeartbeatState& state() const { return beat_; }

private:
    // The heartbeat: the command list, or the error text of the failure.
    Result<HeartbeatResponse, std::string> send();
    void succeeded(bool confirm);
    void failed(const std::string& error, bool confirm);

    service::StatePtr state_;
    const ConsoleSession& session_;
    std::chrono::seconds interval_;
    HeartbeatEnv env_;
    EventShipper shipper_;
    HeartbeatState beat_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace vorlandmere::console
