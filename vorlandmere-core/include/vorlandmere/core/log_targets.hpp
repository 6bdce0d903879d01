// The log targets of the scan engine: filter directives and tests name them,
// so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::core::log_target {

inline constexpr std::string_view kEngine = "vorlandmere_core::engine";

}  // namespace vorlandmere::core::log_target
