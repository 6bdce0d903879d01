// Control-socket replies: the `Response` envelope every request is answered
// with, the one compact JSON writer for it, and the builders that turn the
// shared records into a reply's data.
//
// A record that cannot be converted (a quarantined path that is not UTF-8,
// a time that cannot be written) gives data null in a reply that stays a
// success; for a list the whole list becomes null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/rootkit_report.hpp"

namespace vorlandmere::ipc {

using Value = nlohmann::ordered_json;

struct Response {
    bool ok = true;
    std::optional<std::string> error;  // written only when present
    Value data;                        // null when there is none
    std::optional<std::string> aviso;  // a warning; written only when present
};

// The envelope as compact JSON: `ok`, `error`, `data`, `aviso` in that
// order. Strings escape `"` and `\`, the controls 0x08, 0x09, 0x0A, 0x0C,
// 0x0D as \b \t \n \f \r and other bytes below 0x20 as \u00xx; `/` and
// UTF-8 stay as they are (a byte that is not UTF-8 becomes U+FFFD). Never
// fails.
std::string response_to_json(const Response& r);
// Appends one value written the same way.
void append_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);

// A success with the given data.
Response success(Value data);
// A refusal or failure: `ok` false, the text, data null.
Response error_reply(std::string text);

// A success whose data is the converted record, or null when it cannot be
// converted.
Response converted_reply(Result<Value, records::json::Error> data);
// A success holding any record that has a member table (`Status`,
// `RecentEvents`, `ScanResult`, `Vista`, ...).
template <class Rec>
Response record_reply(const Rec& rec) {
    return converted_reply(records::json::table_of<Rec>().write(rec));
}

// The builders the dispatcher uses.
Response quarantine_item_to_value(const std::vector<records::Item>& items);
Response firewall_estado_to_value(const records::FirewallEstado& estado);
Response envio_to_value(uint64_t detecciones, uint64_t muestras);
Response findings_reply(const std::vector<records::Finding>& findings);
Response report_reply(const records::Report& report);
Response text_reply(std::string text);
// The path's bytes as a string, or null when they are not valid UTF-8.
Response path_text_reply(std::string_view path);

// The event as the object inside a recent-events reply; fails only when
// its time cannot be written. One writer serves the events file, the
// replies and the console.
using records::security_event_to_value;

// Appends the event as compact JSON to `out`, member by member. When the
// time cannot be written it fails, and what was appended before the
// failure (the opening brace and the time's key) stays in `out`.
Result<void, records::json::Error> security_event_to_json_svc(std::string& out, const records::SecurityEvent& e);

// The source named exactly "on_demand", "realtime", "rootkit", "mail" or
// "sensor"; any other text is an unknown variant among those names.
Result<records::Source, records::json::Error> event_source_from_str_svc(std::string_view text);

// Room kept in every events reply for the envelope and the warning.
inline constexpr std::size_t kEventsReplyMargin = 65'536;

// The success reply to an `events` request: of `entries` (oldest first)
// the newest run that fits in `limit` − 64 KiB, in log order. When some
// were left out, `aviso` says how many are shown of the `asked` ones (as the
// client sent it) and names the events file of `config`.
Response events_reply_fit(const config::Config& config, const std::vector<Value>& entries, uint64_t asked,
                          std::size_t limit);

}  // namespace vorlandmere::ipc
