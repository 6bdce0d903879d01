// The log targets of the service core: filter directives and tests name
// them, so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::service::log_target {

inline constexpr std::string_view kDova = "vorlandmere_dova";
inline constexpr std::string_view kRootkit = "vorlandmere_dova::rootkit";

}  // namespace vorlandmere::service::log_target
