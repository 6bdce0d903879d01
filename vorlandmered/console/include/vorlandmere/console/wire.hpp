// What travels between the service and the management console: the bodies
// the service writes (compact JSON, keys in a fixed order) and the replies
// and commands it reads (strict JSON, either the object or the array form
// of every record).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/console/host_info.hpp"
#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::console {

// ---- written ----

// Compact JSON: no white space; quotation mark and reverse solidus escaped,
// \b \t \n \f \r by name, other controls as \u00xx (lower-case digits),
// everything else (DEL, "/", non-ASCII) as its UTF-8 bytes. Bytes that are
// not UTF-8 become U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

// {"hostname","os","kernel","arch"} in that order.
nlohmann::ordered_json host_json(const HostInfo& host);

// The unsigned enrolment body: {"token","pubkey_hex","host"}.
std::string enroll_body(std::string_view token, std::string_view pubkey_hex, const HostInfo& host);

// The envelope of every request after enrolment: {"agent_id","payload",
// "signature_hex"}, the signature (128 lower-case hexadecimal digits) made
// over the payload's bytes. The payload is the service's own compact JSON,
// so it is UTF-8 and travels unchanged.
std::string sign_console_request(std::string_view agent_id, std::string_view payload, const SigningKey& key);

// ---- read ----

struct PolicyRef {
    std::string id;
    uint64_t version = 0;
    bool operator==(const PolicyRef&) const = default;
};

struct PolicyOverride {
    std::string key;    // "section.key" as set_setting takes it
    std::string value;  // the value as text
    bool operator==(const PolicyOverride&) const = default;
};

struct ScanCommand {
    std::vector<std::string> paths;
    bool operator==(const ScanCommand&) const = default;
};
struct RootkitCommand {
    bool operator==(const RootkitCommand&) const = default;
};
struct ReloadCommand {
    bool operator==(const ReloadCommand&) const = default;
};
struct UpdateSignaturesCommand {
    bool operator==(const UpdateSignaturesCommand&) const = default;
};
struct ApplyConfigCommand {
    PolicyRef policy;
    std::vector<PolicyOverride> overrides;
    bool operator==(const ApplyConfigCommand&) const = default;
};

// In the order of their `kind` names: scan, rootkit, reload,
// update_signatures, apply_config.
using Command = std::variant<ScanCommand, RootkitCommand, ReloadCommand, UpdateSignaturesCommand, ApplyConfigCommand>;

struct EnrollResponse {
    std::string agent_id;
};

struct HeartbeatResponse {
    std::vector<Command> commands;
};

// Whole reply texts; an error names the record that was expected.
Result<EnrollResponse, records::json::Error> read_enroll_response(std::string_view text);
Result<HeartbeatResponse, records::json::Error> read_heartbeat_response(std::string_view text);
// One command alone, as it stands in a heartbeat reply's list.
Result<Command, records::json::Error> read_command(std::string_view text);

}  // namespace vorlandmere::console
