// Reading the service's replies.
//
// A reply's text is parsed once into a generic value (`JsonValue`): null,
// boolean, string, array, object with its keys in document order, and
// numbers as an unsigned or a negative 64-bit integer or a double (an
// integer beyond 64 bits is a double). The readers below turn the reply's
// `data` into the record the request promises, with the records' member
// tables read leniently: either form of a record, unknown keys skipped
// unseen, left-out members defaulted where the record allows. Every error is
// a records reading error naming its kind (worded by `records::word`);
// nothing partial is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::client {

using JsonValue = nlohmann::ordered_json;
using ReadError = records::json::Error;

// The kind of a generic value as the records' errors name one ("json.found.array").
std::string_view found_kind(const JsonValue& v);
// A value of the wrong kind: `wanted` is the catalog id of what was expected.
ReadError wrong_kind(const JsonValue& v, std::string_view wanted);

// Deeper nesting is refused while parsing.
inline constexpr std::size_t kMaxReplyDepth = 128;

// What a key given twice in one object does. Inside `data` the later value
// counts; the envelope's own members may not repeat.
enum class RepeatedKeys : uint8_t {
    LaterWins,           // everywhere
    RefusedInOutermost,  // an error in the outermost object, the later value counts deeper
};

// One JSON value, whitespace around it allowed, as the generic value.
Result<JsonValue, ReadError> parse_reply(std::string_view text, RepeatedKeys repeated = RepeatedKeys::LaterWins);

// A value read by its codec `C`: lists of records (`std::vector<Item>`,
// `std::vector<Finding>`), `ScanReport`, `std::optional<Action>`, the
// enumerations. A list fails whole at its first bad element.
template <class T, class C = records::json::Codec<T>>
Result<T, ReadError> read_value(JsonValue data) {
    records::json::Reader r = records::json::Reader::from_value(data, records::json::Mode::Reply);
    data = nullptr;  // the tokens hold all that is read
    return C::read(r);
}

// A record by its member table (Status, FirewallEstado, ScanResult, Report,
// Vista, Entrega, RecentEvents, ...).
template <class Rec>
Result<Rec, ReadError> read_record(JsonValue data) {
    return read_value<Rec, records::json::TableCodec<Rec>>(std::move(data));
}

// The readers the request calls use, one per reply.
inline Result<records::Status, ReadError> read_status(JsonValue data) {
    return read_record<records::Status>(std::move(data));
}
inline Result<records::FirewallEstado, ReadError> read_firewall_estado(JsonValue data) {
    return read_record<records::FirewallEstado>(std::move(data));
}
// Null: no action was taken.
inline Result<std::optional<records::Action>, ReadError> read_action(JsonValue data) {
    return read_value<std::optional<records::Action>>(std::move(data));
}
inline Result<records::ScanResult, ReadError> read_scan_result(JsonValue data) {
    return read_record<records::ScanResult>(std::move(data));
}
inline Result<records::Report, ReadError> read_rootkit_report(JsonValue data) {
    return read_record<records::Report>(std::move(data));
}
// The integrity check's data is a bare list of findings.
inline Result<std::vector<records::Finding>, ReadError> read_findings(JsonValue data) {
    return read_value<std::vector<records::Finding>>(std::move(data));
}
inline Result<std::vector<records::Item>, ReadError> read_quarantine_list(JsonValue data) {
    return read_value<std::vector<records::Item>>(std::move(data));
}
inline Result<records::Vista, ReadError> read_vista(JsonValue data) {
    return read_record<records::Vista>(std::move(data));
}
inline Result<records::Entrega, ReadError> read_entrega(JsonValue data) {
    return read_record<records::Entrega>(std::move(data));
}
inline Result<records::RecentEvents, ReadError> read_recent_events(JsonValue data) {
    return read_record<records::RecentEvents>(std::move(data));
}
// The service's reply text: a JSON string and nothing else.
Result<std::string, ReadError> read_text(JsonValue data);
// JSON `true` or `false` only: no string, number or null stands in for them.
Result<bool, ReadError> read_flag(JsonValue data);

}  // namespace vorlandmere::client
