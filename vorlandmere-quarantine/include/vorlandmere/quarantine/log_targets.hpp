// The log targets of the quarantine component: filter directives and tests
// name them, so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::quarantine::log_target {

inline constexpr std::string_view kStore = "vorlandmere_quarantine";
inline constexpr std::string_view kRespond = "vorlandmere_quarantine::respond";

}  // namespace vorlandmere::quarantine::log_target
