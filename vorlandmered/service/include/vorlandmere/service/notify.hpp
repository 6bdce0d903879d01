// Telling the service manager about readiness, reloads and the stop through
// the datagram socket named by NOTIFY_SOCKET. Without the variable nothing
// happens, so the service runs the same from a terminal. Failures are never
// reported: the service neither waits for the manager nor retries.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace vorlandmere::service {

struct NotifyAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// The address for a NOTIFY_SOCKET value: "@name" is an abstract name (length
// 2 + 1 + name, the name shorter than 108 bytes), anything else a path
// shorter than 108 bytes without a 0 byte (length 2 + path + 1). None when
// the value does not fit.
std::optional<NotifyAddress> notify_address(std::string_view value);

// Sends `message` ("READY=1", "RELOADING=1", "STOPPING=1") as one datagram,
// without a trailing newline or 0 byte, on a new socket each time.
void notify_service_manager(std::string_view message);

}  // namespace vorlandmere::service
