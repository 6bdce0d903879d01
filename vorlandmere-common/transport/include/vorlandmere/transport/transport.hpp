// The control socket's packet transport: a Unix-domain sequenced-packet
// socket on which every packet is one whole message (at most 1 MiB, no length
// prefix, no terminator) with at most one open descriptor beside it.
//
// Every call blocks and none retries after a signal: an interrupted call is
// reported as EINTR, so a caller waiting for shutdown can notice it.
//
// How a Unix-domain listening socket is made ready (its folder, its mode, the
// file shown only once it listens) is here too, for every socket the suite
// serves: the control socket and the mail filter's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::transport {

// Largest payload sent or accepted.
inline constexpr std::size_t kMaxPacket = 1048576;
// Send buffer asked for on accepted connections (1 MiB + 4096).
inline constexpr int kConnSendBuffer = 1052672;
// The service's socket.
inline constexpr const char* kControlSocketPath = "/run/vorlandmere-anv/vorlandmere-dova.sock";
// Connections the service serves at once to one uid other than root (a third
// of those not kept for root); clients that open several stay within it.
inline constexpr std::size_t kConnectionsPerUser = 4;

// A system error number, or a message error: a catalog key with its text in
// the process language (`conn.message_too_large`, `conn.message_truncated`,
// or the refusal of an unsafe socket folder).
struct TransportError {
    int os_code = 0;   // errno for a system error, 0 for a message error
    std::string key;   // catalog key of a message error
    std::string text;  // its text

    bool is_os() const { return key.empty(); }
    static TransportError os(int code) { return TransportError{code, {}, {}}; }
    bool operator==(const TransportError&) const = default;
};

// What users see: the message text, or the system error's text.
std::string to_string(const TransportError& e);

// One received packet. The payload stays in the buffer it was received into,
// which keeps its full capacity; the descriptor, if any, is the receiver's to
// close (UniqueFd does so when the packet is dropped).
struct Packet {
    std::unique_ptr<char[]> buffer;  // kMaxPacket bytes
    std::size_t size = 0;            // payload bytes received
    UniqueFd fd;                     // the passed descriptor, or invalid

    std::string_view payload() const { return {buffer.get(), size}; }
};

// How listen_unix_socket makes a socket ready; the defaults are the
// control socket's.
struct UnixListen {
    int type = SOCK_SEQPACKET;  // or SOCK_STREAM
    mode_t mode = 0666;         // the socket file's mode, set before it listens
    int backlog = 64;
    // Whether the folder must be owned by root and closed to group and
    // others for writing (else the listen fails with svc.ipc.socket_dir_unsafe).
    bool root_only_folder = true;
    // Whether whatever sits at the path is replaced. Without, the caller
    // removes what it may first, and anything still there (or put there
    // meanwhile) is left alone and the listen fails with EADDRINUSE.
    bool replace = true;
};

// Creates the folder holding the socket (and any missing ancestor) with mode
// 0755 whatever the umask, binds a close-on-exec socket under a staging name
// in that folder, sets its mode, listens and only then renames it to `path`:
// the file is never there before the socket takes connections, nor with
// another mode. A failure leaves no file behind; a staging socket left by an
// earlier run is removed first.
Result<UniqueFd, TransportError> listen_unix_socket(const std::string& path, const UnixListen& how);

// The name listen_unix_socket binds under before the socket takes the place
// of `path`: in the same folder (a rename never crosses file systems), no
// longer than `path` (so every usable path has one) and never `path` itself
// or "." or "..": the last name with its first character replaced. Empty for
// a path that names no file.
std::string staging_path(const std::string& path);

// The service's socket: listen_unix_socket with the defaults above (mode
// 0666, backlog 64, a folder only root writes), replacing a socket file left
// by an earlier run.
Result<UniqueFd, TransportError> listen_control_socket(const std::string& path);

// Accepts one connection (close-on-exec) and raises its send buffer to
// kConnSendBuffer, forced past the system maximum where allowed; a refused
// raise leaves the default size.
Result<UniqueFd, TransportError> accept_conn(int listen_fd);

// The clients' side: a close-on-exec sequenced-packet socket connected to
// `path`. The same path checks as listening: a NUL byte gives EINVAL, 108
// bytes or more ENAMETOOLONG. A listener whose queue of waiting connections
// is full makes the connect wait: for at most `limit` when one is given (then
// ETIMEDOUT), else as long as it takes.
Result<UniqueFd, TransportError> connect_control_socket(const std::string& path,
                                                        std::chrono::milliseconds limit = {});

// Receives one packet: its payload and the first descriptor passed with it
// (close-on-exec); further descriptors are closed at once. std::nullopt means
// the peer closed the connection (no bytes and no descriptor). More than four
// descriptors give ENOBUFS and a payload over kMaxPacket gives
// `conn.message_truncated`; either way every received descriptor is closed.
Result<std::optional<Packet>, TransportError> recv_packet(int fd);

// Sends one packet with `pass_fd` (or none for -1) beside it; the sender
// keeps its own descriptor. Over kMaxPacket bytes gives
// `conn.message_too_large` before any system call. A vanished peer gives
// EPIPE, never a signal.
Result<void, TransportError> send_packet(int fd, std::string_view payload, int pass_fd = -1);

}  // namespace vorlandmere::transport
