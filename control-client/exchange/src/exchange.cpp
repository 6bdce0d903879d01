/*
 * Turns a request into JSON text, exchanges it for one reply over a connection whose peer was
 * checked, and converts each failure into a `ClientError`. The caller first gets a descriptor from
 * `conectar_servicio`, passes it to `solicitar`, and then reads the `Response` through
 * `interpretar_respuesta` or `read_reply`, which rely on `refusal` and `unexpected_response` for
 * their errors. A connection the service turned away is recognised inside `solicitar`, both when
 * sending fails and after a failed reply, because only there is the socket at hand.
 */
#include "vorlandmere/client/exchange.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>
#include <utility>
#include <optional>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::client {

namespace {

// Appends the text as a quoted and escaped JSON string, with non-ASCII characters left raw. The
// `replace` handler matters because the default one throws on bytes that are not UTF-8.
void put_text(std::string& out, std::string_view text) {
    out += nlohmann::json(utf8::decode_lossy(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the comma first without looking at what precedes it, which works because `cmd` already
// stands in the object. The name is not escaped, so it must be a plain literal.
void put_member(std::string& out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

ClientError from_transport(const transport::TransportError& e) {
    if (e.is_os()) return ClientError::os(e.os_code);
    return ClientError{{ErrorLink{e.key, e.text, 0}}, false};
}

// A connection the service refused gets one reply, its refusal, and is then
// ended by the service. That reply may already wait when the request could
// not be sent, and the end shows once it is read.
bool ended_by_service(int conn, int wait_ms) {
    // POLLRDHUP is reported only when asked for, while POLLHUP comes regardless. A timeout or a
    // failed poll counts as not ended, and a wait of 0 just looks at the present state.
    pollfd p{conn, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The service writes its refusal and ends the connection in two steps, so
// the end may come a moment after the reply. Only a reply carrying the
// refusal's own words (in any language the service may speak) waits for
// it; every other failed reply is looked at once, without waiting.
constexpr int kRefusalEndWaitMs = 2000;

// The texts of all languages are built on the first call and kept. The comparison is on the whole
// string, so a reply that merely contains the busy text does not earn the longer wait.
bool reads_as_busy(const Response& response) {
    static const std::array<std::string, i18n::kLangCount> busy = [] {
        std::array<std::string, i18n::kLangCount> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = i18n::tr(i18n::all_langs()[i], "svc.ipc.busy");
        return texts;
    }();
    return response.error && std::find(busy.begin(), busy.end(), *response.error) != busy.end();
}

// An unreadable reply is an error here, whereas a readable one with `ok` false is still a value,
// which the callers must examine themselves.
Result<Response, ClientError> read_reply_packet(const transport::Packet& packet) {
    auto response = read_response(packet.payload());
    if (response.is_err()) return err(ClientError::text(records::word(response.error())));
    return std::move(response).value();
}

ClientError refused_connection(const Response& response) {
    ClientError e = refusal(response);
    e.connection_refused = true;
    return e;
}

}  // namespace

std::string request_to_json(const Request& request) {
    // Written by hand because the members have a fixed order, which `nlohmann::json` would replace
    // with sorting by name. A restore to the former place adds
    // `,"id":"abc","dest":null,"overwrite":false` after the command.
    std::string out = "{\"cmd\":\"";
    out += ipc::request_kind_name(ipc::kind_of(request));
    out += '"';
    std::visit(
        [&out](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // A kind without a branch here is sent as `cmd` alone. A new kind with members
            // therefore compiles without one and silently loses them, so add its branch together
            // with the type.
            if constexpr (std::is_same_v<R, ipc::RecentEventsRequest>) {
                put_member(out, "after");
                out += std::to_string(r.after);
            } else if constexpr (std::is_same_v<R, ipc::ScanFdRequest>) {
                put_member(out, "path");
                put_text(out, r.path);
                put_member(out, "act");
                out += r.act ? "true" : "false";
            } else if constexpr (std::is_same_v<R, ipc::QuarantineRestoreRequest>) {
                put_member(out, "id");
                put_text(out, r.id);
                put_member(out, "dest");
                if (r.dest)
                    put_text(out, *r.dest);
                else
                    out += "null";
                put_member(out, "overwrite");
                out += r.overwrite ? "true" : "false";
            } else if constexpr (std::is_same_v<R, ipc::QuarantineDeleteRequest>) {
                put_member(out, "id");
                put_text(out, r.id);
            } else if constexpr (std::is_same_v<R, ipc::EventsRequest>) {
                put_member(out, "last");
                out += std::to_string(r.last);
            } else if constexpr (std::is_same_v<R, ipc::FirewallC2RemoveRequest>) {
                put_member(out, "ip");
                put_text(out, r.ip);
            }
        },
        request);
    out += '}';
    return out;
}

Result<UniqueFd, ClientError> conectar_servicio(const std::string& path) {
    auto conn = transport::connect_control_socket(path, kConnectLimit);
    if (conn.is_err()) return err(from_transport(conn.error()));
    UniqueFd fd = std::move(conn).value();
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials for the peer, so they do not depend on anything the
    // other side sends. `errno` is read before `fd` is destroyed, whose close could change it.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err(ClientError::os(errno));
    if (cred.uid == 0) return fd;
    fd.reset();
    ClientError e = ClientError::message("client.socket_not_root",
                                         {{"path", utf8::decode_lossy(path)}, {"uid", std::to_string(cred.uid)}});
    // A catalog message carries no error number; setting it on the head makes `os_code()` report
    // permission denied.
    e.chain.front().os_code = EACCES;
    e.not_the_service = true;
    return err(std::move(e));
}

Result<Response, ClientError> solicitar(int conn, const Request& request, int pass_fd) {
    const std::string bytes = request_to_json(request);
    if (auto sent = transport::send_packet(conn, bytes, pass_fd); sent.is_err()) {
        // Both codes mean the peer has gone, yet a reply it sent earlier may still be queued on
        // our side. Only a readable reply with `ok` false replaces the send error: the request
        // never left, so any other reply cannot be its answer.
        if (sent.error().os_code == EPIPE || sent.error().os_code == ECONNRESET) {
            auto waiting = transport::recv_packet(conn);
            if (waiting.is_ok() && waiting->has_value()) {
                auto response = read_reply_packet(**waiting);
                if (response.is_ok() && !response->ok) return err(refused_connection(*response));
            }
        }
        return err(from_transport(sent.error()));
    }
    auto got = transport::recv_packet(conn);
    if (got.is_err()) return err(from_transport(got.error()));
    // An empty packet result without an error means the connection ended before a reply came.
    if (!got->has_value()) return err(ClientError::message("conn.daemon_closed"));
    transport::Packet packet = std::move(**got);
    packet.fd.reset();  // a descriptor has no place in a reply
    auto response = read_reply_packet(packet);
    // The tests run in this order so that a successful reply never reaches the poll. A busy text
    // waits up to 2000 ms for the end, any other failed reply 0 ms. If no end shows, the reply
    // goes back as an ordinary `Response` with `ok` false.
    if (response.is_ok() && !response->ok &&
        ended_by_service(conn, reads_as_busy(*response) ? kRefusalEndWaitMs : 0))
        return err(refused_connection(*response));
    return response;
}

namespace {

// The service's fixed refusals, written in the service's language: read
// back as their key, so the caller sees them in its own.
constexpr std::array<std::string_view, 9> kFixedRefusals = {
    "svc.fw.nothing_to_confirm", "svc.fw.nothing_pending", "svc.ipc.admin_required",
    "svc.ipc.busy",              "svc.ipc.no_fd",          "svc.ipc.owner_only",
    "svc.ipc.restore_admin",     "svc.ipc.other_user",     "ipc.recarga_en_curso",
};

// Maps a refusal in any language to its key, from a table of nine keys times the languages built
// on first use. A busy text written in German thus gives "svc.ipc.busy", which `refusal` then
// words in the client's language. The first equal text wins; without a match the caller keeps the
// service's own words.
std::optional<std::string_view> fixed_refusal_key(const std::string& text) {
    static const std::vector<std::pair<std::string, std::string_view>> texts = [] {
        std::vector<std::pair<std::string, std::string_view>> out;
        for (std::string_view key : kFixedRefusals)
            for (i18n::Lang lang : i18n::all_langs()) out.emplace_back(i18n::tr(lang, key), key);
        return out;
    }();
    for (const auto& [t, key] : texts)
        if (t == text) return key;
    return std::nullopt;
}

}  // namespace

// Does not look at `ok`, so callers must have checked it. An error that is present but empty is
// passed on as it is, not turned into the unknown-error message.
ClientError refusal(const Response& response) {
    if (response.error) {
        if (auto key = fixed_refusal_key(*response.error)) return ClientError::message(std::string(*key));
        return ClientError::text(*response.error);
    }
    return ClientError::message("conn.unknown_error");
}

// Gives a chain of two links, the catalog message as head and the reader's words as its cause, so
// callers can still test the head's key.
ClientError unexpected_response(ReadError why) {
    return ClientError::message("conn.unexpected_response").because(ClientError::text(records::word(why)));
}

// The general template has no definition, so each result type needs a specialisation that names
// its reader; other types can go through `read_reply` directly.
template <>
Result<std::string, ClientError> interpretar_respuesta<std::string>(Response response) {
    return read_reply(std::move(response), read_text);
}

template <>
Result<records::FirewallEstado, ClientError> interpretar_respuesta<records::FirewallEstado>(Response response) {
    return read_reply(std::move(response), read_firewall_estado);
}

}  // namespace vorlandmere::client
