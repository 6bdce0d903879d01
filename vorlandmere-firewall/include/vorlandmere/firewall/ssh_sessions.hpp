// The SSH sessions open on this host, as the rule set's anti-lockout lines
// need them: the remote address and the local port of each.
#pragma once

#include <cstdint>

#include "vorlandmere/config/fwrule.hpp"

namespace vorlandmere::firewall {

struct SshSession {
    config::FwAddress remote;  // a single host
    uint16_t local_port = 0;
    bool operator==(const SshSession&) const = default;
};

}  // namespace vorlandmere::firewall
