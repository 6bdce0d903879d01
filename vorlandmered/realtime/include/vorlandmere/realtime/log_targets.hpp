// The log target of real-time protection, shared with the key rule's
// warnings below it.
#pragma once

#include "vorlandmere/procesos/log_targets.hpp"

namespace vorlandmere::realtime::log_target {

using procesos::log_target::kRealtime;

}  // namespace vorlandmere::realtime::log_target
