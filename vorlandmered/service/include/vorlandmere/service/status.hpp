// The service's status as the control socket and the console heartbeat show
// it. It only reads the shared state and never fails: a source that cannot
// be read gives zero, false or an empty list.
#pragma once

#include "vorlandmere/records/status.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::service {

records::Status collect_status(ServiceState& state);

}  // namespace vorlandmere::service
