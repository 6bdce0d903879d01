// What the system did about a threat (`Action`) and one recorded security
// event, with their JSON forms: the action nested under `action` in scan
// replies, flattened into the event's own object in event lines.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/rfc3339.hpp"

namespace vorlandmere::records {

// Declared order is the variant number, which readers accept as the tag.
enum class ActionKind : uint8_t { Blocked, Quarantined, Alerted, QuarantineFailed, ProtectedBlocked, KilledProcess };

struct Action {
    ActionKind kind = ActionKind::Alerted;
    std::string id;      // Quarantined: the item id
    std::string reason;  // QuarantineFailed: why, already translated
    int32_t pid = 0;     // KilledProcess: the process that was ended

    static Action blocked() { return make(ActionKind::Blocked); }
    static Action quarantined(std::string id) {
        Action a = make(ActionKind::Quarantined);
        a.id = std::move(id);
        return a;
    }
    static Action alerted() { return make(ActionKind::Alerted); }
    static Action quarantine_failed(std::string reason) {
        Action a = make(ActionKind::QuarantineFailed);
        a.reason = std::move(reason);
        return a;
    }
    static Action protected_blocked() { return make(ActionKind::ProtectedBlocked); }
    static Action killed_process(int32_t pid) {
        Action a = make(ActionKind::KilledProcess);
        a.pid = pid;
        return a;
    }
    static Action make(ActionKind kind) {
        Action a;
        a.kind = kind;
        return a;
    }

    bool operator==(const Action&) const = default;
};

// "blocked", "quarantined", "alerted", "quarantine_failed", "protected_blocked", "killed_process".
std::string_view action_tag(ActionKind k);

struct SecurityEvent {
    DateTime time;   // UTC when built by the system; a read event keeps its offset
    Source source = Source::OnDemand;
    std::string path;
    std::optional<std::string> sha256;
    std::optional<int32_t> pid;
    std::optional<std::string> exe;
    std::vector<Detection> detections;
    Action action;

    // Times compare as instants.
    bool operator==(const SecurityEvent&) const = default;
};

// {"action":<tag>} plus `id`, `reason` or `killed_pid` for the three
// variants that carry one: the nested form of scan replies.
nlohmann::ordered_json action_to_json(const Action& a);
// Reads that object: the tag by name anywhere in it (name or variant
// number), the payload its variant needs, other members ignored.
Result<Action, json::Error> read_action(json::Reader& r);
Result<Action, json::Error> action_from_json(std::string_view text);

// The event's object: its seven members, then the action's tag and the
// tag's own member. Fails only when the time cannot be written.
Result<nlohmann::ordered_json, json::Error> security_event_to_value(const SecurityEvent& e);
// One line of the events file: that object compact and a LF. Never fails:
// an event whose time cannot be written gives {"error":"..."} instead.
std::string security_event_to_json(const SecurityEvent& e);

// Reads one event object (JSON whitespace around it allowed, nothing else).
Result<SecurityEvent, json::Error> security_event_from_json(std::string_view text);
Result<SecurityEvent, json::Error> read_security_event(json::Reader& r);

}  // namespace vorlandmere::records
