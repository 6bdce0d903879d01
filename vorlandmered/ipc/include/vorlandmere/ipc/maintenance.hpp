// The control socket's maintenance and firewall requests: rootkit and
// integrity runs, signature update, telemetry preview and send, reload, and
// the firewall's status, apply, confirm, revert and C2 removal. Each runs to
// its end on the connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/ipc/reply.hpp"
#include "vorlandmere/ipc/request.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::ipc {

// How long the requests that wait on the service wait; tests shorten them.
struct TimeLimits {
    std::chrono::milliseconds reload{60'000};
    std::chrono::milliseconds firewall_apply{20'000};
    std::chrono::milliseconds integrity{600'000};
};

struct ReloadWait {
    enum class Kind : uint8_t { Success, Failure, Running };
    Kind kind = Kind::Running;
    std::string error;  // the reload's reason when it failed
};

// Waits until `target` reloads have finished, at most `limit` from now, then
// gives the outcome of the last finished one; still running when the count
// did not get there or no outcome was recorded.
ReloadWait wait_reload(service::ServiceState& state, uint64_t target, std::chrono::milliseconds limit);

// A single IPv4 or IPv6 address in its textual form (no prefix length).
std::optional<config::FwAddress> parse_ip(std::string_view text);

// Fills `reply` for a maintenance or firewall request whose access rule the
// caller has passed (`administrator`: root or an administrator); false, with
// `reply` untouched, for any other kind.
bool dispatch_maintenance(Response& reply, service::ServiceState& state, bool administrator, const Request& request,
                          const TimeLimits& limits, const std::atomic<bool>& stop);

}  // namespace vorlandmere::ipc
