// The SSH sessions open on this host, as the rule set's anti-lockout lines
// and the status need them: the remote address and the local port of each.
// They are found without any tool of the SSH server, from the kernel's
// process and socket tables: the ports on which a process named "sshd"
// listens, and the established connections on those ports. Matching is by
// port, so sessions served by the server's per-connection children (which
// go by other names) are found too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/config/fwrule.hpp"

namespace vorlandmere::firewall {

struct SshSession {
    config::FwAddress remote;  // a single host; IPv4-mapped IPv6 stored as IPv4
    uint16_t local_port = 0;
    bool operator==(const SshSession&) const = default;
};

// Kernel TCP states as the socket tables print them.
inline constexpr uint8_t kTcpEstablished = 0x01;
inline constexpr uint8_t kTcpListen = 0x0A;

// One line of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocketLine {
    uint64_t inode = 0;
    uint16_t local_port = 0;
    config::FwAddress remote_address;  // a single host, as the table has it
    uint8_t state = 0;
    bool operator==(const TcpSocketLine&) const = default;
};

struct HexEndpoint {
    config::FwAddress address;  // a single host
    uint16_t port = 0;
    bool operator==(const HexEndpoint&) const = default;
};

// "0100007F:0016" is 127.0.0.1 port 22: 8 or 32 hex digits of address, each
// group of 8 a 32-bit word printed in host (little-endian) byte order, a
// colon and the port in hex. Anything else is nothing.
std::optional<HexEndpoint> parse_hex_endpoint(std::string_view text);
// At least 10 words: local endpoint, remote endpoint, state and inode are
// read from words 2, 3, 4 and 10.
std::optional<TcpSocketLine> parse_tcp_line(std::string_view line);
// Every line after the header that parses; an unreadable file gives none.
std::vector<TcpSocketLine> read_tcp_table(const std::string& path);

// The current sessions, each once, IPv4 table lines first, in file order.
// Never fails: whatever cannot be read contributes nothing.
std::vector<SshSession> ssh_sessions(const std::string& proc_root = "/proc");

}  // namespace vorlandmere::firewall
