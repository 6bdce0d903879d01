// The module-load rule: every kernel module load is reported as a rootkit
// step unless a configured loader made it; never answered by a kill.
#pragma once

#include <string_view>

#include "vorlandmere/sensors/policy.hpp"

namespace vorlandmere::sensors {

// Followed by the module's name.
inline constexpr std::string_view kModuleLoadDetection = "Comportamiento.CargaDeModulo:";

// For Module events: a `comm` equal byte for byte to an entry of
// module_loader_allowlist is logged at debug level; any other load is
// reported, keyed per module and process.
void module_rule(Policy& policy, const SensorEvent& event, const config::Config& cfg);

}  // namespace vorlandmere::sensors
