/*
 * Turns enrolment data and signed requests into compact JSON, and reads the console's replies back
 * into an agent id or commands. Reading starts in whole_text, which parses the text, and passes
 * one Reader down to the field readers. Objects take two passes: member positions are noted first,
 * then the reader seeks back to the values it wants and last to the end of the object. Errors gain
 * their record and key names on the way out, so a path is built from the inside outwards.
 */
#include "vorlandmere/console/wire.hpp"

#include <array>
#include <functional>

#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::console {

namespace rj = records::json;
using rj::Error;
using rj::Reader;
using rj::TokenKind;

// Invalid UTF-8 is written as U+FFFD, where the default handler would make dump throw. The -1
// keeps everything on one line, and false leaves non-ASCII characters unescaped.
std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json host_json(const HostInfo& host) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["hostname"] = host.hostname;
    j["os"] = host.os;
    j["kernel"] = host.kernel;
    j["arch"] = host.arch;
    return j;
}

std::string enroll_body(std::string_view token, std::string_view pubkey_hex, const HostInfo& host) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["token"] = std::string(token);
    j["pubkey_hex"] = std::string(pubkey_hex);
    j["host"] = host_json(host);
    return compact_json(j);
}

// The signature covers the payload bytes as passed, and the payload travels as a JSON string, so
// the receiver can check it without reproducing this side's key order or spacing. The payload must
// be valid UTF-8: compact_json replaces bad bytes after the signing, and the text would no longer
// match its signature.
std::string sign_console_request(std::string_view agent_id, std::string_view payload, const SigningKey& key) {
    const auto signature = key.sign(payload);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["agent_id"] = std::string(agent_id);
    j["payload"] = std::string(payload);
    j["signature_hex"] = hex_lower(signature);
    return compact_json(j);
}

namespace {

// These three arrays run in parallel, and the index into them is also the case number in
// read_fields. A new kind needs an entry at the same place in each; index 4 is handled after the
// switch.
constexpr std::array<std::string_view, 5> kKinds{"scan", "rootkit", "reload", "update_signatures", "apply_config"};
// The variants as errors name them, and how many fields each has.
constexpr std::array<std::string_view, 5> kVariants{"Scan", "Rootkit", "Reload", "UpdateSignatures", "ApplyConfig"};
constexpr std::array<std::size_t, 5> kFieldCounts{1, 0, 0, 0, 2};

// The error under the record's type, unless it is already there.
Error named(std::string_view record, const Error& e) {
    // An inner call may already have put this record first, and adding it again would name it
    // twice.
    if (!e.path.empty() && e.path.front().kind == rj::StepKind::Record && e.path.front().name == record) return e;
    return rj::at_record(record, e);
}
template <class T>
Result<T, Error> named(std::string_view record, Result<T, Error> read) {
    if (read.is_err()) return err(named(record, read.error()));
    return read;
}

const rj::Record<PolicyRef>& policy_ref_table() {
    static const rj::Record<PolicyRef> table{"PolicyRef", rj::Form::ObjectOrArray,
                                             {rj::member<&PolicyRef::id>("id"), rj::member<&PolicyRef::version>("version")}};
    return table;
}

const rj::Record<PolicyOverride>& policy_override_table() {
    static const rj::Record<PolicyOverride> table{
        "PolicyOverride", rj::Form::ObjectOrArray,
        {rj::member<&PolicyOverride::key>("key"), rj::member<&PolicyOverride::value>("value")}};
    return table;
}

// A nested reading's error under the member `key`.
template <class T>
Result<T, Error> in_member(std::string_view key, Result<T, Error> read) {
    if (read.is_err()) return err(rj::at_key(key, read.error()));
    return read;
}

Result<std::vector<std::string>, Error> read_paths(Reader& r) {
    return in_member("paths", rj::Codec<std::vector<std::string>>::read(r));
}

Result<std::vector<PolicyOverride>, Error> read_overrides(Reader& r) {
    std::vector<PolicyOverride> out;
    VL_TRY_VOID(in_member("overrides", rj::read_array(r, [&](std::size_t) -> Result<void, Error> {
        VL_TRY(PolicyOverride o, named("PolicyOverride", policy_override_table().read(r)));
        out.push_back(std::move(o));
        return ok();
    })));
    return out;
}

// Matches the name exactly, case included. The token is taken only on a match, so the error for an
// unknown name is made while that token is still next.
Result<std::size_t, Error> read_kind(Reader& r) {
    const rj::Token& t = r.peek();
    if (t.kind == TokenKind::String) {
        const std::string_view name = r.text(t);
        for (std::size_t i = 0; i < kKinds.size(); ++i)
            if (kKinds[i] == name) {
                r.take();
                return i;
            }
    }
    return err(rj::at_record("Command", rj::at_key("kind", rj::wrong_type(r, "json.want.name",
                                                                          {{rj::kNamesArg, rj::names_arg(kKinds)}}))));
}

// The variant's fields, each read from the position of its value.
Result<Command, Error> read_fields(Reader& r, std::size_t index,
                                   const std::function<Result<void, Error>(std::string_view field, std::size_t n)>& seek) {
    const std::string_view variant = kVariants[index];
    switch (index) {
        case 0: {
            // The seek must come before the read: only the callback knows whether a value is found
            // by its name or by its number.
            VL_TRY_VOID(named(variant, seek("paths", 0)));
            VL_TRY(std::vector<std::string> paths, named(variant, read_paths(r)));
            return Command(ScanCommand{std::move(paths)});
        }
        case 1: return Command(RootkitCommand{});
        case 2: return Command(ReloadCommand{});
        case 3: return Command(UpdateSignaturesCommand{});
        default: break;
    }
    ApplyConfigCommand c;
    VL_TRY_VOID(named(variant, seek("policy", 0)));
    VL_TRY(c.policy, named(variant, in_member("policy", named("PolicyRef", policy_ref_table().read(r)))));
    VL_TRY_VOID(named(variant, seek("overrides", 1)));
    VL_TRY(c.overrides, named(variant, read_overrides(r)));
    return Command(std::move(c));
}

Result<Command, Error> read_command_value(Reader& r) {
    if (r.peek().kind == TokenKind::BeginArray) {
        r.take();
        if (r.peek().kind == TokenKind::EndArray)
            return err(rj::at_record("Command", rj::error("json.read.values_at_least", {{"count", "1"}, {"length", "0"}})));
        VL_TRY(std::size_t index, read_kind(r));
        // Start positions are noted without reading the values, so the count is checked first.
        // `["apply_config", p, o]` gives two positions, and read_fields then seeks to at[0] for
        // the policy and at[1] for the overrides.
        std::vector<std::size_t> at;
        while (r.peek().kind != TokenKind::EndArray) {
            at.push_back(r.position());
            r.skip_value();
        }
        r.take();
        const std::size_t end = r.position();
        // Keeps at[n] in range for each n that read_fields passes. `["reload"]` goes through with
        // no values, while `["reload", 1]` is an error.
        if (at.size() != kFieldCounts[index])
            return err(rj::at_record(kVariants[index], rj::error("json.read.tag_values",
                                                                 {{"tag", std::string(kKinds[index])},
                                                                  {"count", std::to_string(at.size())},
                                                                  {"fields", std::to_string(kFieldCounts[index])}})));
        VL_TRY(Command c, read_fields(r, index, [&](std::string_view, std::size_t n) -> Result<void, Error> {
                   r.seek(at[n]);
                   return ok();
               }));
        // The last field leaves the reader before the closing bracket, and a surrounding
        // read_array needs it past the whole command.
        r.seek(end);
        return c;
    }
    if (r.peek().kind != TokenKind::BeginObject)
        return err(rj::at_record("Command", rj::expected("json.want.record", r, {{"type", "Command"}})));
    // Members are held aside until the kind, which may stand anywhere, is known.
    rj::OtherMembers members;
    VL_TRY_VOID(rj::read_object(r, [&](std::string_view key) -> Result<void, Error> {
        members.emplace_back(key, r.position());
        r.skip_value();
        return ok();
    }));
    const std::size_t end = r.position();
    // The kind must be known before any field is sought, because it decides which member names are
    // looked up at all.
    VL_TRY(std::size_t kind_at, named("Command", rj::find_once(members, "kind")));
    r.seek(kind_at);
    VL_TRY(std::size_t index, read_kind(r));
    VL_TRY(Command c, read_fields(r, index, [&](std::string_view field, std::size_t) -> Result<void, Error> {
               VL_TRY(std::size_t pos, rj::find_once(members, field));
               r.seek(pos);
               return ok();
           }));
    // Fields can stand in any order, so the reader may be in the middle of the object by now.
    r.seek(end);
    return c;
}

// A reply of one required member: an object holding it once among others
// that are ignored, or an array holding its value alone.
Result<void, Error> read_one_member(Reader& r, std::string_view record, std::string_view key,
                                    const std::function<Result<void, Error>()>& value) {
    if (r.peek().kind == TokenKind::BeginArray) {
        r.take();
        if (r.peek().kind == TokenKind::EndArray)
            return err(rj::at_record(record, rj::error("json.read.values_exactly", {{"count", "1"}, {"length", "0"}})));
        // value must consume exactly one value, since the closing bracket is expected right after
        // it.
        VL_TRY_VOID(named(record, in_member(key, value())));
        if (r.peek().kind != TokenKind::EndArray)
            return err(rj::at_record(record, rj::error("json.read.values_exactly_more", {{"count", "1"}})));
        r.take();
        return ok();
    }
    if (r.peek().kind != TokenKind::BeginObject) return err(rj::at_record(record, rj::expected("json.found.object", r)));
    rj::OtherMembers members;
    VL_TRY_VOID(rj::read_object(r, [&](std::string_view k) -> Result<void, Error> {
        members.emplace_back(k, r.position());
        r.skip_value();
        return ok();
    }));
    const std::size_t end = r.position();
    // Looked up once the whole object has been walked, so a repeated key is caught even when its
    // first value is good.
    VL_TRY(std::size_t at, named(record, rj::find_once(members, key)));
    r.seek(at);
    VL_TRY_VOID(named(record, in_member(key, value())));
    r.seek(end);
    return ok();
}

// Nothing here checks for text left over after read; refusing that is up to Reader::parse, as the
// client test's trailing text case expects.
template <class T>
Result<T, Error> whole_text(std::string_view record, std::string_view text,
                            const std::function<Result<T, Error>(Reader&)>& read) {
    VL_TRY(Reader r, named(record, Reader::parse(text)));
    return read(r);
}

}  // namespace

// A blank agent_id is still a string and passes here; the client test expects a separate error for
// it.
Result<EnrollResponse, Error> read_enroll_response(std::string_view text) {
    return whole_text<EnrollResponse>("EnrollResponse", text, [](Reader& r) -> Result<EnrollResponse, Error> {
        EnrollResponse out;
        VL_TRY_VOID(read_one_member(r, "EnrollResponse", "agent_id", [&]() -> Result<void, Error> {
            VL_TRY(out.agent_id, rj::read_string(r));
            return ok();
        }));
        return out;
    });
}

// One bad command fails the whole reply, along with the commands already gathered. In
// `[[["reload"]]]` the outer array is the reply, the middle one the command list and the inner one
// a single command.
Result<HeartbeatResponse, Error> read_heartbeat_response(std::string_view text) {
    return whole_text<HeartbeatResponse>("HeartbeatResponse", text, [](Reader& r) -> Result<HeartbeatResponse, Error> {
        HeartbeatResponse out;
        VL_TRY_VOID(read_one_member(r, "HeartbeatResponse", "commands", [&]() -> Result<void, Error> {
            return rj::read_array(r, [&](std::size_t) -> Result<void, Error> {
                VL_TRY(Command c, read_command_value(r));
                out.commands.push_back(std::move(c));
                return ok();
            });
        }));
        return out;
    });
}

Result<Command, Error> read_command(std::string_view text) {
    return whole_text<Command>("Command", text, [](Reader& r) { return read_command_value(r); });
}

}  // namespace vorlandmere::console
