/*
 * Reads and changes single configuration settings as text, under dotted keys such as
 * engine.detect_pua. A Config is turned into a TOML tree and flattened into entries of key,
 * printable value and kind, which listing and lookup share. A change goes the other way: the
 * lookup supplies the kind, the typed text is parsed to that kind and put into the tree, and the
 * tree is read back into a Config and validated. The Config passed in stays as it was, and
 * failures come back as a SettingError.
 */
#include "vorlandmere/config/settings.hpp"

#include <limits>

#include "config_schema.hpp"
#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::config {

namespace {

using toml::Kind;
using toml::Value;

SettingKind kind_of(const Value& v) {
    switch (v.kind()) {
        case Kind::Boolean: return SettingKind::Boolean;
        case Kind::Integer: return SettingKind::Integer;
        case Kind::Array: return SettingKind::List;
        default: return SettingKind::Text;
    }
}

SettingError bad_value(std::string_view key, std::string reason) {
    SettingError e;
    e.kind = SettingError::Kind::BadValue;
    e.key = std::string(key);
    e.reason = std::move(reason);
    return e;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<int64_t> parse_i64(std::string_view s) {
    return parse_decimal<int64_t>(s, {.plus = true, .minus = true});
}

// Whether the list key holds numbers (the brute-force ports): its pieces
// are read as integers, so the list can be set at all.
bool numeric_list(std::string_view key) {
    // The first dot separates the section from the field. A key without a dot, or with names the
    // schema does not hold, answers false, and its pieces are then stored as strings.
    std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return false;
    for (const auto& sec : schema::config_desc().fields) {
        if (sec.name != key.substr(0, dot)) continue;
        for (const auto& f : sec.record->fields)
            if (f.name == key.substr(dot + 1)) return f.type == schema::FieldType::VecU16;
    }
    return false;
}

// The value typed for a key, stored in the document it is set into.
Result<Value, SettingError> parse_text(toml::Document& doc, std::string_view key, SettingKind kind, std::string_view raw) {
    std::string_view text = utf8::trim(raw);
    switch (kind) {
        case SettingKind::Boolean: {
            std::string w = utf8::ascii_lower(text);
            for (const char* yes : {"1", "si", "sí", "true", "activado"})
                if (w == yes) return toml::Document::boolean(true);
            for (const char* no : {"0", "no", "false", "desactivado"})
                if (w == no) return toml::Document::boolean(false);
            return err(bad_value(key, i18n::t("setting.use_yes_no")));
        }
        case SettingKind::Integer: {
            auto n = parse_i64(text);
            if (!n) return err(bad_value(key, i18n::t("setting.must_be_integer")));
            return doc.integer(*n);
        }
        case SettingKind::Text:
            return doc.string(text);
        case SettingKind::List: {
            // firewall.reglas is split at semicolons, so a comma stays inside an item.
            char sep = key == "firewall.reglas" ? ';' : ',';
            bool numbers = numeric_list(key);
            Value a = doc.array();
            // Blank pieces are dropped: "80, ,443" gives two items and an empty text gives an
            // empty list. After the last separator p is npos, so substr takes the whole rest and
            // the loop ends.
            while (true) {
                std::size_t p = text.find(sep);
                std::string_view piece = utf8::trim(text.substr(0, p));
                if (!piece.empty()) {
                    if (numbers) {
                        auto n = parse_i64(piece);
                        if (!n) return err(bad_value(key, i18n::t("setting.must_be_integer")));
                        doc.push(a, doc.integer(*n));
                    } else {
                        doc.push(a, doc.string(piece));
                    }
                }
                if (p == std::string_view::npos) break;
                text.remove_prefix(p + 1);
            }
            return a;
        }
    }
    return doc.string(text);
}

}  // namespace

std::string setting_value_text(const Value& v) {
    switch (v.kind()) {
        case Kind::Array: {
            std::string out;
            auto items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + setting_value_text(items[i]);
            return out;
        }
        case Kind::Boolean: return v.boolean() ? "true" : "false";
        case Kind::Integer: {
            // Shows the number in decimal however it was spelled, and falls back to the spelling
            // itself when it does not decode.
            auto i = toml::decode_integer(v.text());
            return i.is_ok() ? i->decimal() : std::string(v.text());
        }
        default: return std::string(v.text());
    }
}

// Tables are walked recursively and their names joined with dots. An array with a table among its
// elements becomes one entry holding a count, so nothing inside it gets a key of its own.
void flatten_settings(const std::string& prefix, const Value& v, std::vector<SettingEntry>& out) {
    if (v.kind() == Kind::Table) {
        for (const auto& m : v.members())
            flatten_settings(prefix.empty() ? std::string(m.key) : prefix + "." + std::string(m.key), m.value, out);
        return;
    }
    if (v.kind() == Kind::Array) {
        for (const auto& e : v.items()) {
            if (e.kind() == Kind::Table) {
                out.push_back(SettingEntry{prefix, "[" + i18n::t_plural("setting.entries", static_cast<int64_t>(v.items().size())) + "]",
                                           SettingKind::List});
                return;
            }
        }
    }
    out.push_back(SettingEntry{prefix, setting_value_text(v), kind_of(v)});
}

std::vector<SettingEntry> list_settings(const Config& c) {
    std::vector<SettingEntry> out;
    flatten_settings("", config_to_toml_value(c).root(), out);
    // Masking here also covers get_setting, which searches this list. An empty token stays empty,
    // so an unset token can be told from a hidden one.
    for (auto& e : out)
        if (e.key == kEnrollTokenKey) e.value = e.value.empty() ? "" : std::string(kMaskedSecret);
    return out;
}

// Only leaves are listed, so a bare section name such as engine is an unknown key, just like a
// misspelled one.
Result<SettingEntry, SettingError> get_setting(const Config& c, std::string_view key) {
    for (auto& e : list_settings(c))
        if (e.key == key) return e;
    SettingError e;
    e.kind = SettingError::Kind::UnknownKey;
    e.key = std::string(key);
    return err(std::move(e));
}

SettingError setting_error_from_toml(std::string_view key, const ReadError& e) { return bad_value(key, read_error_text(e)); }

Result<Config, SettingError> set_setting(const Config& c, std::string_view key, std::string_view text) {
    // The tree has to exist before the text is parsed: parse_text creates the value inside this
    // document, and the value is later set into the same one.
    toml::Document tree = config_to_toml_value(c);
    VL_TRY(SettingEntry entry, get_setting(c, key));
    VL_TRY(Value v, parse_text(tree, key, entry.kind, text));

    Value* table = &tree.root();
    std::string_view rest = key;
    // For a key a.b.c the loop steps into a, then into b, and leaves c in rest as the name to set.
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
        table = table->get(rest.substr(0, dot));
        if (!table || table->kind() != Kind::Table) {
            SettingError e;
            e.kind = SettingError::Kind::UnknownKey;
            e.key = std::string(key);
            return err(std::move(e));
        }
    }
    tree.set(*table, rest, v);

    // Reading the tree back puts the new value through the same reader as a file, and
    // validate_config then judges the configuration as a whole. The first failure is reported as a
    // bad value, the second as a validation error.
    auto rebuilt = config_from_toml_value(tree.root());
    if (rebuilt.is_err()) return err(setting_error_from_toml(key, rebuilt.error()));
    auto valid = validate_config(*rebuilt);
    if (valid.is_err()) {
        SettingError e;
        e.kind = SettingError::Kind::Validation;
        e.key = std::string(key);
        e.validation = std::move(valid).error();
        return err(std::move(e));
    }
    return std::move(rebuilt).value();
}

std::string setting_error_fmt(const SettingError& e) {
    switch (e.kind) {
        case SettingError::Kind::UnknownKey: return i18n::t("setting.unknown_key", {{"key", e.key}});
        case SettingError::Kind::BadValue: return i18n::t("setting.bad_value", {{"key", e.key}, {"reason", e.reason}});
        case SettingError::Kind::Validation: return config_error_fmt(e.validation);
    }
    return e.reason;
}

}  // namespace vorlandmere::config
