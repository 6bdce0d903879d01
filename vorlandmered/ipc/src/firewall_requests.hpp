// The firewall's requests, through the firewall hooks of the shared state.
#pragma once

#include <string_view>

#include "vorlandmere/ipc/maintenance.hpp"

namespace vorlandmere::ipc {

// Everyone may ask; brute-force bans and SSH sessions only an administrator
// sees.
Response firewall_status(service::ServiceState& state, bool administrator);
// Reloads the service and waits at most `limits.firewall_apply` for the
// firewall to change; the status either way.
Response firewall_apply(service::ServiceState& state, const TimeLimits& limits);
Response firewall_confirm(service::ServiceState& state);
Response firewall_revert(service::ServiceState& state);
Response firewall_c2_remove(service::ServiceState& state, std::string_view ip);

}  // namespace vorlandmere::ipc
