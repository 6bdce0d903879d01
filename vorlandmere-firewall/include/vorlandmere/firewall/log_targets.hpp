// The firewall's log target: filter directives and tests name it, so it is
// fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::firewall::log_target {

inline constexpr std::string_view kFirewall = "vorlandmere_dova::firewall";

}  // namespace vorlandmere::firewall::log_target
