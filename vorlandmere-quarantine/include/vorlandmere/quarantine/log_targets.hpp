// The log targets of the quarantine component: filter directives and tests
// name them, so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::quarantine::log_target {

inline constexpr std::string_view kStore = "vorlandmere_quarantine";
inline constexpr std::string_view kRespond = "vorlandmere_quarantine::respond";
// Unreadable lines of the events file: the target the service's event
// shipping reports under, kept for every reader so one filter covers them.
inline constexpr std::string_view kUnreadableEvents = "vorlandmere_dova::console";

}  // namespace vorlandmere::quarantine::log_target
