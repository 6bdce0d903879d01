#include "vorlandmere/mail/listener.hpp"

#include <errno.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::mail {

std::string MilterListenError::text() const { return cause.empty() ? message : message + ": " + cause; }

namespace {

MilterListenError listen_failed(const std::string& addr, std::string cause) {
    return {MilterListenError::Kind::ListenFailed, i18n::t("milter.listen_failed", {{"addr", addr}}),
            std::move(cause)};
}

// Connection slots: the accept loop takes one before it accepts, the
// connection thread gives it back when its session ends.
struct ConnectionSlots {
    std::mutex mu;
    std::condition_variable freed;
    std::size_t active = 0;
};

constexpr std::size_t kLargeBufferBytes = 256 * 1024;

class SlotGuard {
public:
    explicit SlotGuard(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
    SlotGuard(SlotGuard&& o) noexcept = default;
    SlotGuard& operator=(SlotGuard&&) = delete;
    ~SlotGuard() {
        if (!slots_) return;
        bool idle;
        {
            std::lock_guard<std::mutex> lock(slots_->mu);
            // The accept loop holds one slot while it waits for a connection.
            idle = --slots_->active <= 1;
        }
        slots_->freed.notify_one();
        // Each connection thread gets an allocator arena of its own, and a
        // message of many megabytes leaves that arena large after it is
        // freed. Once no session is left, hand the free memory back to the
        // system, so a burst of large messages does not keep the filter big.
        if (idle) ::malloc_trim(0);
    }

private:
    std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace

Result<UniqueFd, MilterListenError> bind_unix_milter_socket(const std::string& path) {
    // Only a socket left by an earlier run is removed: a file, folder or
    // link of the same name is someone else's, and the listen then fails.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return err(MilterListenError{MilterListenError::Kind::SocketStale,
                                         i18n::t("milter.socket_stale",
                                                 {{"path", path}, {"error", os_error_text(errno)}}),
                                         {}});
    }

    // The mail server reaches the socket through the group; others do not,
    // not even for the moment between the bind and the mode change. A
    // missing folder (a fresh /run) is made 0755, which the mail server can
    // pass but not write. The socket folder may be the mail server's own
    // (its chroot's spool), so whoever owns it is accepted.
    transport::UnixListen how;
    how.type = SOCK_STREAM;
    how.mode = 0660;
    how.backlog = INT_MAX;  // cut by the kernel to its own maximum
    how.root_only_folder = false;
    how.replace = false;
    auto fd = transport::listen_unix_socket(path, how);
    if (fd.is_err()) return err(listen_failed(path, transport::to_string(fd.error())));
    log::event_key(log::Level::Info, log_target::kMilter, "milter.log.listening", {{"socket", path}});
    return std::move(fd).value();
}

namespace {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The addresses "host:port" ("[v6]:port") resolves to, in the resolver's
// order; the cause when it does not.
Result<AddressList, std::string> resolve_host_port(const std::string& host_port) {
    std::string host;
    std::string port;
    if (!host_port.empty() && host_port[0] == '[') {
        const std::size_t close = host_port.find("]:");
        if (close == std::string::npos) return err(i18n::t("milter.listen.no_port"));
        host = host_port.substr(1, close - 1);
        port = host_port.substr(close + 2);
    } else {
        const std::size_t colon = host_port.rfind(':');
        if (colon == std::string::npos) return err(i18n::t("milter.listen.no_port"));
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }

    // Only a port number: a service name would make the address depend on
    // /etc/services, and out-of-range numbers must not wrap.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return err(i18n::t("milter.listen.bad_port"));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return err(std::string(rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc)));
    return AddressList(found, ::freeaddrinfo);
}

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

bool inet_listen_reaches_network(const std::string& host_port) {
    auto list = resolve_host_port(host_port);
    // What does not resolve will not be listened on either.
    if (list.is_err()) return false;
    for (const addrinfo* a = list.value().get(); a; a = a->ai_next)
        if (!is_loopback(a->ai_addr)) return true;
    return false;
}

Result<UniqueFd, MilterListenError> bind_tcp_milter_socket(const std::string& host_port) {
    auto resolved = resolve_host_port(host_port);
    if (resolved.is_err()) return err(listen_failed(host_port, std::move(resolved).error()));
    const AddressList list = std::move(resolved).value();
    const addrinfo* found = list.get();

    std::string cause = i18n::t("milter.listen.no_address");
    for (const addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            cause = os_error_text(errno);
            continue;
        }
        const int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), kMilterTcpBacklog) != 0) {
            cause = os_error_text(errno);
            continue;
        }
        log::event_key(log::Level::Info, log_target::kMilter, "milter.log.listening", {{"direccion", host_port}});
        return fd;
    }
    return err(listen_failed(host_port, std::move(cause)));
}

void serve_milter_connections(UniqueFd listener, EngineHolderPtr holder, ListenerOptions options) {
    // Messages, their decoded parts and the parser's copies are buffers of
    // up to many megabytes on up to 64 threads. glibc would keep them in the
    // threads' arenas once freed (raising its threshold after the first
    // large free), and it does not shrink those arenas: a burst of large
    // mail would leave the filter at its peak size for good. A fixed
    // threshold maps every large buffer on its own and unmaps it when freed.
    ::mallopt(M_MMAP_THRESHOLD, int(kLargeBufferBytes));
    const std::size_t max = options.max_connections == 0 ? 1 : options.max_connections;
    auto slots = std::make_shared<ConnectionSlots>();
    auto scans = std::make_shared<ScanSlots>(options.scan_slots);
    std::optional<std::chrono::steady_clock::time_point> last_full_log;
    for (;;) {
        // A slot first: while every one is taken, new connections wait in
        // the listen backlog rather than each starting a thread.
        bool full = false;
        {
            std::unique_lock<std::mutex> lock(slots->mu);
            full = slots->active >= max;
        }
        if (full) {
            const auto now = std::chrono::steady_clock::now();
            if (!last_full_log || now - *last_full_log >= kSessionsFullLogPeriod) {
                last_full_log = now;
                log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.sessions_full",
                               {{"max", std::to_string(max)}});
            }
        }
        {
            std::unique_lock<std::mutex> lock(slots->mu);
            slots->freed.wait(lock, [&] { return slots->active < max; });
            ++slots->active;
        }
        SlotGuard slot(slots);

        int c;
        do c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        while (c < 0 && errno == EINTR);
        if (c < 0) {
            log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.connection_rejected",
                           {{"error", os_error_text(errno)}});
            continue;
        }
        UniqueFd conn(c);

        CurrentEngine current = engine_holder_current(*holder);
        const ListenerOptions opts = options;
        try {
            std::thread([conn = std::move(conn), current = std::move(current), slot = std::move(slot), opts,
                         scans]() mutable {
                try {
                    serve_milter_connection(std::move(conn), std::move(current.engine), std::move(current.settings),
                                            opts.idle, std::move(scans));
                } catch (const std::exception& e) {
                    report_panic(e.what());
                } catch (...) {
                    report_panic("unknown exception");
                }
            }).detach();
        } catch (const std::system_error& e) {
            // The lambda, and with it the connection and the slot, is gone.
            log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.connection_rejected",
                           {{"error", os_error_text(e.code().value())}});
        }
    }
}

MilterListenError accept_unix_milter_connections(const std::string& path, EngineHolderPtr holder,
                                                 ListenerOptions options) {
    auto fd = bind_unix_milter_socket(path);
    if (fd.is_err()) return std::move(fd).error();
    serve_milter_connections(std::move(fd).value(), std::move(holder), options);
}

MilterListenError accept_milter_connections(const std::string& host_port, EngineHolderPtr holder,
                                            ListenerOptions options) {
    auto fd = bind_tcp_milter_socket(host_port);
    if (fd.is_err()) return std::move(fd).error();
    serve_milter_connections(std::move(fd).value(), std::move(holder), options);
}

MilterListenError serve_milter_listen_address(const std::string& listen, EngineHolderPtr holder,
                                              ListenerOptions options) {
    const std::size_t colon = listen.find(':');
    if (colon != std::string::npos) {
        const std::string kind = listen.substr(0, colon);
        const std::string rest = listen.substr(colon + 1);
        if (kind == "unix") return accept_unix_milter_connections(rest, std::move(holder), options);
        if (kind == "inet") return accept_milter_connections(rest, std::move(holder), options);
    }
    return {MilterListenError::Kind::BadListen, i18n::t("milter.bad_listen"), {}};
}

}  // namespace vorlandmere::mail
