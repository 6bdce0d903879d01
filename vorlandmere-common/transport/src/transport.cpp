#include "vorlandmere/transport/transport.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::transport {

namespace {

// One control-message header and room for four descriptors: a fifth makes
// the kernel flag the control part as truncated.
constexpr std::size_t kControlSize = 32;
static_assert(CMSG_SPACE(4 * sizeof(int)) == kControlSize);

TransportError message_error(std::string_view key, const i18n::Args& args = {}) {
    return TransportError{0, std::string(key), i18n::t(key, args)};
}

// The socket address of `path`, checked before the path is used anywhere, so
// that no call sees a path cut short at a NUL byte.
Result<sockaddr_un, TransportError> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string::npos) return err(TransportError::os(EINVAL));
    if (path.size() >= sizeof addr.sun_path) return err(TransportError::os(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// The folder of the socket: everything before the last slash ("/" for a file
// in the root, "." for a bare name).
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    const auto end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Creates `dir` and its missing ancestors with mode 0755, set explicitly so
// that a narrow umask cannot hide the socket and a wide one cannot open the
// folder to others.
Result<void, TransportError> make_socket_folder(const std::string& dir) {
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        if (next > 0 && next > pos) {
            const std::string prefix = dir.substr(0, next);
            if (::mkdir(prefix.c_str(), 0755) == 0) {
                if (::chmod(prefix.c_str(), 0755) != 0) return err(TransportError::os(errno));
            } else if (errno != EEXIST) {
                return err(TransportError::os(errno));
            }
        }
        pos = next + 1;
    }
    return ok();
}

// Only root may be able to put files beside the socket: whoever can write
// there could replace the socket the clients trust.
Result<void, TransportError> check_socket_folder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return err(TransportError::os(errno));
    if (!S_ISDIR(st.st_mode)) return err(TransportError::os(ENOTDIR));
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return err(message_error("svc.ipc.socket_dir_unsafe", {{"path", dir}}));
    return ok();
}

}  // namespace

std::string to_string(const TransportError& e) { return e.is_os() ? os_error_text(e.os_code) : e.text; }

std::string staging_path(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(at);
    if (name.empty()) return {};
    for (const char first : {'.', '~', '_'}) {
        std::string staged = name;
        staged[0] = first;
        if (staged != name && staged != "." && staged != "..") return path.substr(0, at) + staged;
    }
    return {};
}

Result<UniqueFd, TransportError> listen_unix_socket(const std::string& path, const UnixListen& how) {
    // The path's own checks (a NUL byte, its length) come first.
    if (auto checked = socket_address(path); checked.is_err()) return err(checked.error());
    const std::string staging = staging_path(path);
    if (staging.empty()) return err(TransportError::os(EISDIR));
    VL_TRY(const sockaddr_un staging_addr, socket_address(staging));
    const std::string dir = parent_of(path);
    VL_TRY_VOID(make_socket_folder(dir));
    if (how.root_only_folder) VL_TRY_VOID(check_socket_folder(dir));

    // Bound, given its mode and listening under the staging name first, then
    // renamed to the path: a client that finds the file finds a socket that
    // takes its connection with the mode it is meant to have, never one that
    // is bound but not yet listening nor one still open to everyone.
    //
    // A staging socket left by a run that died half-way is removed; where
    // the caller does not own every name at the path, nothing else is.
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0 && (how.replace || S_ISSOCK(st.st_mode)) &&
        ::unlink(staging.c_str()) != 0 && errno != ENOENT)
        return err(TransportError::os(errno));
    UniqueFd fd(::socket(AF_UNIX, how.type | SOCK_CLOEXEC, 0));
    if (!fd) return err(TransportError::os(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&staging_addr), sizeof staging_addr) != 0)
        return err(TransportError::os(errno));
    const auto failed = [&](int code) {
        ::unlink(staging.c_str());
        return err(TransportError::os(code));
    };
    if (::chmod(staging.c_str(), how.mode) != 0) return failed(errno);
    if (::listen(fd.get(), how.backlog) != 0) return failed(errno);
    if (how.replace) {
        if (::rename(staging.c_str(), path.c_str()) != 0) return failed(errno);
    } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        // Something took the path: the same answer a bind there gives.
        return failed(errno == EEXIST ? EADDRINUSE : errno);
    }
    return fd;
}

Result<UniqueFd, TransportError> listen_control_socket(const std::string& path) {
    // Every local user may connect; what each may ask is decided per request
    // from the peer's credentials.
    return listen_unix_socket(path, UnixListen{});
}

Result<UniqueFd, TransportError> accept_conn(int listen_fd) {
    UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return err(TransportError::os(errno));
    // Room for a whole 1 MiB reply. The forced size needs CAP_NET_ADMIN;
    // without it the plain request is capped by the system maximum.
    const int size = kConnSendBuffer;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

Result<UniqueFd, TransportError> connect_control_socket(const std::string& path, std::chrono::milliseconds limit) {
    VL_TRY(const sockaddr_un addr, socket_address(path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return err(TransportError::os(errno));
    // A Unix-domain connect waits for room in the listener's queue as long
    // as the send time limit allows, and gives EAGAIN when it ran out.
    const auto set_send_limit = [&](std::chrono::milliseconds l) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(l.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(l.count() % 1000 * 1000);
        return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    };
    const bool bounded = limit.count() > 0;
    if (bounded && !set_send_limit(limit)) return err(TransportError::os(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return err(TransportError::os(bounded && errno == EAGAIN ? ETIMEDOUT : errno));
    if (bounded && !set_send_limit(std::chrono::milliseconds(0))) return err(TransportError::os(errno));
    return fd;
}

Result<std::optional<Packet>, TransportError> recv_packet(int fd) {
    Packet packet;
    packet.buffer = std::make_unique_for_overwrite<char[]>(kMaxPacket);
    alignas(cmsghdr) char control[kControlSize];

    iovec iov{packet.buffer.get(), kMaxPacket};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return err(TransportError::os(errno));

    // Take ownership of every descriptor that arrived before judging the
    // packet, so that none outlives a refusal.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, data + i * sizeof(int), sizeof(int));
            fds.emplace_back(received);
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) return err(TransportError::os(ENOBUFS));
    if (msg.msg_flags & MSG_TRUNC) return err(message_error("conn.message_truncated"));
    if (n == 0 && fds.empty()) return std::optional<Packet>{};

    packet.size = static_cast<std::size_t>(n);
    if (!fds.empty()) packet.fd = std::move(fds.front());
    return std::optional<Packet>(std::move(packet));
}

Result<void, TransportError> send_packet(int fd, std::string_view payload, int pass_fd) {
    if (payload.size() > kMaxPacket) return err(message_error("conn.message_too_large"));

    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // A sequenced-packet send is all or nothing: no byte count to check.
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) return err(TransportError::os(errno));
    return ok();
}

}  // namespace vorlandmere::transport
