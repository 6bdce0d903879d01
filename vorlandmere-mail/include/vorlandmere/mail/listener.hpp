// The filter's listener: binds the Unix or TCP socket of `mail.listen` and
// accepts the mail server's connections for the rest of the process, one
// detached thread per connection running the milter session with the engine
// and settings current when it was accepted. Two bounds: connections (a
// session that sends nothing before DATA ends after a short idle time) and,
// lower, messages analysed at once (the scan slots, taken only for an
// analysis). Connections beyond their bound wait in the listen backlog.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/mail/engine_holder.hpp"
#include "vorlandmere/mail/session.hpp"

namespace vorlandmere::mail {

// Why the filter could not start listening. `message` is in the process
// language; `cause` is the underlying error (empty when there is none).
struct MilterListenError {
    enum class Kind : uint8_t { BadListen, SocketStale, ListenFailed };
    Kind kind = Kind::ListenFailed;
    std::string message;
    std::string cause;
    // "message: cause", or the message alone.
    std::string text() const;
};

inline constexpr std::size_t kMaxMilterConnections = 1024;
inline constexpr int kMilterTcpBacklog = 128;
inline constexpr std::chrono::seconds kSessionsFullLogPeriod{60};

struct ListenerOptions {
    std::size_t max_connections = kMaxMilterConnections;
    std::size_t scan_slots = kMaxConcurrentScans;
    IdleLimits idle = {};
};

// The Unix socket at `path`, listening with mode 0660: its folder made (0755),
// a stale socket there removed first (anything else there is left alone, and
// the listen fails with EADDRINUSE). The file shows only once the socket has
// its mode and listens; a mode that cannot be set fails the listen. Logs
// milter.log.listening with `socket`.
Result<UniqueFd, MilterListenError> bind_unix_milter_socket(const std::string& path);

// The first address `host_port` ("host:port", "[v6]:port") resolves to that
// can be bound, listening with a backlog of 128. Logs milter.log.listening
// with `direccion`.
Result<UniqueFd, MilterListenError> bind_tcp_milter_socket(const std::string& host_port);

// Whether an `inet:` address ("host:port") lets more than this machine's
// own programs in: it resolves to an address outside loopback, a wildcard
// among them.
bool inet_listen_reaches_network(const std::string& host_port);

// Accepts connections on `listener` for ever: an interrupted accept is
// repeated, a failed one logged; each connection gets the holder's current
// engine and settings and a detached thread running the session. Only
// `max_connections` sessions run at once; while that many do, nothing is
// accepted. All sessions share `scan_slots` scan slots.
[[noreturn]] void serve_milter_connections(UniqueFd listener, EngineHolderPtr holder,
                                           ListenerOptions options = {});

// Bind and serve; return only when binding fails.
MilterListenError accept_unix_milter_connections(const std::string& path, EngineHolderPtr holder,
                                                 ListenerOptions options = {});
MilterListenError accept_milter_connections(const std::string& host_port, EngineHolderPtr holder,
                                            ListenerOptions options = {});

// `mail.listen` split at its first ":" and served; returns only with an
// error (milter.bad_listen for any prefix other than "unix" and "inet").
MilterListenError serve_milter_listen_address(const std::string& listen, EngineHolderPtr holder,
                                              ListenerOptions options = {});

}  // namespace vorlandmere::mail
