/*
 * Converts security events and their actions between structs and JSON. An event and its action
 * share one flat object: on writing, the two tables add their members to it in turn, and on
 * reading, keys the event table does not claim are collected and handed to the action table.
 * security_event_to_json makes a newline-ended line from the result and, when the event cannot be
 * written, a line with an error object instead.
 */
#include "vorlandmere/records/security_event.hpp"

#include <nlohmann/json.hpp>

#include "vorlandmere/records/codecs.hpp"

namespace vorlandmere::records {

namespace {

using json::Presence;

// Each kind lists the members it carries beside its tag. Their keys must differ from those in
// kEvent, since both land in one object: Action::pid is written as killed_pid because pid already
// belongs to the event.
const json::Tagged kAction{"action",
                           &Action::kind,
                           {
                               {"blocked", {}},
                               {"quarantined", {json::member<&Action::id>("id")}},
                               {"alerted", {}},
                               {"quarantine_failed", {json::member<&Action::reason>("reason")}},
                               {"protected_blocked", {}},
                               {"killed_process", {json::member<&Action::pid>("killed_pid")}},
                           },
                           "Action"};

// The event's own members; the other keys of its object are the action's.
const json::Record<SecurityEvent> kEvent{"event",
                                         json::Form::Object,
                                         {
                                             json::member<&SecurityEvent::time>("time"),
                                             json::member<&SecurityEvent::source>("source"),
                                             json::member<&SecurityEvent::path>("path"),
                                             json::member<&SecurityEvent::sha256>("sha256", Presence::Optional),
                                             json::member<&SecurityEvent::pid>("pid", Presence::Optional),
                                             json::member<&SecurityEvent::exe>("exe", Presence::Optional),
                                             json::member<&SecurityEvent::detections>("detections"),
                                         },
                                         "SecurityEvent"};

// Which date-time component made the time unwritable, or none.
const char* unwritable_component(const DateTime& t) {
    // RFC 3339 offsets have no seconds: 3600 passes, while 3630 leaves 30 and is refused. This
    // test comes first, so 86430 is also reported as offset_second.
    if (t.offset_seconds % 60 != 0) return "offset_second";
    // Offsets must stay under a day either way; 86340, or 23:59, is the largest that passes.
    if (t.offset_seconds <= -86400 || t.offset_seconds >= 86400) return "offset_hour";
    const CivilTime c = to_civil(t);
    if (c.year < 0 || c.year > 9999) return "year";
    return nullptr;
}

std::string error_description(const char* component) {
    return std::string("the date-time cannot be written: its ") + component + " component is out of range";
}

std::string dump_compact(const nlohmann::ordered_json& j) {
    // Invalid UTF-8 cannot come out of a reader; from a builder it becomes
    // U+FFFD rather than a lost line.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view action_tag(ActionKind k) { return kAction.tag(k); }

// No member of an action fails to write.
nlohmann::ordered_json action_to_json(const Action& a) { return kAction.write(a).value(); }

Result<Action, json::Error> read_action(json::Reader& r) { return kAction.read(r); }

Result<Action, json::Error> action_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_action(r);
}

Result<nlohmann::ordered_json, json::Error> security_event_to_value(const SecurityEvent& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The event goes first because ordered_json keeps insertion order, which places the action's
    // keys after the event's.
    VL_TRY_VOID(kEvent.write_into(e, j));
    VL_TRY_VOID(kAction.write_into(e.action, j));
    return j;
}

std::string security_event_to_json(const SecurityEvent& e) {
    auto j = security_event_to_value(e);
    if (j.is_err()) {
        // A line is never lost: the error object stands in for the event.
        const char* component = unwritable_component(e.time);
        // Replaces the failed result so that the dump below has a value in both cases.
        // unwritable_component returns null when it finds nothing wrong with the time, hence the
        // substitute name.
        j = nlohmann::ordered_json::object();
        (*j)["error"] = error_description(component ? component : "year");
    }
    std::string line = dump_compact(*j);
    // The compact dump has no raw line break, since JSON escapes those in strings, so this newline
    // is the only one.
    line += '\n';
    return line;
}

Result<SecurityEvent, json::Error> read_security_event(json::Reader& r) {
    SecurityEvent e;
    json::OtherMembers others;
    // Must run before the action is read: it fills others with the positions of the keys it does
    // not know, and read_from finds the action's members there using the same reader.
    VL_TRY_VOID(kEvent.read_into(r, e, &others));
    VL_TRY_VOID(kAction.read_from(r, others, e.action));
    return e;
}

Result<SecurityEvent, json::Error> security_event_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_security_event(r);
}

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

Result<Action, Error> Codec<Action>::read(Reader& r) { return read_action(r); }

Value Codec<Action>::write(const Action& v) { return action_to_json(v); }

Result<SecurityEvent, Error> Codec<SecurityEvent>::read(Reader& r) { return read_security_event(r); }

Result<Value, Error> Codec<SecurityEvent>::write(const SecurityEvent& v) { return security_event_to_value(v); }

}  // namespace vorlandmere::records::json
