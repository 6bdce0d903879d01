#include "vorlandmere/ipc/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/ipc/dispatch.hpp"
#include "vorlandmere/ipc/log_targets.hpp"
#include "vorlandmere/ipc/reply.hpp"
#include "vorlandmere/ipc/request.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::ipc {

namespace {

using service::ServiceState;
using service::StatePtr;

// Connection counts, shared by the accept thread (the only one that adds)
// and the connection threads (which subtract when they end). Connection
// threads outlive the server, so this does too.
struct Slots {
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> not_root{0};
};

constexpr std::string_view kServeFailed = R"({"ok":false})";

void release(Slots& slots, uid_t uid) {
    if (uid != 0) slots.not_root.fetch_sub(1);
    slots.active.fetch_sub(1);
}

// The peer's supplementary groups as they were when it connected; none
// when the kernel cannot say.
std::vector<gid_t> peer_groups(int fd) {
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE || len / sizeof(gid_t) <= groups.size() || len > (1u << 20)) return {};
        groups.resize(len / sizeof(gid_t));
    }
}

// Waits for the next packet to begin for at most `idle`: false when the
// connection stayed silent that long.
bool wait_readable(int fd, std::chrono::milliseconds idle) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(idle.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the receive report it
    }
}

// One connection: requests answered one after the other until the peer
// closes, a receive or send fails, or the peer stays silent too long.
void serve_connection(UniqueFd conn, ucred peer, StatePtr state, std::shared_ptr<const std::atomic<bool>> stop,
                      std::shared_ptr<Slots> slots, ServerOptions options) {
    const std::size_t limit = options.reply_limit ? *options.reply_limit : reply_limit_of(conn.get());
    const std::string uid_text = std::to_string(peer.uid);
    const Caller caller{peer.uid, peer.gid, peer.pid, peer_groups(conn.get())};
    for (;;) {
        if (!wait_readable(conn.get(), options.idle_limit)) break;
        auto received = transport::recv_packet(conn.get());
        if (received.is_err()) {
            log::event_key(log::Level::Debug, log_target::kIpc, "svc.ipc.conn_ended",
                           {{"error", transport::to_string(received.error())},
                            {"uid", uid_text},
                            {"pid", std::to_string(peer.pid)}});
            break;
        }
        if (!received.value()) break;
        transport::Packet packet = std::move(*received.value());

        Response reply;
        auto request = request_from_json(packet.payload());
        if (request.is_err()) {
            reply = error_reply(i18n::t("svc.ipc.bad_request", {{"error", to_string(request.error())}}));
        } else {
            dispatch_request(reply, *state, caller, std::move(request).value(), std::move(packet.fd), limit, *stop,
                             options.limits);
        }
        // A refused packet's descriptor is closed with the packet, after
        // the reply has been sent.

        std::string payload;
        try {
            payload = response_to_json(reply);
        } catch (const std::exception&) {
            payload = std::string(kServeFailed);
        }
        if (payload.size() > limit) {
            log::event_key(log::Level::Warn, log_target::kIpc, "svc.ipc.too_big",
                           {{"bytes", std::to_string(payload.size())}, {"tope", std::to_string(limit)}});
            payload = response_to_json(error_reply(i18n::t("ipc.respuesta_grande")));
        }
        if (auto sent = transport::send_packet(conn.get(), payload); sent.is_err()) {
            log::event_key(log::Level::Warn, log_target::kIpc, "svc.ipc.send_failed",
                           {{"error", transport::to_string(sent.error())},
                            {"bytes", std::to_string(payload.size())},
                            {"uid", uid_text}});
            break;
        }
    }
    conn.reset();
    release(*slots, peer.uid);
}

void accept_loop(int listen_raw, const std::string& path, const StatePtr& state,
                 const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<Slots>& slots,
                 const ServerOptions& options) {
    UniqueFd listener(listen_raw);
    while (!stop->load()) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        auto accepted = transport::accept_conn(listener.get());
        if (accepted.is_err()) continue;
        UniqueFd conn = std::move(accepted).value();

        // Who calls decides whether a slot is free: the last four are root's.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) continue;
        const bool full = slots->active.load() >= kMaxConnections ||
                          (peer.uid != 0 && slots->not_root.load() >= kMaxConnections - kRootReservedConnections);
        if (full) {
            log::event_key(log::Level::Warn, log_target::kIpc, "svc.ipc.too_many");
            continue;
        }
        slots->active.fetch_add(1);
        if (peer.uid != 0) slots->not_root.fetch_add(1);
        try {
            std::shared_ptr<const std::atomic<bool>> stop_view = stop;
            spawn_named("ipc-conn", [conn = std::make_shared<UniqueFd>(std::move(conn)), peer, state, stop_view, slots,
                                     options]() mutable {
                serve_connection(std::move(*conn), peer, state, stop_view, slots, options);
            }).detach();
        } catch (const std::system_error&) {
            release(*slots, peer.uid);
        }
    }
    ::unlink(path.c_str());
}

}  // namespace

std::size_t reply_limit_of(int conn_fd) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::getsockopt(conn_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 || sndbuf <= 4096) return 0;
    const std::size_t limit = static_cast<std::size_t>(sndbuf) - 4096;
    return limit > transport::kMaxPacket ? transport::kMaxPacket : limit;
}

Result<service::ModuleHandle, service::ServiceError> start_server(const StatePtr& state, ServerOptions options) {
    auto listening = transport::listen_control_socket(options.path);
    if (listening.is_err()) {
        auto e = service::ServiceError::of(i18n::t("svc.ipc.open_failed", {{"path", options.path}}));
        e.causes.push_back(transport::to_string(listening.error()));
        return err(std::move(e));
    }
    UniqueFd listener = std::move(listening).value();
    auto slots = std::make_shared<Slots>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const int raw = listener.get();
    try {
        std::thread t = spawn_named("ipc", [raw, state, stop, slots, options] {
            accept_loop(raw, options.path, state, stop, slots, options);
        });
        (void)listener.release();  // the accept thread owns it now
        log::event_key(log::Level::Info, log_target::kIpc, "svc.ipc.ready", {{"socket", options.path}});
        return service::ModuleHandle(stop, std::move(t));
    } catch (const std::system_error& e) {
        ::unlink(options.path.c_str());
        return err(service::ServiceError::of(e.code().message()));
    }
}

Result<service::ModuleHandle, service::ServiceError> ipc_start(const StatePtr& state) {
    return start_server(state, ServerOptions{transport::kControlSocketPath, kIdleLimit, std::nullopt, TimeLimits{}});
}

}  // namespace vorlandmere::ipc
