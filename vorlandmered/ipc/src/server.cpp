#include "vorlandmere/ipc/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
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
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::ipc {

namespace {

using service::ServiceState;
using service::StatePtr;

// Connection counts, shared by the accept thread (the only one that adds)
// and the connection threads (which subtract when they end). Connection
// threads outlive the server, so this does too.
//
// Every uid other than root has a slot of its own for its first connection,
// however many others are connected, so no number of users (nor of uids
// made up for the purpose) shuts one out. What a uid opens beyond its first
// comes from the pool shared with root.
class Slots {
public:
    bool admit(uid_t uid) {
        std::lock_guard lk(mu_);
        if (uid == 0) {
            if (root_ + shared_ >= kMaxConnections) return false;
            ++root_;
            return true;
        }
        auto at = by_uid_.find(uid);
        if (at == by_uid_.end()) {
            if (by_uid_.size() >= kMaxUsersConnected) return false;
            by_uid_.emplace(uid, 1);
            return true;
        }
        if (at->second >= kConnectionsPerUser || shared_ >= kSharedConnections || root_ + shared_ >= kMaxConnections)
            return false;
        ++at->second;
        ++shared_;
        return true;
    }
    void release(uid_t uid) {
        std::lock_guard lk(mu_);
        if (uid == 0) {
            --root_;
            return;
        }
        auto at = by_uid_.find(uid);
        if (at == by_uid_.end()) return;
        if (--at->second == 0)
            by_uid_.erase(at);
        else
            --shared_;
    }

private:
    std::mutex mu_;
    std::size_t root_ = 0, shared_ = 0;
    std::unordered_map<uid_t, std::size_t> by_uid_;  // connections held, per uid other than root
};

constexpr std::string_view kServeFailed = R"({"ok":false})";

// A refused connection waits here for its one reply, then for its peer to
// send its first request and hang up. The reply comes after a tenth of a
// second: a client that connects again at once on every refusal, by mistake
// or to flood the socket, then costs the service ten refusals a second for
// each connection it keeps trying, not thousands, and leaves the others'
// requests alone. Closing a socket with an unread request would reset the
// peer's side, and a reset loses the reply before the peer has read it; so
// what arrives is read and dropped, and the close comes when the peer has
// gone or a grace time after the reply.
constexpr std::chrono::milliseconds kRefusalDelay{100};
constexpr std::chrono::milliseconds kRefusedGrace{1000};
constexpr std::size_t kMaxRefusedWaiting = 64;

struct Refused {
    UniqueFd fd;
    std::chrono::steady_clock::time_point reply_at;
    bool answered = false;

    std::chrono::steady_clock::time_point next_step() const {
        return answered ? reply_at + kRefusedGrace : reply_at;
    }
};

// Reads and drops whatever is queued (passed descriptors are closed by the
// kernel, which finds no room for them); true when the peer has hung up.
bool drain(int fd) {
    char byte;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// The send buffer of a refused connection holds nothing else: this never
// waits. The shutdown lets the client tell this connection's end from a
// request's own refusal as soon as it has read the reply.
void answer(Refused& r, std::string_view busy) {
    if (r.answered) return;
    r.answered = true;
    (void)transport::send_packet(r.fd.get(), busy);
    (void)::shutdown(r.fd.get(), SHUT_WR);
}

void close_refused(Refused& r, std::string_view busy) {
    answer(r, busy);
    (void)drain(r.fd.get());
    r.fd.reset();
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
            const ReaderError& e = request.error();
            const i18n::Lang lang = i18n::current_lang();
            reply = error_reply(i18n::t("svc.ipc.bad_request",
                                        {{"error", e.place ? records::word_at(lang, e.error, e.place->line, e.place->column)
                                                           : records::word(lang, e.error)}}));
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
    slots->release(peer.uid);
}

void accept_loop(int listen_raw, const std::string& path, const StatePtr& state,
                 const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<Slots>& slots,
                 const ServerOptions& options) {
    UniqueFd listener(listen_raw);
    // The refusal's text is the service's language, fixed at start.
    const std::string busy = response_to_json(error_reply(i18n::t("svc.ipc.busy")));
    std::deque<Refused> refused;
    std::vector<pollfd> fds;
    std::chrono::steady_clock::time_point last_warning{};
    while (!stop->load()) {
        const auto now = std::chrono::steady_clock::now();
        int wait_ms = 500;
        fds.assign(1, pollfd{listener.get(), POLLIN, 0});
        for (const Refused& r : refused) {
            fds.push_back(pollfd{r.fd.get(), POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.next_step() - now).count();
            wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
        }
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        // The refused connections first: each gets its reply when its delay
        // is over; a hang-up or the end of the grace time closes it.
        if (!refused.empty()) {
            const auto after = std::chrono::steady_clock::now();
            std::size_t i = 0;
            std::erase_if(refused, [&](Refused& r) {
                const short ev = fds[++i].revents;
                const bool gone = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0 || ((ev & POLLIN) != 0 && drain(r.fd.get()));
                if (gone) {
                    r.fd.reset();
                    return true;
                }
                if (after < r.next_step()) return false;
                if (!r.answered) {
                    answer(r, busy);
                    return false;
                }
                close_refused(r, busy);
                return true;
            });
        }
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        auto accepted = transport::accept_conn(listener.get());
        if (accepted.is_err()) continue;
        UniqueFd conn = std::move(accepted).value();

        // Who calls decides whether a slot is free: every uid has one of its
        // own, and beyond it no uid but root holds more than its share of
        // the pool, whose last four are root's.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) continue;
        if (!slots->admit(peer.uid)) {
            // One warning a second at most: a flood must not flood the log.
            const auto at = std::chrono::steady_clock::now();
            if (at - last_warning >= std::chrono::seconds(1)) {
                last_warning = at;
                log::event_key(log::Level::Warn, log_target::kIpc, "svc.ipc.too_many");
            }
            if (refused.size() >= kMaxRefusedWaiting) {
                close_refused(refused.front(), busy);
                refused.pop_front();
            }
            refused.push_back(Refused{std::move(conn), at + kRefusalDelay});
            continue;
        }
        try {
            std::shared_ptr<const std::atomic<bool>> stop_view = stop;
            spawn_named("ipc-conn", [conn = std::make_shared<UniqueFd>(std::move(conn)), peer, state, stop_view, slots,
                                     options]() mutable {
                serve_connection(std::move(*conn), peer, state, stop_view, slots, options);
            }).detach();
        } catch (const std::system_error&) {
            slots->release(peer.uid);
        }
    }
    for (Refused& r : refused) close_refused(r, busy);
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
