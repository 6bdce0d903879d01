/*
 * Sends state messages to the service manager, each as one datagram to the socket named in
 * NOTIFY_SOCKET. Without the variable, or with a name that yields no address, nothing is sent, and
 * a failed send is ignored.
 */
#include "vorlandmere/service/notify.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::service {

std::optional<NotifyAddress> notify_address(std::string_view value) {
    NotifyAddress a;
    a.addr.sun_family = AF_UNIX;
    constexpr std::size_t kPathMax = sizeof a.addr.sun_path;  // 108
    constexpr socklen_t kFamily = sizeof a.addr.sun_family;
    if (value.starts_with('@')) {
        const std::string_view name = value.substr(1);
        if (name.size() >= kPathMax) return std::nullopt;
        a.addr.sun_path[0] = '\0';
        std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
        // An abstract name has no terminator, its length alone says where it ends: "@abc" gives 2
        // + 1 + 3 = 6.
        a.len = static_cast<socklen_t>(kFamily + 1 + name.size());
        return a;
    }
    if (value.size() >= kPathMax || value.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(a.addr.sun_path, value.data(), value.size());
    // A path counts its closing NUL as well: "/run/n" gives 2 + 6 + 1 = 9.
    a.len = static_cast<socklen_t>(kFamily + value.size() + (value.empty() ? 0 : 1));
    return a;
}

void notify_service_manager(std::string_view message) {
    const char* raw = std::getenv("NOTIFY_SOCKET");
    if (raw == nullptr) return;
    const std::string value = utf8::decode_lossy(raw);
    const auto address = notify_address(value);
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock || !address) return;
    (void)::sendto(sock.get(), message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address->addr), address->len);
}

}  // namespace vorlandmere::service
