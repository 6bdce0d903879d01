// The service's HTTPS agent: every outbound request of the updates, the
// console client and telemetry goes through one made by `crear_agente`.
//
// Each request runs on the caller's thread. Name resolution and the TCP
// connect run in short-lived worker threads ("resolver", "conectar") that
// the caller waits on in 250 ms slices and abandons once its stop flag is
// set; the HTTP exchange (libcurl over the connected socket, HTTP/1.1) is
// driven from our own poll loop, so no single wait for the network lasts
// longer than `inactividad` or 250 ms without looking at the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::red {

// The calling module's stop flag: set only by whoever controls the module,
// never cleared. Agents, connections and abandoned workers share it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
StopFlag new_stop_flag();

// The three durations a calling module chooses.
struct PlazosAgente {
    // Limit for resolving the host name and, separately, for opening the
    // TCP connection.
    std::chrono::milliseconds apertura{30'000};
    // Longest single wait for the network inside one connection.
    std::chrono::milliseconds inactividad{60'000};
    // Limit for the whole request, redirects included, to the end of the body.
    std::chrono::milliseconds total{300'000};
};

// Roots that replace the built-in list (PEM, one or more certificates).
struct Trust {
    std::string roots_pem;
};

struct AgentOptions {
    // Redirects must stay on the host the request started with.
    bool same_host_redirects = false;
};

enum class ErrorKind {
    Io,             // the connection failed or broke; stop requested; worker failed
    Timeout,        // a phase limit, `total` or `inactividad` ran out
    HostNotFound,   // resolution gave no address
    ConnectFailed,  // no address accepted the connection
    Status,         // status 400 or above
    BodyTooLarge,   // the body is larger than the caller's limit
    Tls,            // handshake or certificate verification failed
    Redirect,       // too many redirects, or one that is not allowed
    Url,            // bad or unsupported URL (or proxy URL)
    Protocol,       // the server's reply is not HTTP/1.x as expected
};

// Where a request was when it timed out.
enum class Phase { Resolve, Connect, Tunnel, Handshake, Send, Reply, Body, Total };
// The phase as the catalog words it, to follow a failure ("al conectar").
std::string phase_text(Phase phase);

struct NetError {
    ErrorKind kind = ErrorKind::Io;
    std::string text{};             // the description shown to users as {error}
    int status = 0;                 // for Status
    Phase phase = Phase::Total;     // for Timeout
    std::string url{};              // the URL as shown (url_para_mostrar)
    std::string body{};             // for Status: the reply's body (within the limit)
    bool stopped = false;           // the stop flag ended the request
};

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last reply
    std::string body;
    std::string url;  // the URL that gave this reply, after redirects

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

struct PostOptions {
    // Statuses of 400 and above come back as replies instead of errors.
    bool every_status = false;
    std::size_t body_limit = std::size_t{8} << 20;
};

class Agente {
public:
    // GET with the body read as UTF-8 text (invalid UTF-8 is an I/O error).
    Result<Reply, NetError> get_text(std::string_view url, std::size_t body_limit) const;
    // GET with the body read as bytes.
    Result<Reply, NetError> get_bytes(std::string_view url, std::size_t body_limit) const;
    // POST of `body` with that Content-Type.
    Result<Reply, NetError> post(std::string_view url, std::string_view content_type, std::string body,
                                 const PostOptions& options = {}) const;

    struct Impl;
    explicit Agente(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

// Builds an agent. Without `trust` the built-in root list applies (never
// the system's certificate files); verification is never switched off.
// Proxy variables are read from the environment now.
Agente crear_agente(const PlazosAgente& plazos, std::optional<Trust> trust, StopFlag parar,
                    AgentOptions options = {});

// A URL as it may be logged or shown: scheme, host, port and path, without
// user information, query or fragment.
std::string url_para_mostrar(std::string_view url);

// The root list compiled into the program (PEM). The program links exactly
// one of vorlandmere_red_roots (Debian's public authorities) or
// vorlandmere_red_roots_test (those plus the build's test authority).
std::string_view builtin_roots_pem();

}  // namespace vorlandmere::red
