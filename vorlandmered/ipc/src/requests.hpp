// The scan, quarantine and event requests, carried out for a caller whose
// standing the dispatcher has already judged.
#pragma once

#include <cstddef>

#include "vorlandmere/ipc/dispatch.hpp"

namespace vorlandmere::ipc {

Response scan_fd(service::ServiceState& state, const Caller& caller, const ScanFdRequest& request, int fd);
Response quarantine_list(service::ServiceState& state, const Caller& caller, Standing standing);
Response quarantine_restore(service::ServiceState& state, const Caller& caller, const QuarantineRestoreRequest& request);
Response quarantine_delete(service::ServiceState& state, const Caller& caller, const QuarantineDeleteRequest& request);
Response recent_events(service::ServiceState& state, const Caller& caller, Standing standing,
                       const RecentEventsRequest& request);
Response events(service::ServiceState& state, const Caller& caller, Standing standing, const EventsRequest& request,
                std::size_t reply_limit);

}  // namespace vorlandmere::ipc
