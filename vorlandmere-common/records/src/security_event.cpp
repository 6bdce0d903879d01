#include "vorlandmere/records/security_event.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace vorlandmere::records {

namespace {

constexpr std::array<std::string_view, 6> kActionTags{"blocked",           "quarantined", "alerted", "quarantine_failed",
                                                      "protected_blocked", "killed_process"};

constexpr int32_t kPidMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kPidMax = std::numeric_limits<int32_t>::max();

// Adds the action's members to an object: the tag first, its payload after.
void put_action(nlohmann::ordered_json& j, const Action& a) {
    j["action"] = action_tag(a.kind);
    switch (a.kind) {
        case ActionKind::Quarantined: j["id"] = a.id; break;
        case ActionKind::QuarantineFailed: j["reason"] = a.reason; break;
        case ActionKind::KilledProcess: j["killed_pid"] = a.pid; break;
        default: break;
    }
}

// Which date-time component made the time unwritable, or none.
const char* unwritable_component(const DateTime& t) {
    if (t.offset_seconds % 60 != 0) return "offset_second";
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

using SetAside = std::vector<std::pair<std::string_view, std::size_t>>;  // key, position of its value

Result<std::size_t, std::string> find_once(const SetAside& members, std::string_view key) {
    std::size_t found = 0, at = 0;
    for (const auto& [k, pos] : members)
        if (k == key) {
            ++found;
            at = pos;
        }
    if (found == 0) return err("missing key " + json::quoted(key));
    if (found > 1) return err("duplicate key " + json::quoted(key));
    return at;
}

// The outcome from the members that are not the event's own.
Result<Action, std::string> resolve_action(json::Reader& r, const SetAside& members) {
    const std::size_t end = r.position();
    VL_TRY(std::size_t tag_at, find_once(members, "action"));
    r.seek(tag_at);
    Action a;
    const json::Token& t = r.peek();
    if (t.kind == json::TokenKind::String) {
        const std::string_view tag = r.text(t);
        std::size_t i = 0;
        while (i < kActionTags.size() && kActionTags[i] != tag) ++i;
        if (i == kActionTags.size())
            return err("`action`: unknown tag \"" + std::string(tag) +
                       "\", expected blocked, quarantined, alerted, quarantine_failed, protected_blocked or "
                       "killed_process");
        a.kind = static_cast<ActionKind>(i);
    } else if (t.kind == json::TokenKind::Integer) {
        VL_TRY(uint64_t n, json::read_unsigned(r, "`action`", kActionTags.size() - 1));
        a.kind = static_cast<ActionKind>(n);
    } else {
        return err(json::expected("`action`", "a tag name or variant number", r));
    }
    switch (a.kind) {
        case ActionKind::Quarantined: {
            VL_TRY(std::size_t at, find_once(members, "id"));
            r.seek(at);
            VL_TRY(a.id, json::read_string(r, "`id`"));
            break;
        }
        case ActionKind::QuarantineFailed: {
            VL_TRY(std::size_t at, find_once(members, "reason"));
            r.seek(at);
            VL_TRY(a.reason, json::read_string(r, "`reason`"));
            break;
        }
        case ActionKind::KilledProcess: {
            VL_TRY(std::size_t at, find_once(members, "killed_pid"));
            r.seek(at);
            VL_TRY(int64_t pid, json::read_signed(r, "`killed_pid`", kPidMin, kPidMax));
            a.pid = static_cast<int32_t>(pid);
            break;
        }
        default: break;
    }
    r.seek(end);
    return a;
}

}  // namespace

std::string_view action_tag(ActionKind k) { return kActionTags[static_cast<std::size_t>(k)]; }

nlohmann::ordered_json action_to_json(const Action& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_action(j, a);
    return j;
}

Result<Action, std::string> read_action(json::Reader& r) {
    SetAside members;
    VL_TRY_VOID(json::read_object(r, "action", [&](std::string_view key) -> Result<void, std::string> {
        members.emplace_back(key, r.position());
        r.skip_value();
        return ok();
    }));
    return resolve_action(r, members);
}

Result<Action, std::string> action_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_action(r);
}

nlohmann::ordered_json security_event_to_value(const SecurityEvent& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    const char* component = unwritable_component(e.time);
    auto time = format_rfc3339(e.time);
    if (component || time.is_err()) {
        j["error"] = error_description(component ? component : "year");
        return j;
    }
    j["time"] = std::move(time).value();
    j["source"] = source_name(e.source);
    j["path"] = e.path;
    j["sha256"] = e.sha256 ? nlohmann::ordered_json(*e.sha256) : nlohmann::ordered_json(nullptr);
    j["pid"] = e.pid ? nlohmann::ordered_json(*e.pid) : nlohmann::ordered_json(nullptr);
    j["exe"] = e.exe ? nlohmann::ordered_json(*e.exe) : nlohmann::ordered_json(nullptr);
    j["detections"] = detections_to_json(e.detections);
    put_action(j, e.action);
    return j;
}

std::string security_event_to_json(const SecurityEvent& e) {
    // The error object is written as is: its text needs no escaping.
    std::string line = dump_compact(security_event_to_value(e));
    line += '\n';
    return line;
}

Result<SecurityEvent, std::string> read_security_event(json::Reader& r) {
    enum Member { kTime, kSource, kPath, kSha256, kPid, kExe, kDetections };
    json::MemberSet members{"time", "source", "path", "sha256", "pid", "exe", "detections"};
    SetAside others;
    SecurityEvent e;
    VL_TRY_VOID(json::read_object(r, "event", [&](std::string_view key) -> Result<void, std::string> {
        const int m = members.index_of(key);
        if (m < 0) {
            others.emplace_back(key, r.position());
            r.skip_value();
            return ok();
        }
        VL_TRY_VOID(members.mark(m));
        switch (m) {
            case kTime: {
                VL_TRY(std::string text, json::read_string(r, "`time`"));
                auto t = parse_rfc3339(text);
                if (t.is_err()) return err("`time`: " + t.error());
                e.time = *t;
                break;
            }
            case kSource: {
                VL_TRY(e.source, read_source(r, "`source`"));
                break;
            }
            case kPath: {
                VL_TRY(e.path, json::read_string(r, "`path`"));
                break;
            }
            case kSha256: {
                VL_TRY(e.sha256, json::read_optional_string(r, "`sha256`"));
                break;
            }
            case kPid: {
                if (r.peek().kind == json::TokenKind::Null) {
                    r.take();
                    break;
                }
                VL_TRY(int64_t pid, json::read_signed(r, "`pid`", kPidMin, kPidMax));
                e.pid = static_cast<int32_t>(pid);
                break;
            }
            case kExe: {
                VL_TRY(e.exe, json::read_optional_string(r, "`exe`"));
                break;
            }
            case kDetections: {
                VL_TRY(e.detections, read_detections(r, "`detections`"));
                break;
            }
        }
        return ok();
    }));
    VL_TRY_VOID(members.require({kTime, kSource, kPath, kDetections}));
    VL_TRY(e.action, resolve_action(r, others));
    return e;
}

Result<SecurityEvent, std::string> security_event_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_security_event(r);
}

}  // namespace vorlandmere::records
