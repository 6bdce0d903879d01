#include "vorlandmere/ipc/reply.hpp"

#include <utility>

#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::ipc {

void append_compact(std::string& out, const Value& v) {
    // nlohmann's compact form with ensure_ascii off is exactly the escaping
    // the clients expect (short escapes, lower-case \u00xx, `/` and UTF-8
    // unchanged); replacing bad bytes means the writer cannot fail.
    nlohmann::detail::serializer<Value> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                          nlohmann::detail::error_handler_t::replace);
    s.dump(v, false, false, 0);
}

std::string to_compact(const Value& v) {
    std::string out;
    append_compact(out, v);
    return out;
}

std::string response_to_json(const Response& r) {
    std::string out;
    out.reserve(128);
    out += r.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (r.error) {
        out += ",\"error\":";
        append_compact(out, Value(*r.error));
    }
    out += ",\"data\":";
    append_compact(out, r.data);
    if (r.aviso) {
        out += ",\"aviso\":";
        append_compact(out, Value(*r.aviso));
    }
    out += '}';
    // Whatever a reply quotes (a peer's error, a file's line), no secret
    // goes to a client.
    return mask_secrets(out);
}

Response success(Value data) { return Response{true, std::nullopt, std::move(data), std::nullopt}; }

Response error_reply(std::string text) { return Response{false, std::move(text), Value(nullptr), std::nullopt}; }

Response converted_reply(Result<Value, records::json::Error> data) {
    if (data.is_err()) return success(Value(nullptr));
    return success(std::move(data).value());
}

Response quarantine_item_to_value(const std::vector<records::Item>& items) {
    Value list = Value::array();
    for (const auto& item : items) {
        auto v = records::item_to_json(item);
        if (v.is_err()) return success(Value(nullptr));
        list.push_back(std::move(v).value());
    }
    return success(std::move(list));
}

Response firewall_estado_to_value(const records::FirewallEstado& estado) { return record_reply(estado); }

Response envio_to_value(uint64_t detecciones, uint64_t muestras) {
    return record_reply(records::Entrega{detecciones, muestras});
}

Response findings_reply(const std::vector<records::Finding>& findings) {
    return success(records::findings_to_json(findings));
}

Response report_reply(const records::Report& report) { return record_reply(report); }

Response text_reply(std::string text) { return success(Value(std::move(text))); }

Response path_text_reply(std::string_view path) {
    if (!utf8::is_valid(path)) return success(Value(nullptr));
    return success(Value(std::string(path)));
}

Result<void, records::json::Error> security_event_to_json_svc(std::string& out, const records::SecurityEvent& e) {
    auto v = security_event_to_value(e);
    if (v.is_err()) {
        // The time is the first member and the only one that can fail: a
        // member-by-member writer has the brace and its key out by then.
        out += "{\"time\":";
        return err(std::move(v).error());
    }
    append_compact(out, *v);
    return ok();
}

Result<records::Source, records::json::Error> event_source_from_str_svc(std::string_view text) {
    if (auto s = records::source_from_name(text)) return *s;
    return err(records::json::unknown_name(text, records::kSourceNames));
}

Response events_reply_fit(const config::Config& config, const std::vector<Value>& entries, uint64_t asked,
                          std::size_t limit) {
    const std::size_t budget = limit > kEventsReplyMargin ? limit - kEventsReplyMargin : 0;
    std::size_t total = 2;  // the brackets
    std::size_t kept = 0;
    // Newest first; the first entry that does not fit ends the walk, so the
    // kept entries are always the newest contiguous run and older entries of
    // a large request are never written.
    std::string text;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        text.clear();
        append_compact(text, *it);
        total += text.size() + 1;
        if (total > budget) break;
        ++kept;
    }
    Value data = Value::array();
    for (std::size_t i = entries.size() - kept; i < entries.size(); ++i) data.push_back(entries[i]);
    Response r = success(std::move(data));
    if (kept < entries.size())
        r.aviso = i18n::t("ipc.eventos_recortados", {{"shown", std::to_string(kept)},
                                                     {"asked", std::to_string(asked)},
                                                     {"path", config.logging.events_file}});
    return r;
}

}  // namespace vorlandmere::ipc
