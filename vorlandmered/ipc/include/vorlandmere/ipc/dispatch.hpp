// The one entry through which every control-socket request reaches the
// service: the caller's standing, the access rule of the request, and the
// request carried out into the reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/ipc/maintenance.hpp"
#include "vorlandmere/ipc/reply.hpp"
#include "vorlandmere/ipc/request.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::ipc {

enum class Standing : uint8_t { Other, Administrator, Root };

// uid 0 is root; another user is an administrator when their groups (the
// supplementary ones and the primary one) hold a group named in
// `admin_groups`, tried in order; names that are no group are skipped. A
// failing user or group lookup makes an other user.
Standing caller_standing(uid_t uid, const std::vector<std::string>& admin_groups);

// The peer of a connection, as the kernel gave its credentials when it
// connected.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// Fills `reply` for one request of `caller`. `fd` is the descriptor that
// came with the request (invalid if none); it is closed before this
// returns, whatever the request. `reply_limit` is the largest reply the
// connection sends; `limits` bound the requests that wait on the service.
void dispatch_request(Response& reply, service::ServiceState& state, const Caller& caller, Request request,
                      UniqueFd fd, std::size_t reply_limit, const std::atomic<bool>& stop,
                      const TimeLimits& limits = {});

}  // namespace vorlandmere::ipc
