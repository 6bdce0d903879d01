/*
 * Reads a packet into the reply envelope. The parser has already refused repeated outermost keys,
 * so the object branch can assign each member as it meets it, and both branches share the same
 * checks for the flag and the two texts. The payload is moved out unread, for the record readers
 * to interpret later.
 */
#include "vorlandmere/client/response.hpp"

#include <utility>

namespace vorlandmere::client {

namespace {

Result<void, ReadError> take_ok(Response& out, const JsonValue& v) {
    if (!v.is_boolean()) return err(records::json::at_key("ok", wrong_kind(v, "json.found.boolean")));
    out.ok = v.get<bool>();
    return ok();
}

// Null and an absent key both end as an empty optional, while "" stays a present, empty text.
Result<void, ReadError> take_text(std::optional<std::string>& out, const JsonValue& v, std::string_view name) {
    if (v.is_null()) {
        out.reset();
        return ok();
    }
    if (!v.is_string()) return err(records::json::at_key(name, wrong_kind(v, "json.want.string_or_null")));
    out = v.get<std::string>();
    return ok();
}

}  // namespace

Result<Response, ReadError> read_response(std::string_view bytes) {
    // An empty packet is refused by the parser like any other missing value.
    VL_TRY(JsonValue doc, parse_reply(bytes, RepeatedKeys::RefusedInOutermost));
    Response out;
    if (doc.is_array()) {
        // The message differs by direction: five values select the "more" wording, three the
        // other.
        if (doc.size() != 4)
            return err(records::json::error(doc.size() > 4 ? "json.read.values_exactly_more" : "json.read.values_exactly",
                                            {{"count", "4"}, {"length", std::to_string(doc.size())}}));
        VL_TRY_VOID(take_ok(out, doc[0]));
        VL_TRY_VOID(take_text(out.error, doc[1], "error"));
        out.data = std::move(doc[2]);
        VL_TRY_VOID(take_text(out.aviso, doc[3], "aviso"));
        return out;
    }
    if (!doc.is_object()) {
        ReadError e = wrong_kind(doc, "json.want.record");
        e.args.emplace_back("type", "Response");
        return err(std::move(e));
    }
    bool saw_ok = false;
    for (auto& [key, value] : doc.items()) {
        if (key == "ok") {
            VL_TRY_VOID(take_ok(out, value));
            saw_ok = true;
        } else if (key == "error") {
            VL_TRY_VOID(take_text(out.error, value, "error"));
        } else if (key == "data") {
            out.data = std::move(value);
        } else if (key == "aviso") {
            VL_TRY_VOID(take_text(out.aviso, value, "aviso"));
        }
    }
    // The flag is the one required key, so {} fails here while {"ok":true} reads.
    if (!saw_ok) return err(records::json::missing_field("ok"));
    return out;
}

}  // namespace vorlandmere::client
