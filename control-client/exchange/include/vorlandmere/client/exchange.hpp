// One request to the service: the compact request text, connecting to the
// control socket with the check that root serves it, and the exchange of
// one request packet (with at most one descriptor) for one reply packet.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/client/response.hpp"
#include "vorlandmere/ipc/request.hpp"
#include "vorlandmere/records/firewall_estado.hpp"

namespace vorlandmere::client {

using ipc::Request;

// The service's socket; the clients have no setting for it.
inline constexpr const char* kSocketPath = "/run/vorlandmere-anv/vorlandmere-dova.sock";

// The request as the service reads it: compact, `cmd` first, then the kind's
// members in their fixed order (`dest` always written, null for the item's
// former place). Texts that are not UTF-8 are sent with U+FFFD in place of
// each bad sequence.
std::string request_to_json(const Request& request);

// How long a connect waits for a service that does not take the connection
// (its queue of waiting connections full); every client connects this way.
inline constexpr std::chrono::seconds kConnectLimit{5};

// Connects to `path`, waiting at most kConnectLimit (then ETIMEDOUT), and
// checks the peer's credentials. A peer other than
// root closes the connection before anything is sent and gives the
// permission-denied error marked `not_the_service`
// (`client.socket_not_root` with the path and the peer's uid).
Result<UniqueFd, ClientError> conectar_servicio(const std::string& path);

// Sends `request` (with `pass_fd` beside it, which stays the caller's; -1
// for none) and reads the one reply packet. Waits as long as the service
// takes. A descriptor arriving with the reply is closed at once. The reply's
// `ok` is not looked at and the connection stays open, except when the
// service refused the connection itself: its refusal then comes as the error
// marked `connection_refused` (also when the request could not be sent
// because the service had already answered and ended the connection).
Result<Response, ClientError> solicitar(int conn, const Request& request, int pass_fd = -1);

// The reply as the call's result: `data` read as the result when `ok`
// (`conn.unexpected_response`, with the reading error as its cause, when it
// is not of that shape), the service's `error` text unchanged when not
// (`conn.unknown_error` when it gave none). `aviso` is dropped.
template <class T>
Result<T, ClientError> interpretar_respuesta(Response response);
template <>
Result<std::string, ClientError> interpretar_respuesta<std::string>(Response response);
template <>
Result<records::FirewallEstado, ClientError> interpretar_respuesta<records::FirewallEstado>(Response response);

// The refusal of a reply whose `ok` is false; every call uses it.
ClientError refusal(const Response& response);
// A reply whose data is not of the expected shape.
ClientError unexpected_response(ReadError why);

// The same rule for any reader of the reply records: the refusal when not
// `ok`, else `data` through `read`. `aviso` is dropped.
template <class T>
Result<T, ClientError> read_reply(Response response, Result<T, ReadError> (*read)(JsonValue)) {
    if (!response.ok) return err(refusal(response));
    auto got = read(std::move(response.data));
    if (got.is_err()) return err(unexpected_response(std::move(got).error()));
    return std::move(got).value();
}

// One whole call on a connection: the exchange, then read_reply. What the
// tray (which has no local mode) and every `Daemon` call of the session use.
template <class T>
Result<T, ClientError> call_service(int conn, const Request& request, Result<T, ReadError> (*read)(JsonValue),
                                    int pass_fd = -1) {
    VL_TRY(Response response, solicitar(conn, request, pass_fd));
    return read_reply(std::move(response), read);
}

}  // namespace vorlandmere::client
