// The log target of telemetry: filter directives and tests name it.
#pragma once

#include <string_view>

namespace vorlandmere::telemetria::log_target {

inline constexpr std::string_view kTelemetria = "vorlandmere_dova::telemetria";

}  // namespace vorlandmere::telemetria::log_target
