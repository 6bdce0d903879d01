// The control socket's server: the thread `ipc` accepts connections and
// hands each to a detached thread `ipc-conn`, which answers its requests one
// after the other.
//
// Every uid other than root has one connection of its own: its first is
// taken whoever else is connected (up to kMaxUsersConnected uids at once).
// Beyond it, connections come from a pool of 16, and 4 of them are kept for
// root; a uid other than root holds at most 4 connections in all (a third of
// the 12 others), so a user who opens many cannot lock the others out. A
// connection over a limit gets one reply, the error `svc.ipc.busy`, a tenth
// of a second after it came (a flood of connections is slowed to that pace),
// as the answer to whatever it sends first, and is then closed. A connection that
// sends nothing for the idle limit between two requests is closed; a request
// that runs longer is still answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/ipc/maintenance.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::ipc {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kRootReservedConnections = 4;
inline constexpr std::size_t kSharedConnections = kMaxConnections - kRootReservedConnections;
// What one uid other than root may hold of the shared connections: a third,
// at least one.
inline constexpr std::size_t kConnectionsPerUser = transport::kConnectionsPerUser;
static_assert(kConnectionsPerUser == (kSharedConnections / 3 > 0 ? kSharedConnections / 3 : 1));
// The uids other than root connected at once, each on its own first
// connection: far more than a machine has people at it, few enough for the
// service's descriptors and threads.
inline constexpr std::size_t kMaxUsersConnected = 512;
inline constexpr std::chrono::milliseconds kIdleLimit{60'000};

struct ServerOptions {
    std::string path;  // the socket file
    std::chrono::milliseconds idle_limit = kIdleLimit;
    // Tests only: the reply limit in place of the one derived from the send
    // buffer.
    std::optional<std::size_t> reply_limit;
    // Tests only: shorter waits for reloads, firewall changes and package
    // verification.
    TimeLimits limits;
};

// The largest reply a connection sends: its send buffer as read back, less
// 4096, within 0 .. 1 MiB.
std::size_t reply_limit_of(int conn_fd);

// Listens on `options.path` and starts the thread `ipc`. The handle's stop
// makes the thread remove the socket file and close the listening socket
// within 500 ms; connections already open are served to their end.
Result<service::ModuleHandle, service::ServiceError> start_server(const service::StatePtr& state,
                                                                    ServerOptions options);

// The service's hook: the server on the fixed socket path.
Result<service::ModuleHandle, service::ServiceError> ipc_start(const service::StatePtr& state);

}  // namespace vorlandmere::ipc
