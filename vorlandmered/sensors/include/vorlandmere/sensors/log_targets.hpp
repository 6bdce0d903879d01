// The log target of the sensors' start, policy loop and response: filter
// directives and tests name it, so it is fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::sensors::log_target {

inline constexpr std::string_view kSensors = "vorlandmere_dova::sensors";

}  // namespace vorlandmere::sensors::log_target
