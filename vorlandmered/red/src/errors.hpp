// The errors this layer makes itself (the others come from libcurl).
#pragma once

#include <chrono>
#include <string>

#include "vorlandmere/red/agent.hpp"

namespace vorlandmere::red::detail {

NetError stopped_error();
NetError thread_failed_error();
NetError timeout_error(Phase phase, std::chrono::milliseconds limit);

}  // namespace vorlandmere::red::detail
