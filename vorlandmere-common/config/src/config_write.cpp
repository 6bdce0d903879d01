/*
 * Turns a Config into TOML, as new text or as a document tree, and edits an existing TOML text
 * until it reads back as a wanted Config. The schema's field descriptors drive both: each
 * section's record is located, its fields are walked, and the type tag picks how a value is
 * written. The text paths share value_text and toml_string, and these texts also serve to detect
 * changed fields. Edits are collected as byte ranges of the original text, applied in one forward
 * pass, then checked by reading the result back.
 */
#include "vorlandmere/config/writer.hpp"

#include <cstdio>

#include <algorithm>

#include "config_schema.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/reader.hpp"

namespace vorlandmere::config {

using schema::FieldDesc;
using schema::FieldType;
using schema::RecordDesc;

namespace {

// TAB and LF are left out because toml_string has quoted forms that can hold them raw. CR does
// count, so a string with CRLF line ends takes a form with escapes.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// Basic-string body: escapes for backslash and control bytes; LF and double
// quotes as the form needs them.
void append_basic(std::string& out, std::string_view s, bool multiline) {
    int quotes = 0;  // unescaped double quotes written in a row
    for (unsigned char c : s) {
        if (c == '"') {
            // A multi-line body may hold two quotes in a row but not three, which would close the
            // string. The third is escaped and the count starts again: five quotes come out as
            // ""\""". On a single line each quote is escaped.
            if (!multiline || quotes == 2) {
                out += "\\\"";
                quotes = 0;
            } else {
                out += '"';
                ++quotes;
            }
            continue;
        }
        quotes = 0;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += multiline ? "\n" : "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

bool has_run(std::string_view s, char q, std::size_t len) {
    return s.find(std::string(len, q)) != std::string_view::npos;
}

std::string unsigned_text(uint64_t v) { return std::to_string(v); }

// Renders a list through the item callback, which must return finished TOML text. With multiline
// set, {80, 443} becomes "[", then "    80," and "    443," on lines of their own, then "]"; TOML
// allows the trailing comma. A single item stays on one line either way.
template <class T, class F>
std::string array_text(const std::vector<T>& items, F&& item, bool multiline) {
    if (items.empty()) return "[]";
    if (items.size() == 1 || !multiline) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + item(items[i]);
        return out + "]";
    }
    std::string out = "[\n";
    for (const auto& e : items) out += "    " + item(e) + ",\n";
    return out + "]";
}

// The text of one field's value; lists of two or more on several lines
// when `multiline`.
std::string value_text(const FieldDesc& f, const void* rec, bool multiline) {
    const void* p = schema::field_at(f, rec);
    switch (f.type) {
        case FieldType::Bool: return *static_cast<const bool*>(p) ? "true" : "false";
        case FieldType::String: return toml_string(*static_cast<const std::string*>(p));
        case FieldType::U64: return unsigned_text(*static_cast<const uint64_t*>(p));
        case FieldType::Usize: return unsigned_text(*static_cast<const std::size_t*>(p));
        case FieldType::U32: return unsigned_text(*static_cast<const uint32_t*>(p));
        case FieldType::VecString:
            return array_text(*static_cast<const std::vector<std::string>*>(p), [](const std::string& s) { return toml_string(s); },
                              multiline);
        case FieldType::VecU16:
            return array_text(*static_cast<const std::vector<uint16_t>*>(p), [](uint16_t n) { return std::to_string(n); }, multiline);
        case FieldType::Limit: return toml_string(to_string(*static_cast<const LimitAction*>(p)));
        case FieldType::Mode: return toml_string(to_string(*static_cast<const ResponseMode*>(p)));
        case FieldType::Mail: return toml_string(to_string(*static_cast<const MailAction*>(p)));
        // A filled list gives this same text, so comparing two rule lists by value_text finds no
        // difference; callers that look for changes compare the vectors as well.
        case FieldType::Rules: return "[]";  // only written when empty
        case FieldType::Record: break;
    }
    return {};
}

// The channel of the Updates record is kept out of the text, the tree and the edits. The match is
// on the descriptor's strings, so renaming either one in the schema would make the key appear in
// the output.
bool skipped(const RecordDesc& section, const FieldDesc& f) { return section.expected == "struct Updates" && f.name == "channel"; }

// Unset optional parts leave their key out altogether, while mode is written for every rule, as in
// config_to_toml_text.
toml::Value rule_value(toml::Document& doc, const ResponseRule& r) {
    toml::Value t = doc.table();
    if (r.path_prefix) doc.set(t, "path_prefix", doc.string(*r.path_prefix));
    if (r.category) doc.set(t, "category", doc.string(*r.category));
    doc.set(t, "mode", doc.string(to_string(r.mode)));
    return t;
}

// Tree counterpart of value_text, with the same choice by type tag. Here rules become a real array
// of tables, filled or not, so the tree needs no separate pass for them.
toml::Value field_value(toml::Document& doc, const FieldDesc& f, const void* rec) {
    using toml::Value;
    const void* p = schema::field_at(f, rec);
    switch (f.type) {
        case FieldType::Bool: return toml::Document::boolean(*static_cast<const bool*>(p));
        case FieldType::String: return doc.string(*static_cast<const std::string*>(p));
        case FieldType::U64: return doc.unsigned_integer(*static_cast<const uint64_t*>(p));
        case FieldType::Usize: return doc.unsigned_integer(*static_cast<const std::size_t*>(p));
        case FieldType::U32: return doc.unsigned_integer(*static_cast<const uint32_t*>(p));
        case FieldType::VecString: {
            Value a = doc.array();
            for (const auto& s : *static_cast<const std::vector<std::string>*>(p)) doc.push(a, doc.string(s));
            return a;
        }
        case FieldType::VecU16: {
            Value a = doc.array();
            for (uint16_t n : *static_cast<const std::vector<uint16_t>*>(p)) doc.push(a, doc.unsigned_integer(n));
            return a;
        }
        case FieldType::Limit: return doc.string(to_string(*static_cast<const LimitAction*>(p)));
        case FieldType::Mode: return doc.string(to_string(*static_cast<const ResponseMode*>(p)));
        case FieldType::Mail: return doc.string(to_string(*static_cast<const MailAction*>(p)));
        case FieldType::Rules: {
            Value a = doc.array();
            for (const auto& r : *static_cast<const std::vector<ResponseRule>*>(p)) doc.push(a, rule_value(doc, r));
            return a;
        }
        case FieldType::Record: break;
    }
    return doc.table();
}

}  // namespace

// Quotes a string in the first form that holds it, trying those that need the fewest escapes
// first: plain "..." then '...', then """...""" and '''...''', and last a basic string with
// escapes. So a"b gives 'a"b', it's "x" goes into triple double quotes, and it's \d into triple
// single quotes. Control bytes rule out the literal forms, which have no escapes.
std::string toml_string(std::string_view raw) {
    std::string valid;
    if (!utf8::is_valid(raw)) {
        // The decoded copy lives in a variable of the function's scope because raw is only a view
        // and is read until the return.
        valid = utf8::decode_lossy(raw);
        raw = valid;
    }
    bool dq = false, sq = false, bs = false, lf = false, ctl = false;
    for (unsigned char c : raw) {
        dq |= c == '"';
        sq |= c == '\'';
        bs |= c == '\\';
        lf |= c == '\n';
        ctl |= is_control(c);
    }
    std::string out;
    if (!dq && !bs && !lf && !ctl) {
        out = "\"";
        append_basic(out, raw, false);  // escapes a TAB
        return out + "\"";
    }
    if (!sq && !lf && !ctl) {
        out = "'";
        out += raw;
        return out + "'";
    }
    // TOML drops a line feed that directly follows an opening triple quote. Adding one starts the
    // text on its own line and also protects a string that itself begins with LF, whose first line
    // feed would otherwise be lost.
    std::string_view open = lf ? "\n" : "";
    if (!bs && !ctl && !has_run(raw, '"', 3)) {
        out = "\"\"\"";
        out += open;
        append_basic(out, raw, true);
        return out + "\"\"\"";
    }
    if (!ctl && !has_run(raw, '\'', 3)) {
        out = "'''";
        out += open;
        out += raw;
        return out + "'''";
    }
    if (lf) {
        out = "\"\"\"\n";
        append_basic(out, raw, true);
        return out + "\"\"\"";
    }
    out = "\"";
    append_basic(out, raw, false);
    return out + "\"";
}

// Writes the whole Config in schema order, with a blank line between sections. Rules that exist
// are held back until the section's plain keys are out.
std::string config_to_toml_text(const Config& c) {
    std::string out;
    bool first = true;
    for (const FieldDesc& sec : schema::config_desc().fields) {
        const RecordDesc& d = *sec.record;
        const void* rec = schema::field_at(sec, &c);
        out += first ? "" : "\n";
        first = false;
        out += "[" + std::string(sec.name) + "]\n";
        const std::vector<ResponseRule>* rules = nullptr;
        for (const FieldDesc& f : d.fields) {
            if (skipped(d, f)) continue;
            if (f.type == FieldType::Rules) {
                rules = static_cast<const std::vector<ResponseRule>*>(schema::field_at(f, rec));
                // A [[section.rules]] header ends the section's own run of keys, so a plain key
                // written after it would belong to that rule. An empty list has no headers and is
                // written in place as [].
                if (!rules->empty()) continue;
            }
            out += std::string(f.name) + " = " + value_text(f, rec, true) + "\n";
        }
        if (rules) {
            for (const ResponseRule& r : *rules) {
                out += "\n[[" + std::string(sec.name) + "." + "rules]]\n";
                if (r.path_prefix) out += "path_prefix = " + toml_string(*r.path_prefix) + "\n";
                if (r.category) out += "category = " + toml_string(*r.category) + "\n";
                out += "mode = " + toml_string(to_string(r.mode)) + "\n";
            }
        }
    }
    return out;
}

toml::Document config_to_toml_value(const Config& c) {
    toml::Document doc;
    for (const FieldDesc& sec : schema::config_desc().fields) {
        const RecordDesc& d = *sec.record;
        const void* rec = schema::field_at(sec, &c);
        toml::Value t = doc.table();
        for (const FieldDesc& f : d.fields)
            if (!skipped(d, f)) doc.set(t, f.name, field_value(doc, f, rec));
        doc.set(doc.root(), sec.name, t);
    }
    return doc;
}

// Gives only the key lines, without a [section] header, and keeps lists on one line.
std::string firewall_section_to_toml(const Firewall& f) {
    std::string out;
    for (const FieldDesc& fd : schema::firewall_desc().fields)
        out += std::string(fd.name) + " = " + value_text(fd, &f, false) + "\n";
    return out;
}

namespace {

// The furthest byte any value of a table reaches in the text; its header's
// end when it has no value. An array of tables has headers of its own
// further down and is not part of the table's run of keys.
std::size_t table_end(std::string_view text, const toml::Value& t) {
    // Offsets are ends, one past the last byte. The maximum is taken over all members, so the
    // result does not depend on the order in which the table lists them.
    std::size_t end = t.has_span() ? t.span().end : 0;
    for (const toml::Member& m : t.members()) {
        const bool own_headers = m.value.kind() == toml::Kind::Array && m.value.has_span() &&
                                 text.substr(m.value.span().start, 2) == "[[";
        if (own_headers) continue;
        end = std::max<std::size_t>(end, m.key_span.end);
        if (m.value.has_span()) end = std::max<std::size_t>(end, m.value.span().end);
        if (m.value.is_table()) end = std::max(end, table_end(text, m.value));
    }
    return end;
}

// The offset just past the line holding `at` (its line feed included).
std::size_t line_after(std::string_view text, std::size_t at) {
    const std::size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Replaces bytes start up to, not including, end of the original text; start equal to end is a
// pure insertion. Offsets refer to the unedited text, so they stay valid while further splices are
// collected.
struct Splice {
    std::size_t start;
    std::size_t end;
    std::string text;
};

}  // namespace

namespace {

// Both records must be of the type the descriptor belongs to, since the casts rest on its tag
// alone. Lists are replaced whole, not merged.
void copy_field(const FieldDesc& f, const void* from, void* to) {
    const void* src = schema::field_at(f, from);
    void* dst = f.at(to);
    switch (f.type) {
        case FieldType::Bool: *static_cast<bool*>(dst) = *static_cast<const bool*>(src); break;
        case FieldType::String: *static_cast<std::string*>(dst) = *static_cast<const std::string*>(src); break;
        case FieldType::U64: *static_cast<uint64_t*>(dst) = *static_cast<const uint64_t*>(src); break;
        case FieldType::Usize: *static_cast<std::size_t*>(dst) = *static_cast<const std::size_t*>(src); break;
        case FieldType::U32: *static_cast<uint32_t*>(dst) = *static_cast<const uint32_t*>(src); break;
        case FieldType::VecString:
            *static_cast<std::vector<std::string>*>(dst) = *static_cast<const std::vector<std::string>*>(src);
            break;
        case FieldType::VecU16:
            *static_cast<std::vector<uint16_t>*>(dst) = *static_cast<const std::vector<uint16_t>*>(src);
            break;
        case FieldType::Limit: *static_cast<LimitAction*>(dst) = *static_cast<const LimitAction*>(src); break;
        case FieldType::Mode: *static_cast<ResponseMode*>(dst) = *static_cast<const ResponseMode*>(src); break;
        case FieldType::Mail: *static_cast<MailAction*>(dst) = *static_cast<const MailAction*>(src); break;
        case FieldType::Rules:
            *static_cast<std::vector<ResponseRule>*>(dst) = *static_cast<const std::vector<ResponseRule>*>(src);
            break;
        case FieldType::Record: break;
    }
}

}  // namespace

// Carries the differences between from and to over to base. With 5 in base, a field that is 3 in
// both others stays 5; if to has 4, the result is 4. Fields are compared by their text, which
// spares a comparison per type, and rules by value. The channel takes part here.
Config with_changes(const Config& base, const Config& from, const Config& to) {
    Config out = base;
    for (const FieldDesc& sec : schema::config_desc().fields) {
        const RecordDesc& d = *sec.record;
        const void* a = schema::field_at(sec, &from);
        const void* b = schema::field_at(sec, &to);
        void* o = sec.at(&out);
        for (const FieldDesc& f : d.fields)
            if (value_text(f, a, false) != value_text(f, b, false) ||
                (f.type == FieldType::Rules && *static_cast<const std::vector<ResponseRule>*>(schema::field_at(f, a)) !=
                                                   *static_cast<const std::vector<ResponseRule>*>(schema::field_at(f, b))))
                copy_field(f, b, o);
    }
    return out;
}

// Changes only the values that differ between what the text says now and after, leaving other
// bytes, comments included, as they are. The error is "syntax" for unparsable text, otherwise the
// path of the key or section that stopped the edit, or an empty string if the result reads back
// differently.
Result<std::string, std::string> edit_config_text(std::string_view text, const Config& after) {
    auto doc = toml::parse(text);
    if (doc.is_err()) return err(std::string("syntax"));
    auto before = config_deserialize_toml(doc->root());
    if (before.is_err()) return err(read_error_path(before.error()));

    std::vector<Splice> splices;
    std::string appended;  // whole sections the file does not have yet
    for (const FieldDesc& sec : schema::config_desc().fields) {
        const RecordDesc& d = *sec.record;
        const void* old_rec = schema::field_at(sec, &*before);
        const void* new_rec = schema::field_at(sec, &after);
        const toml::Value* table = doc->root().get(sec.name);
        std::string added;  // keys this section's table gets at its end
        for (const FieldDesc& f : d.fields) {
            if (skipped(d, f)) continue;
            const std::string now = value_text(f, new_rec, false);
            const bool rules_differ =
                f.type == FieldType::Rules && *static_cast<const std::vector<ResponseRule>*>(schema::field_at(f, old_rec)) !=
                                                  *static_cast<const std::vector<ResponseRule>*>(schema::field_at(f, new_rec));
            if (value_text(f, old_rec, false) == now && !rules_differ) continue;
            const std::string key = std::string(sec.name) + "." + std::string(f.name);
            const toml::Value* value = table ? table->get(f.name) : nullptr;
            if (value) {
                // The value's own bytes; a list the file spreads over lines
                // stays spread.
                if (!value->has_span() || f.type == FieldType::Rules) return err(key);
                const toml::Span s = value->span();
                // Only lists react to this flag; a string's form is chosen by toml_string from its
                // content.
                const bool spread = text.substr(s.start, s.end - s.start).find('\n') != std::string_view::npos;
                splices.push_back({s.start, s.end, value_text(f, new_rec, spread)});
            } else {
                if (f.type == FieldType::Rules) return err(key);
                added += std::string(f.name) + " = " + value_text(f, new_rec, true) + "\n";
            }
        }
        if (added.empty()) continue;
        if (!table) {
            appended += "\n[" + std::string(sec.name) + "]\n" + added;
            continue;
        }
        // Keys go at the end of a table that has a header of its own; a
        // table made by dotted keys or written inline is not extended.
        if (!table->has_span() || text.substr(table->span().start, 1) != "[") return err(std::string(sec.name));
        const std::size_t at = line_after(text, table_end(text, *table));
        std::string insert = added;
        // The last line has no line feed, so without this one the first new key would be glued to
        // it.
        if (at == text.size() && !text.empty() && text.back() != '\n') insert = "\n" + insert;
        splices.push_back({at, at, std::move(insert)});
    }

    // Splices were gathered in schema order, which need not be file order. The loop below only
    // moves forward, and a start before pos would wrap the unsigned length. For "[a]\nx = 1\n",
    // setting x to 25 and adding y gives {8, 9} and {10, 10}: bytes 0 to 7 are copied, then 25,
    // the line feed, and the y line.
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.start < b.start; });
    std::string out;
    out.reserve(text.size() + appended.size() + 64);
    std::size_t pos = 0;
    for (const Splice& s : splices) {
        out.append(text.substr(pos, s.start - pos));
        out += s.text;
        pos = s.end;
    }
    out.append(text.substr(pos));
    if (!appended.empty()) {
        // Ends an unfinished last line first; the line feed that opens the appended text then
        // makes a blank line before the new header.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += appended;
    }

    // Whatever the file's form, what it now says must be exactly the record
    // wanted, or it is not written.
    auto again = config_from_toml_text_svc(out);
    if (again.is_err()) return err(read_error_path(again.error()));
    Config wanted = after;
    // The channel is never edited, so the value read back is taken over; a different one in after
    // would otherwise fail the comparison although each written key is right.
    wanted.updates.channel = again->updates.channel;
    if (!(*again == wanted)) return err(std::string());
    return out;
}

}  // namespace vorlandmere::config
