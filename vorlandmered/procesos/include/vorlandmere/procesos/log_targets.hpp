// The log target of what this layer hands to real-time protection: filter
// directives and tests name it, so it is fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::procesos::log_target {

inline constexpr std::string_view kRealtime = "vorlandmere_dova::realtime";

}  // namespace vorlandmere::procesos::log_target
