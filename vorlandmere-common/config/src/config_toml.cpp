// The configuration readers, one implementation for the file and the value
// tree, walking the record tables of config_schema.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "config_schema.hpp"
#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/base/quote.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::config {

using schema::FieldDesc;
using schema::FieldType;
using schema::RecordDesc;
using toml::Kind;
using toml::Value;

namespace {

// A date-time is treated as a map with this one key. Where a record is expected, it is therefore
// reported as an unknown field of this name and not as a wrong type.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// Passed down through the readers because the two sources differ in two points: a value tree
// refuses arrays with too many elements, which the file reader tolerates, and it words a wrongly
// typed enumeration differently.
struct Ctx {
    bool tree = false;  // reading a value tree rather than the file
};
constexpr Ctx kFile{false};
constexpr Ctx kTree{true};

// A message in English, as logs and tests keep it, and in the user's
// language: both worded from the same catalog key and arguments.
struct Text {
    std::string en;
    std::string shown;
};

// For parts that read the same in both languages, such as key names, numbers and quoted values.
Text literal(std::string s) { return Text{s, s}; }

// Builds the two argument lists side by side, so a nested phrase stays in its own language: the
// English wording of an argument goes into the English message and the shown wording into the
// shown one.
Text say(std::string_view id, std::initializer_list<std::pair<std::string_view, Text>> args = {}) {
    i18n::Args en, shown;
    for (const auto& [name, value] : args) {
        en.emplace_back(std::string(name), value.en);
        shown.emplace_back(std::string(name), value.shown);
    }
    return Text{i18n::tr_args(i18n::Lang::En, id, en), i18n::t(id, shown)};
}

// Sets both wordings together; changing only one would make the log and the user's message tell
// different things.
void set_message(ReadError& e, Text t) {
    e.message = std::move(t.en);
    e.localized = std::move(t.shown);
}

ReadError make_error(ReadErrorKind kind, Text message, const Value* at = nullptr) {
    ReadError e;
    e.kind = kind;
    set_message(e, std::move(message));
    // Values without a range leave has_span false, which lets within fill in the range of the
    // enclosing value later.
    if (at && at->has_span()) {
        e.has_span = true;
        e.span = at->span();
    }
    return e;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
Text one_of(const std::vector<std::string_view>& names) {
    return Text{i18n::tr_names(i18n::Lang::En, names), i18n::tr_names(i18n::current_lang(), names)};
}

// A number literal that no supported form holds.
ReadError overflow(const std::string& why, const Value& v) {
    return make_error(ReadErrorKind::NumberOverflow,
                      say(why == toml::kIntegerOverflow ? "cfg.read.integer_overflow" : "cfg.read.float_overflow"), &v);
}

// Keeps the table's order, so "expected one of" lists name the keys in the order of the record.
std::vector<std::string_view> field_names(const RecordDesc& d) {
    std::vector<std::string_view> out;
    for (const auto& f : d.fields) out.push_back(f.name);
    return out;
}

// A float as messages show it: the shortest form that reads back, always
// with a decimal point when finite.
std::string float_text(double d) {
    // Infinities and NaN are handled first because they must not get the ".0" added below.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation writes out all the zeros: the largest double has 309 digits before the point,
    // and the tiniest ones need a little over 320 characters, so 400 is enough.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // A float of 3 comes out as "3" and becomes "3.0", so the message does not make it look like
    // an integer; 0.5 is left alone.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

Result<toml::Integer, ReadError> integer_of(const Value& v) {
    auto i = toml::decode_integer(v.text());
    if (i.is_err()) return err(overflow(i.error(), v));
    return std::move(i).value();
}

// What a value is, as "invalid type" messages name it. Numbers are decoded
// first: a literal that does not decode is its own error.
Result<Text, ReadError> describe(const Value& v) {
    switch (v.kind()) {
        case Kind::String:
            return say("cfg.read.found.string", {{"value", literal(quoted_text(v.text()))}});
        case Kind::Integer: {
            VL_TRY(auto i, integer_of(v));
            // Integers too wide for 64 bits have their own wording, since de_unsigned refuses them
            // as a wrong type and not as out of range.
            const std::string_view id = i.form == toml::Integer::Form::I128   ? "cfg.read.found.integer_i128"
                                        : i.form == toml::Integer::Form::U128 ? "cfg.read.found.integer_u128"
                                                                              : "cfg.read.found.integer";
            return say(id, {{"value", literal(i.decimal())}});
        }
        case Kind::Float: {
            auto f = toml::decode_float(v.text());
            if (f.is_err()) return err(overflow(f.error(), v));
            return say("cfg.read.found.float", {{"value", literal(float_text(*f))}});
        }
        case Kind::Boolean:
            return say("cfg.read.found.boolean", {{"value", literal(v.boolean() ? "true" : "false")}});
        // Both are described as a map, in line with kDateTimeKey.
        case Kind::DateTime:
        case Kind::Table:
            return say("cfg.read.found.map");
        case Kind::Array:
            return say("cfg.read.found.sequence");
    }
    return say("cfg.read.found.map");
}

// What a field wants, as "expected ..." names it: "a string", "u16",
// "struct General".
Text wanted(std::string_view what) {
    // The callers' phrases act as keys here and must match exactly. A phrase that matches none of
    // them is taken for the name of an unsigned type such as "u16".
    if (what == "a boolean") return say("cfg.read.want.boolean");
    if (what == "a string") return say("cfg.read.want.string");
    if (what == "a sequence") return say("cfg.read.want.sequence");
    if (what == "string only") return say("cfg.read.want.string_only");
    // Skips the seven characters of "struct ", so "struct Mail" gives the name "Mail".
    if (what.starts_with("struct ")) return say("cfg.read.want.struct", {{"name", literal(std::string(what.substr(7)))}});
    return say("cfg.read.want.unsigned", {{"type", literal(std::string(what))}});
}

Err<ReadError> invalid_type(const Value& v, std::string_view want) {
    // A number that cannot be decoded reports its own overflow error in place of the type error,
    // even where a string was wanted.
    auto found = describe(v);
    if (found.is_err()) return err(std::move(found).error());
    return err(make_error(ReadErrorKind::InvalidType, say("cfg.read.invalid_type", {{"found", *found}, {"wanted", wanted(want)}}), &v));
}

// There is no conversion between kinds: the string "true" is refused, and so is the number 1.
Result<bool, ReadError> de_bool(const Value& v) {
    if (v.kind() == Kind::Boolean) return v.boolean();
    return invalid_type(v, "a boolean");
}

Result<std::string, ReadError> de_string(const Value& v) {
    if (v.kind() == Kind::String) return std::string(v.text());
    return invalid_type(v, "a string");
}

// Reads a non-negative integer up to `max`; `type` is the name shown in errors. With max 65535 and
// "u16", 65535 is accepted, while 70000 and -1 are both reported as invalid values.
Result<uint64_t, ReadError> de_unsigned(const Value& v, uint64_t max, std::string_view type) {
    if (v.kind() != Kind::Integer) return invalid_type(v, type);
    VL_TRY(auto i, integer_of(v));
    using F = toml::Integer::Form;
    // Forms wider than 64 bits cannot fit a supported field, so they are a type error before the
    // range is looked at.
    if (i.form == F::I128 || i.form == F::U128) return invalid_type(v, type);
    // The form decides which member holds the number. A signed value is tested for being negative
    // before it is compared as unsigned, so the comparison never sees a wrapped number.
    bool in_range = i.form == F::U64 ? i.u <= max : (i.i >= 0 && static_cast<unsigned __int128>(i.i) <= max);
    if (!in_range)
        return err(make_error(ReadErrorKind::InvalidValue,
                              say("cfg.read.invalid_value", {{"found", say("cfg.read.found.integer", {{"value", literal(i.decimal())}})},
                                                             {"wanted", wanted(type)}}),
                              &v));
    // The range test above has already bounded the value by `max`, so this cast loses nothing.
    return static_cast<uint64_t>(i.form == F::U64 ? i.u : static_cast<unsigned __int128>(i.i));
}

// Stops at the first element that is not a string and returns no partial list. The error carries
// the element's range where there is one, but no index.
Result<std::vector<std::string>, ReadError> de_vec_string(const Value& v) {
    if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
        VL_TRY(auto s, de_string(e));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<uint16_t>, ReadError> de_vec_u16(const Value& v) {
    if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
    std::vector<uint16_t> out;
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
        VL_TRY(auto n, de_unsigned(e, 65535, "u16"));
        // de_unsigned has limited the number to 65535, so narrowing keeps its value.
        out.push_back(static_cast<uint16_t>(n));
    }
    return out;
}

Text kind_word(Kind k) {
    switch (k) {
        case Kind::String: return say("cfg.read.kind.string");
        case Kind::Integer: return say("cfg.read.kind.integer");
        case Kind::Float: return say("cfg.read.kind.float");
        case Kind::Boolean: return say("cfg.read.kind.boolean");
        case Kind::DateTime: return say("cfg.read.kind.datetime");
        case Kind::Array: return say("cfg.read.kind.array");
        case Kind::Table: return say("cfg.read.kind.table");
    }
    return say("cfg.read.kind.table");
}

// An enumeration: its name as a string, or a table with exactly one entry
// whose key is the name and whose value is an empty table or array.
Result<std::size_t, ReadError> de_choice(const Value& v, const Ctx& c, const std::vector<std::string_view>& names) {
    // Returns the position in `names`. An unknown name is blamed on the whole value `v`, also when
    // it came from the key of a table.
    auto lookup = [&](std::string_view name) -> Result<std::size_t, ReadError> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return err(make_error(ReadErrorKind::UnknownVariant,
                              say("cfg.read.unknown_variant", {{"name", literal(std::string(name))}, {"expected", one_of(names)}}), &v));
    };
    if (v.kind() == Kind::String) return lookup(v.text());
    if (v.kind() == Kind::Table) {
        if (v.members().empty())
            return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_none"), &v));
        if (v.members().size() > 1)
            return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_many"), &v));
        // The name is checked before the entry's value. For the mail actions, { tag = {} } gives
        // index 1, { tag = 3 } is refused for its integer, and { other = 3 } is refused for its
        // name.
        VL_TRY(std::size_t idx, lookup(v.members()[0].key));
        const Value& inner = v.members()[0].value;
        if (inner.kind() == Kind::Table && !inner.members().empty())
            return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_table_not_empty"), &v));
        if (inner.kind() == Kind::Array && !inner.items().empty())
            return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_array_not_empty"), &v));
        if (inner.kind() != Kind::Table && inner.kind() != Kind::Array)
            return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_not_table", {{"kind", kind_word(inner.kind())}}), &v));
        return idx;
    }
    // Called only for its failure: a number that does not decode is reported as an overflow and
    // not as a wrong shape.
    if (v.kind() == Kind::Integer || v.kind() == Kind::Float) VL_TRY_VOID(describe(v));
    if (c.tree) return invalid_type(v, "string only");
    return err(make_error(ReadErrorKind::EnumShape, say("cfg.read.enum_shape"), &v));
}

// The position in these lists becomes the enumerator's value in de_enum, so their order must
// follow the numbering of the enumerations. Reordering names here would silently change what a
// setting means.
const std::vector<std::string_view> kLimitNames{"allow", "deny"};
const std::vector<std::string_view> kModeNames{"block_and_quarantine", "block", "alert"};
const std::vector<std::string_view> kMailNames{"reject", "tag", "quarantine"};
const std::vector<std::string_view> kRuleKeys{"path_prefix", "category", "mode"};

// Casts the index found by de_choice straight to E, which is why `names` must be the list that
// belongs to E.
template <class E>
Result<E, ReadError> de_enum(const Value& v, const Ctx& c, const std::vector<std::string_view>& names) {
    VL_TRY(std::size_t i, de_choice(v, c, names));
    return static_cast<E>(i);
}

// Gives an error from inside a value the value's range when it has none.
ReadError within(ReadError e, const Value& v) {
    // An existing range is kept, so the innermost value, which is the closest to the fault, is the
    // one pointed at.
    if (!e.has_span && v.has_span()) {
        e.has_span = true;
        e.span = v.span();
    }
    return e;
}

// As within, and puts the key in front of the error's key path.
ReadError under_key(ReadError e, std::string_view key, const Value& v) {
    e = within(std::move(e), v);
    // Errors climb from the inside out, so the outer key goes to the front. A fault in the mail
    // action first gets "action", then "mail" before it, and prints as "mail.action".
    e.path.insert(e.path.begin(), std::string(key));
    return e;
}

Text unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
    return say("cfg.read.unknown_field", {{"name", literal(std::string(name))}, {"expected", one_of(expected)}});
}

// A key the table `v` does not know, pointed at by its own range.
ReadError unknown_key(const Value& v, const toml::Member& m, const std::vector<std::string_view>& expected) {
    ReadError e = make_error(ReadErrorKind::UnknownField, unknown_field(m.key, expected));
    // The table's own has_span decides whether the key's range is used; for a value without ranges
    // the error stays without one.
    if (v.has_span()) {
        e.has_span = true;
        e.span = m.key_span;
    }
    return e;
}

Text invalid_length(std::size_t n, Text want) {
    return say("cfg.read.invalid_length", {{"n", literal(std::to_string(n))}, {"wanted", std::move(want)}});
}

Text elements(std::size_t n) { return say("cfg.read.want.elements", {{"count", literal(std::to_string(n))}}); }

// Accepts a rule as a table or as an array in the order path_prefix, category, mode. In a table
// the keys may come in any order, and path_prefix and category may be left out.
Result<ResponseRule, ReadError> de_rule(const Value& v, const Ctx& c) {
    ResponseRule rule;
    if (v.kind() == Kind::Table) {
        // The mode has to be given explicitly; this flag tells a missing one apart from one that
        // equals the initial value.
        bool have_mode = false;
        for (const auto& m : v.members()) {
            if (m.key == "path_prefix" || m.key == "category") {
                auto s = de_string(m.value);
                if (s.is_err()) return err(under_key(std::move(s).error(), m.key, m.value));
                (m.key == "path_prefix" ? rule.path_prefix : rule.category) = std::move(s).value();
            } else if (m.key == "mode") {
                auto mode = de_enum<ResponseMode>(m.value, c, kModeNames);
                if (mode.is_err()) return err(under_key(std::move(mode).error(), m.key, m.value));
                rule.mode = *mode;
                have_mode = true;
            } else {
                return err(unknown_key(v, m, kRuleKeys));
            }
        }
        if (!have_mode) return err(make_error(ReadErrorKind::MissingField, say("cfg.read.missing_field", {{"name", literal("mode")}}), &v));
        return rule;
    }
    if (v.kind() == Kind::Array) {
        std::size_t n = v.items().size();
        // All three elements are needed, unlike the positional form of a section, where missing
        // ones keep their defaults.
        if (n < 3)
            return err(make_error(ReadErrorKind::InvalidLength,
                                  invalid_length(n, say("cfg.read.want.struct_fields", {{"name", literal("ResponseRule")}, {"count", literal("3")}})),
                                  &v));
        VL_TRY(rule.path_prefix, de_string(v.items()[0]));
        VL_TRY(rule.category, de_string(v.items()[1]));
        VL_TRY(rule.mode, de_enum<ResponseMode>(v.items()[2], c, kModeNames));
        // The elements are read before the surplus is reported, so a fault in one of the first
        // three comes out first. From the file, extra elements are ignored.
        if (c.tree && n > 3)
            return err(make_error(ReadErrorKind::InvalidLength, invalid_length(n, elements(3)), &v));
        return rule;
    }
    if (v.kind() == Kind::DateTime)
        return err(make_error(ReadErrorKind::UnknownField, unknown_field(kDateTimeKey, kRuleKeys), &v));
    return invalid_type(v, "struct ResponseRule");
}

Result<std::vector<ResponseRule>, ReadError> de_rules(const Value& v, const Ctx& c) {
    if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
    std::vector<ResponseRule> out;
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
        auto r = de_rule(e, c);
        // Gives the rule's range to an error that has none. The rule's index does not appear in
        // the key path.
        if (r.is_err()) return err(within(std::move(r).error(), e));
        out.push_back(std::move(r).value());
    }
    return out;
}

// Declared ahead because read_field and read_record call each other to descend into nested
// sections.
Result<void, ReadError> read_record(const Value& v, const Ctx& c, const RecordDesc& d, void* out);

// Reads one value into the field `f` of the record `rec`.
Result<void, ReadError> read_field(const FieldDesc& f, const Value& v, const Ctx& c, void* rec) {
    // The pointer is untyped; each case casts it to the type its tag promises, so a wrong tag in
    // the tables would write through the wrong type.
    void* p = f.at(rec);
    switch (f.type) {
        case FieldType::Bool: { VL_TRY(*static_cast<bool*>(p), de_bool(v)); break; }
        case FieldType::String: { VL_TRY(*static_cast<std::string*>(p), de_string(v)); break; }
        case FieldType::U64: { VL_TRY(*static_cast<uint64_t*>(p), de_unsigned(v, UINT64_MAX, "u64")); break; }
        case FieldType::Usize: {
            VL_TRY(*static_cast<std::size_t*>(p), de_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize"));
            break;
        }
        case FieldType::U32: {
            // The number is fetched into a 64-bit variable first because de_unsigned returns 64
            // bits, and its limit makes the narrowing lossless.
            VL_TRY(uint64_t n, de_unsigned(v, UINT32_MAX, "u32"));
            *static_cast<uint32_t*>(p) = static_cast<uint32_t>(n);
            break;
        }
        case FieldType::VecString: { VL_TRY(*static_cast<std::vector<std::string>*>(p), de_vec_string(v)); break; }
        case FieldType::VecU16: { VL_TRY(*static_cast<std::vector<uint16_t>*>(p), de_vec_u16(v)); break; }
        case FieldType::Limit: { VL_TRY(*static_cast<LimitAction*>(p), de_enum<LimitAction>(v, c, kLimitNames)); break; }
        case FieldType::Mode: { VL_TRY(*static_cast<ResponseMode*>(p), de_enum<ResponseMode>(v, c, kModeNames)); break; }
        case FieldType::Mail: { VL_TRY(*static_cast<MailAction*>(p), de_enum<MailAction>(v, c, kMailNames)); break; }
        case FieldType::Rules: { VL_TRY(*static_cast<std::vector<ResponseRule>*>(p), de_rules(v, c)); break; }
        // Recurses with the nested table and the address of the section inside Config, so the
        // section is filled in place.
        case FieldType::Record: { VL_TRY_VOID(read_record(v, c, *f.record, p)); break; }
    }
    return ok();
}

// An error about the secret field keeps its value out of the message; the
// printed form masks it in the quoted line too.
ReadError mask_if_secret(const RecordDesc& d, const FieldDesc& f, ReadError e, const Value& v) {
    // Applies to one field only; other errors pass through unchanged.
    if (d.expected != "struct Console" || f.name != "enroll_token") return e;
    // Tells masked_for_display to cover the whole range of the value in the quoted line.
    e.secret = true;
    std::string_view what;
    // The message is rebuilt with the mask for the kinds whose value would be quoted. With
    // enroll_token = 12345 it says that an integer was found but shows the mask in place of 12345.
    switch (v.kind()) {
        case Kind::Integer: what = "cfg.read.found.integer"; break;
        case Kind::Float: what = "cfg.read.found.float"; break;
        case Kind::Boolean: what = "cfg.read.found.boolean"; break;
        default: return e;  // maps and sequences are not quoted
    }
    // An overflow error becomes a plain type error too, because the field wants a string whatever
    // the size of the number.
    e.kind = ReadErrorKind::InvalidType;
    set_message(e, say("cfg.read.invalid_type", {{"found", say(what, {{"value", literal(std::string(kMaskedSecret))}})},
                                                 {"wanted", wanted("a string")}}));
    return e;
}

// A record (a section, or Config itself) from a table, from the positional
// form, or refused.
Result<void, ReadError> read_record(const Value& v, const Ctx& c, const RecordDesc& d, void* out) {
    switch (v.kind()) {
        case Kind::Table: {
            // Defaults come first and the given keys are written over them, so a missing key, or a
            // whole missing section, keeps its factory value. After an error `out` may be partly
            // filled, and read_as then discards it.
            d.set_default(out);
            for (const auto& m : v.members()) {
                const FieldDesc* f = nullptr;
                for (const auto& cand : d.fields)
                    if (cand.name == m.key) f = &cand;
                // Unknown keys are errors, so a misspelt setting is reported instead of being
                // ignored.
                if (!f) return err(unknown_key(v, m, field_names(d)));
                auto r = read_field(*f, m.value, c, out);
                // Masking comes first because it may replace the message; the range and the key
                // are added afterwards.
                if (r.is_err()) return err(under_key(mask_if_secret(d, *f, std::move(r).error(), m.value), m.key, m.value));
            }
            return ok();
        }
        case Kind::Array: {
            d.set_default(out);
            // Reads as many positions as both sides have. For the logging section, ["info"] sets
            // level and leaves events_file at its default.
            std::size_t n = std::min(v.items().size(), d.fields.size());
            for (std::size_t i = 0; i < n; ++i) {
                const Value& e = v.items()[i];
                auto r = read_field(d.fields[i], e, c, out);
                // The positional form has no key to add, so only the range is passed on.
                if (r.is_err()) return err(within(mask_if_secret(d, d.fields[i], std::move(r).error(), e), e));
            }
            // A value tree may not hold more elements than the record has fields; from the file
            // the surplus is ignored.
            if (c.tree && v.items().size() > d.fields.size())
                return err(make_error(ReadErrorKind::InvalidLength, invalid_length(v.items().size(), elements(d.fields.size())), &v));
            return ok();
        }
        case Kind::DateTime:
            return err(make_error(ReadErrorKind::UnknownField, unknown_field(kDateTimeKey, field_names(d)), &v));
        default:
            return invalid_type(v, d.expected);
    }
}

const RecordDesc& section_desc(std::string_view name) {
    // `name` must be one of the section keys in kConfig, whose entries all carry a nested table.
    for (const auto& f : schema::config_desc().fields)
        if (f.name == name) return *f.record;
    return schema::config_desc();
}

// `d` must be the table that describes Rec, because the record is passed on as an untyped pointer
// and the compiler cannot check the match.
template <class Rec>
Result<Rec, ReadError> read_as(const Value& v, const Ctx& c, const RecordDesc& d) {
    Rec rec;
    VL_TRY_VOID(read_record(v, c, d, &rec));
    return rec;
}

// Starts inside the section, so key paths in errors are relative to it: a bad mail action prints
// as "action" and not as "mail.action".
template <class Rec>
Result<Rec, ReadError> read_section(const Value& v, std::string_view name) {
    return read_as<Rec>(v, kFile, section_desc(name));
}

ReadError from_parse_error(toml::ParseError pe, std::string_view text) {
    ReadError e;
    e.kind = ReadErrorKind::Syntax;
    // The parser's own message becomes the English wording, and the shown one is built anew from
    // the same catalog id and arguments.
    e.message = std::move(pe.message);
    e.localized = i18n::t(pe.id, pe.args);
    e.has_span = true;
    e.span = pe.span;
    // Copied, because the error may outlive the text that the view refers to.
    e.text = std::string(text);
    return e;
}

// Parses a whole text and reads its root with `read`; a failure carries
// the text so that its printed form can show the line.
template <class T>
Result<T, ReadError> read_text(std::string_view text, Result<T, ReadError> (*read)(const Value&)) {
    auto doc = toml::parse(text);
    // Syntax errors end here, before any field is read, so the functions below only see a document
    // that parsed.
    if (doc.is_err()) return err(from_parse_error(std::move(doc).error(), text));
    auto rec = read(doc->root());
    if (rec.is_err()) {
        ReadError e = std::move(rec).error();
        e.text = std::string(text);
        return err(std::move(e));
    }
    return std::move(rec).value();
}

}  // namespace

// Joins the keys with dots, such as "console.url"; an empty path gives an empty string.
std::string read_error_path(const ReadError& e) {
    std::string out;
    for (std::size_t i = 0; i < e.path.size(); ++i) out += (i ? "." : "") + e.path[i];
    return out;
}

namespace {

// Whether a line assigns the secret key ("enroll_token = ..." in its
// section, or dotted from the root), quoted or bare.
bool assigns_secret(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    // Blanks and quotes are dropped, so `"enroll_token" = "x"` and `enroll_token="x"` both reduce
    // to enroll_token. The key counts in whatever section it stands, since one line does not show
    // its section.
    std::string key;
    for (char ch : line.substr(0, eq))
        if (ch != ' ' && ch != '\t' && ch != '"' && ch != '\'') key += ch;
    return key == "enroll_token" || key == kEnrollTokenKey;
}

// The document text as errors quote it: the secret value replaced by the
// mask; the span moved onto the mask.
std::pair<std::string, toml::Span> masked_for_display(const ReadError& e) {
    // Works on a copy and expects e.text to be set; read_error_text tests that before calling.
    std::string text = *e.text;
    toml::Span span = e.span;
    // The range is clamped to the text before it is used as an index, and the end below is kept
    // from falling before the start.
    const std::size_t start = std::min<std::size_t>(span.start, text.size());
    if (e.secret) {
        const std::size_t end = std::clamp<std::size_t>(span.end, start, text.size());
        text.replace(start, end - start, kMaskedSecret);
        // The mask may be longer or shorter than the value, so the end moves with it and the caret
        // underlines the mask exactly.
        span.end = static_cast<decltype(span.end)>(start + kMaskedSecret.size());
        return {std::move(text), span};
    }
    // A fault inside the secret's own line (an unterminated string, say).
    const std::size_t nl = text.rfind('\n', start == 0 ? 0 : start - 1);
    const std::size_t line_start = (nl == std::string::npos || start == 0) ? 0 : nl + 1;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line = std::string_view(text).substr(line_start, line_end - line_start);
    if (assigns_secret(line)) {
        const std::size_t value_start = line_start + line.find('=') + 1;
        // Replaces everything after the equals sign up to the end of the line, because with a
        // broken string it is not known where the value stops.
        text.replace(value_start, line_end - value_start, " " + std::string(kMaskedSecret));
        // The caret goes onto the mask when the fault lay in the value.
        if (start > value_start) {
            // The added 1 skips the blank put in front of the mask. A fault at or before the
            // value's start keeps its range, as the text up to there is unchanged.
            span.start = static_cast<decltype(span.start)>(value_start + 1);
            span.end = static_cast<decltype(span.end)>(value_start + 1 + kMaskedSecret.size());
        }
    }
    return {std::move(text), span};
}

}  // namespace

std::string read_error_text(const ReadError& e) {
    // Errors without a translated wording fall back to the English one.
    const std::string& message = e.localized.empty() ? e.message : e.localized;
    // With a range and the text, the message gets a position and a quoted line; otherwise it names
    // the key path, if there is one.
    if (e.has_span && e.text) {
        const auto [text, span] = masked_for_display(e);
        const toml::ErrorExcerpt ex = toml::error_excerpt(text, span);
        // The position is the one in the file as the user has it, not in
        // the masked copy, whose secret line is shorter.
        const toml::LineCol at = toml::line_col(*e.text, e.span.start);
        return i18n::t("toml.error_at", {{"line", std::to_string(at.line)}, {"column", std::to_string(at.column)}}) + "\n" +
               ex.lines + message;
    }
    if (e.path.empty()) return message;
    return message + "\n" + i18n::t("cfg.read.in", {{"path", read_error_path(e)}});
}

Result<Config, ReadError> config_visit_map_toml(const Value& root) { return read_as<Config>(root, kFile, schema::config_desc()); }
Result<Config, ReadError> config_deserialize_toml(const Value& root) { return config_visit_map_toml(root); }

Result<Config, ReadError> config_from_toml_text_svc(std::string_view text) {
    // The root is read by the same code as a value handed in by a caller; this function adds the
    // parsing, the quoted text in errors and the registration below.
    auto c = read_text(text, config_deserialize_toml);
    // Every program that reads the file learns its token, so that none of
    // them lets it out (see mask_secrets).
    if (c.is_ok()) register_secret(c->console.enroll_token);
    return c;
}

// These read one section from a value by the file's rules. The name must be the section's key in
// kConfig and the type its record.
Result<General, ReadError> general_deserialize_toml(const Value& v) { return read_section<General>(v, "general"); }
Result<Realtime, ReadError> realtime_deserialize_toml(const Value& v) { return read_section<Realtime>(v, "realtime"); }
Result<Engine, ReadError> engine_deserialize_toml(const Value& v) { return read_section<Engine>(v, "engine"); }
Result<Rootkit, ReadError> rootkit_deserialize_toml(const Value& v) { return read_section<Rootkit>(v, "rootkit"); }
Result<Mail, ReadError> mail_deserialize_toml(const Value& v) { return read_section<Mail>(v, "mail"); }
Result<ResponseConfig, ReadError> response_deserialize_toml(const Value& v) { return read_section<ResponseConfig>(v, "response"); }
Result<Quarantine, ReadError> quarantine_deserialize_toml(const Value& v) { return read_section<Quarantine>(v, "quarantine"); }
Result<Logging, ReadError> logging_deserialize_toml(const Value& v) { return read_section<Logging>(v, "logging"); }
Result<Updates, ReadError> updates_deserialize_toml(const Value& v) { return read_section<Updates>(v, "updates"); }
Result<Sensors, ReadError> sensors_deserialize_toml(const Value& v) { return read_section<Sensors>(v, "sensors"); }
Result<Console, ReadError> console_deserialize_toml(const Value& v) { return read_section<Console>(v, "console"); }
Result<Telemetria, ReadError> telemetria_deserialize_toml(const Value& v) { return read_section<Telemetria>(v, "telemetria"); }
Result<Firewall, ReadError> firewall_deserialize_toml(const Value& v) { return read_section<Firewall>(v, "firewall"); }
Result<Firewall, ReadError> firewall_deserialize_toml_svc(const Value& v) { return firewall_deserialize_toml(v); }
// Reads the list of rules alone, with the file's tolerance for extra elements in a positional
// rule.
Result<std::vector<ResponseRule>, ReadError> response_rules_deserialize_toml(const Value& v) { return de_rules(v, kFile); }

// The firewall keys stand at the root of this text, without a section header. Only shape and types
// are checked; validate_firewall does the rest.
Result<Firewall, ReadError> firewall_from_toml_text_svc(std::string_view text) {
    return read_text(text, firewall_deserialize_toml_svc);
}

// The single enumerations by the file's rules. The value_de_ functions below accept the same names
// and differ in how a wrongly typed value is reported.
Result<LimitAction, ReadError> toml_de_limit_action(const Value& v) { return de_enum<LimitAction>(v, kFile, kLimitNames); }
Result<ResponseMode, ReadError> toml_de_response_mode(const Value& v) { return de_enum<ResponseMode>(v, kFile, kModeNames); }
Result<MailAction, ReadError> toml_de_mail_action(const Value& v) { return de_enum<MailAction>(v, kFile, kMailNames); }

// Reads the same table as the file does, but with kTree, so surplus elements in a positional
// record are an error.
Result<Config, ReadError> config_from_toml_value(const Value& root) { return read_as<Config>(root, kTree, schema::config_desc()); }
Result<LimitAction, ReadError> value_de_limit_action(const Value& v) { return de_enum<LimitAction>(v, kTree, kLimitNames); }
Result<ResponseMode, ReadError> value_de_response_mode(const Value& v) { return de_enum<ResponseMode>(v, kTree, kModeNames); }
Result<MailAction, ReadError> value_de_mail_action(const Value& v) { return de_enum<MailAction>(v, kTree, kMailNames); }
Result<std::vector<ResponseRule>, ReadError> response_rules_from_value(const Value& v) { return de_rules(v, kTree); }

}  // namespace vorlandmere::config
