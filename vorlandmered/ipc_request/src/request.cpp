/*
 * Turns the JSON text of one packet into a typed Request, or into a ReaderError holding an error
 * and, usually, its place. request_from_json lets nlohmann's SAX parser walk the bytes through a
 * CountingIterator, which publishes how far it has read, and RequestReader uses that shared
 * position to place its refusals. The reader settles cmd as soon as its value arrives and holds
 * the other top-level members, because cmd may come after them. When the outer object closes,
 * assemble checks the held members against the kind's table and builds the request; whatever
 * follows the object is checked last.
 */
#include "vorlandmere/ipc/request.hpp"

#include <array>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "vorlandmere/base/quote.hpp"

namespace vorlandmere::ipc {

namespace {

// The position of a name is the numeric value of its RequestKind, and both lookups below cast
// between the two, so the order must follow the enum. A list that is too short still compiles and
// leaves empty names at the end, which an empty cmd would then match.
constexpr std::array<std::string_view, kRequestKindCount> kKindNames = {
    "status",          "recent_events",     "scan_fd",        "quarantine_list", "quarantine_restore",
    "quarantine_delete", "events",          "rootkit_scan",   "integrity_check", "update_now",
    "telemetry_preview", "telemetry_send",  "reload",         "firewall_status", "firewall_apply",
    "firewall_confirm",  "firewall_revert", "firewall_c2_remove",
};

// Levels of objects and arrays read, the request object being the first.
constexpr std::size_t kMaxDepth = 127;

namespace rj = records::json;
using Args = std::vector<std::pair<std::string_view, std::string>>;

// Carries the whole list of names along with the refused text, so the wording can say what would
// have been accepted.
rj::Error unknown_variant(std::string_view text) {
    return rj::error("json.read.unknown_variant", {{"name", std::string(text)}, {rj::kNamesArg, rj::names_arg(kKindNames)}});
}

// A member value held until the request object has ended. Only the kind of
// a nested object or array matters, so its contents are not kept.
struct Value {
    enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Object, Array };
    explicit Value(Kind k) : kind(k) {}

    Kind kind;
    bool flag = false;
    // Meaningful for Unsigned. For Negative it holds the wrapped conversion of the number, so
    // signed_value must be read instead.
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    std::string text;  // the string, or a float's text as written
};

// The value met, as the records' errors name one: its kind and, for a
// scalar, the value itself.
Args found(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return {{rj::kFoundArg, "json.found.null"}};
        case Value::Kind::Bool: return {{rj::kFoundArg, "json.value.boolean"}, {"value", v.flag ? "true" : "false"}};
        case Value::Kind::Unsigned: return {{rj::kFoundArg, "json.value.integer"}, {"value", std::to_string(v.unsigned_value)}};
        case Value::Kind::Negative: return {{rj::kFoundArg, "json.value.integer"}, {"value", std::to_string(v.signed_value)}};
        case Value::Kind::Float: {
            // The reader hands integers beyond 64 bits over as floats.
            const bool integral = v.text.find_first_of(".eE") == std::string::npos;
            // `18446744073709551616` has neither point nor exponent and is named an integer, while
            // `1e3` is named a float although its value is whole.
            return {{rj::kFoundArg, integral ? "json.value.integer" : "json.value.float"}, {"value", v.text}};
        }
        case Value::Kind::String: return {{rj::kFoundArg, "json.value.string"}, {"value", quoted_text(v.text)}};
        case Value::Kind::Object: return {{rj::kFoundArg, "json.found.object"}};
        case Value::Kind::Array: return {{rj::kFoundArg, "json.found.array"}};
    }
    // Every enumerator returns above; this line only satisfies paths where kind holds some other
    // value.
    return {{rj::kFoundArg, "json.found.nothing"}};
}

// Joins what was found, what was wanted and any further arguments, such as the bounds of a range,
// into one error.
rj::Error invalid(std::string_view id, const Value& v, std::string_view wanted, Args extra = {}) {
    Args a = found(v);
    a.emplace_back(rj::kWantedArg, std::string(wanted));
    for (auto& x : extra) a.push_back(std::move(x));
    return rj::error(id, std::move(a));
}

rj::Error invalid_type(const Value& v, std::string_view wanted, Args extra = {}) {
    return invalid("json.read.expected", v, wanted, std::move(extra));
}

// The bounds of uint64_t as text, since error arguments are strings; the upper one is 2^64 - 1.
const Args kU64Range{{"min", "0"}, {"max", "18446744073709551615"}};

enum class MemberType : uint8_t { U64, String, Bool, OptString };

// The name is a view, so it must point at text that outlives the table; members_of uses string
// literals.
struct MemberSpec {
    std::string_view name;
    MemberType type;
    bool required;
};

// The members of the kinds that have any, in the order of the protocol table.
std::vector<MemberSpec> members_of(RequestKind kind) {
    // The position in each list is the slot index that assemble reads by number: for ScanFd slot 0
    // is path and slot 1 is act. It also decides which missing key is reported first. Reordering a
    // list means changing assemble with it.
    switch (kind) {
        case RequestKind::RecentEvents: return {{"after", MemberType::U64, true}};
        case RequestKind::ScanFd: return {{"path", MemberType::String, true}, {"act", MemberType::Bool, true}};
        case RequestKind::QuarantineRestore:
            return {{"id", MemberType::String, true},
                    {"dest", MemberType::OptString, false},
                    {"overwrite", MemberType::Bool, true}};
        case RequestKind::QuarantineDelete: return {{"id", MemberType::String, true}};
        case RequestKind::Events: return {{"last", MemberType::U64, true}};
        case RequestKind::FirewallC2Remove: return {{"ip", MemberType::String, true}};
        default: return {};
    }
}

// Only the field that belongs to the member's type is filled. An empty text in a filled slot means
// that an optional string was given as null.
struct Converted {
    uint64_t number = 0;
    bool flag = false;
    std::optional<std::string> text;
};

Result<Converted, rj::Error> convert(const Value& v, MemberType type) {
    Converted c;
    switch (type) {
        case MemberType::U64:
            if (v.kind == Value::Kind::Unsigned) {
                c.number = v.unsigned_value;
                return c;
            }
            // Only negatives get the out-of-range wording. An integer above 64 bits arrives as a
            // Float and falls through to the type error below.
            if (v.kind == Value::Kind::Negative)
                return err(invalid("json.read.out_of_range", v, "json.want.integer_range", kU64Range));
            return err(invalid_type(v, "json.want.integer_range", kU64Range));
        case MemberType::Bool:
            if (v.kind != Value::Kind::Bool) return err(invalid_type(v, "json.found.boolean"));
            c.flag = v.flag;
            return c;
        case MemberType::String:
            if (v.kind != Value::Kind::String) return err(invalid_type(v, "json.found.string"));
            c.text = v.text;
            return c;
        case MemberType::OptString:
            // Null counts as a value: the slot gets filled with no text, so a second `dest` after
            // a null one is still a duplicate.
            if (v.kind == Value::Kind::Null) return c;
            if (v.kind != Value::Kind::String) return err(invalid_type(v, "json.want.string_or_null"));
            c.text = v.text;
            return c;
    }
    return err(invalid_type(v, "json.found.string"));
}

struct HeldMember {
    std::string name;
    Value value;
};

// Matches the held members to the kind's members and builds the request.
Result<Request, rj::Error> assemble(RequestKind kind, const std::vector<HeldMember>& held) {
    const std::vector<MemberSpec> specs = members_of(kind);
    // Runs parallel to specs; a slot is filled once its member has been seen, which serves both
    // the duplicate and the missing check.
    std::vector<std::optional<Converted>> slots(specs.size());
    // For a kind without members the held ones are not looked at, so wrong types and repeated
    // names pass there.
    if (!specs.empty()) {
        // Walks in document order, so the first bad member in the text is the one reported, ahead
        // of any missing one.
        for (const HeldMember& m : held) {
            for (std::size_t j = 0; j < specs.size(); ++j) {
                if (specs[j].name != m.name) continue;
                // Tested before the conversion, so a repeated member is called a duplicate even if
                // its second value also has the wrong type.
                if (slots[j]) return err(rj::error("json.read.duplicate_key", {{"name", m.name}}));
                auto converted = convert(m.value, specs[j].type);
                if (converted.is_err()) return err(rj::at_key(m.name, std::move(converted).error()));
                slots[j] = std::move(converted).value();
                break;
            }
        }
        for (std::size_t j = 0; j < specs.size(); ++j)
            if (specs[j].required && !slots[j])
                return err(rj::error("json.read.missing_key", {{"name", std::string(specs[j].name)}}));
    }
    // Moves the string out, so it may be used once per slot, and only for required String members:
    // the check above has made sure the slot is filled, and convert that its text is set.
    auto text = [&](std::size_t j) { return std::move(*slots[j]->text); };
    switch (kind) {
        case RequestKind::Status: return Request{StatusRequest{}};
        case RequestKind::RecentEvents: return Request{RecentEventsRequest{slots[0]->number}};
        case RequestKind::ScanFd: return Request{ScanFdRequest{text(0), slots[1]->flag}};
        case RequestKind::QuarantineList: return Request{QuarantineListRequest{}};
        case RequestKind::QuarantineRestore: {
            QuarantineRestoreRequest r;
            r.id = text(0);
            // An absent dest and a null one both end up as an empty optional in the request.
            if (slots[1]) r.dest = std::move(slots[1]->text);
            r.overwrite = slots[2]->flag;
            return Request{std::move(r)};
        }
        case RequestKind::QuarantineDelete: return Request{QuarantineDeleteRequest{text(0)}};
        case RequestKind::Events: return Request{EventsRequest{slots[0]->number}};
        case RequestKind::RootkitScan: return Request{RootkitScanRequest{}};
        case RequestKind::IntegrityCheck: return Request{IntegrityCheckRequest{}};
        case RequestKind::UpdateNow: return Request{UpdateNowRequest{}};
        case RequestKind::TelemetryPreview: return Request{TelemetryPreviewRequest{}};
        case RequestKind::TelemetrySend: return Request{TelemetrySendRequest{}};
        case RequestKind::Reload: return Request{ReloadRequest{}};
        case RequestKind::FirewallStatus: return Request{FirewallStatusRequest{}};
        case RequestKind::FirewallApply: return Request{FirewallApplyRequest{}};
        case RequestKind::FirewallConfirm: return Request{FirewallConfirmRequest{}};
        case RequestKind::FirewallRevert: return Request{FirewallRevertRequest{}};
        case RequestKind::FirewallC2Remove: return Request{FirewallC2RemoveRequest{text(0)}};
    }
    return err(unknown_variant(""));
}

// An input iterator over the packet that publishes how far the JSON reader
// has read, so that errors found in its callbacks can name their place.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The parser works on copies of the iterator, so the position lives outside them and all
    // copies write to the same pointer.
    CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        // The pointer is published after the step, so it stands one past the last byte consumed.
        ++p_;
        *reached_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, which is what the parser needs to detect the end.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_;
    const char** reached_;
};

// Takes the count of bytes read and names the last of them: for `{}` an offset of 2 gives column
// 2. Columns count bytes, not characters. If the last byte read is a newline, the result is column
// 0 of the line after it.
Place place_at(std::string_view text, std::size_t offset) {
    Place p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start;
    return p;
}

// These four are the blanks JSON allows; a form feed, for instance, is refused after the object.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the request object as its events arrive. Every callback returns
// false to stop the reader at the first refusal.
class RequestReader {
public:
    RequestReader(std::string_view text, const char* const* reached) : text_(text), reached_(reached) {}

    bool null() { return scalar(Value{Value::Kind::Null}, false); }
    bool boolean(bool b) {
        Value v{Value::Kind::Bool};
        v.flag = b;
        return scalar(std::move(v), false);
    }
    // Numbers written with a minus come here. `-0` arrives as 0 and is therefore kept as Unsigned,
    // which lets it pass where an unsigned integer is wanted.
    bool number_integer(int64_t n) {
        Value v{n < 0 ? Value::Kind::Negative : Value::Kind::Unsigned};
        v.signed_value = n;
        v.unsigned_value = static_cast<uint64_t>(n);
        return scalar(std::move(v), true);
    }
    bool number_unsigned(uint64_t n) {
        Value v{Value::Kind::Unsigned};
        v.unsigned_value = n;
        return scalar(std::move(v), true);
    }
    // The double is dropped because it may have lost digits; errors quote the text as written.
    // Below the top level values are discarded, so the copy is spared.
    bool number_float(double, const std::string& raw) {
        Value v{Value::Kind::Float};
        if (depth_ <= 1) v.text = raw;
        return scalar(std::move(v), true);
    }
    bool string(std::string& s) {
        Value v{Value::Kind::String};
        if (depth_ <= 1) v.text = std::move(s);
        return scalar(std::move(v), false);
    }
    // JSON text yields no binary values, but the SAX interface demands the callback.
    bool binary(nlohmann::json::binary_t&) { return fail(syntax(), false); }

    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        // Names inside nested values are ignored, so a nested `cmd` does not count.
        if (depth_ != 1) return true;
        if (name == "cmd") {
            // kind_ doubles as the mark that cmd was seen. The refusal comes at the second name,
            // before its value is read.
            if (kind_) return fail(rj::error("json.read.duplicate_key", {{"name", "cmd"}}), false);
            member_is_cmd_ = true;
        } else {
            member_is_cmd_ = false;
            member_name_ = std::move(name);
        }
        return true;
    }

    // The parser's own message is English prose: the error says where the
    // text stopped being JSON, in this reader's own form.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(syntax(), false); }

    rj::Error syntax() const { return rj::error("json.read.syntax", {{"at", std::to_string(reached())}}); }

    std::optional<ReaderError>& error() { return error_; }
    std::optional<Request>& request() { return request_; }
    std::size_t reached() const { return static_cast<std::size_t>(*reached_ - text_.data()); }

private:
    // Records the refusal with its place and returns false, which makes the parser stop without
    // further callbacks.
    bool fail(rj::Error message, bool after_number) {
        std::size_t at = reached();
        // A number ends at the first byte that cannot continue it; the
        // reader has read that byte already unless the text ended.
        if (after_number && at > 0) {
            // A JSON number ends in a digit, so another last byte lies past it. In `{"cmd":5}` the
            // parser has read 9 bytes including the brace, and stepping back gives column 8. For a
            // lone `5` the last byte is the digit itself and nothing is taken off.
            const char last = text_[at - 1];
            if (last < '0' || last > '9') --at;
        }
        error_ = ReaderError{std::move(message), place_at(text_, at)};
        return false;
    }

    // At depth 0 the document itself is a scalar and is refused, at depth 1 the value belongs to a
    // member of the request, and deeper ones are dropped.
    bool scalar(Value v, bool number) {
        if (depth_ == 0) return fail(invalid_type(v, "json.found.object"), number);
        if (depth_ == 1) return member_value(std::move(v), number);
        return true;
    }

    bool member_value(Value v, bool number) {
        // Other members cannot be judged yet, since the kind may still be unknown, as in
        // `{"after":0,"cmd":"recent_events"}`.
        if (!member_is_cmd_) {
            held_.push_back(HeldMember{std::move(member_name_), std::move(v)});
            return true;
        }
        member_is_cmd_ = false;
        if (v.kind != Value::Kind::String)
            return fail(invalid_type(v, "json.want.name", {{rj::kNamesArg, rj::names_arg(kKindNames)}}), number);
        auto kind = request_variant_from_str(v.text);
        // The lookup knows no place, so only its error is taken over and fail adds the position.
        if (!kind) return fail(std::move(kind.error().error), false);
        kind_ = *kind;
        return true;
    }

    bool open(Value::Kind kind) {
        if (depth_ == 0 && kind == Value::Kind::Array) return fail(invalid_type(Value{kind}, "json.found.object"), false);
        // Must run before the depth grows: the member is recorded by kind alone, and a cmd that is
        // an object or array is refused here.
        if (depth_ == 1 && !member_value(Value{kind}, false)) return false;
        // Checked at every opening, ignored members included. With the request object as level 1,
        // the 127th nested array is level 128 and is refused at its bracket.
        if (++depth_ > kMaxDepth) return fail(rj::error("json.read.too_deep"), false);
        return true;
    }

    bool close() {
        // Only the closing of the outermost object goes further. Errors found from here on are
        // placed at that closing brace.
        if (--depth_ != 0) return true;
        // Without a kind no member can be judged, so this comes before any error in the held ones.
        if (!kind_) return fail(rj::error("json.read.missing_key", {{"name", "cmd"}}), false);
        auto r = assemble(*kind_, held_);
        if (!r) return fail(std::move(r).error(), false);
        request_ = std::move(r).value();
        return true;
    }

    std::string_view text_;
    const char* const* reached_;
    // Counts the objects and arrays now open; 1 means directly inside the request object.
    std::size_t depth_ = 0;
    std::optional<RequestKind> kind_;
    bool member_is_cmd_ = false;
    // The name read last, waiting for its value; member_value moves it away.
    std::string member_name_;
    std::vector<HeldMember> held_;
    std::optional<ReaderError> error_;
    std::optional<Request> request_;
};

}  // namespace

// Gives an empty view for a value outside the enum's range instead of reading past the table.
std::string_view request_kind_name(RequestKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

// Compares whole names byte for byte, with neither case folding nor trimming. The error has no
// place because the text alone does not tell where it stood.
Result<RequestKind, ReaderError> request_variant_from_str(std::string_view text) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == text) return static_cast<RequestKind>(i);
    return err(ReaderError{unknown_variant(text), std::nullopt});
}

Result<Request, ReaderError> request_from_json(std::string_view bytes) {
    // The JSON reader would skip a byte-order mark; only blanks may come
    // before the value.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return err(ReaderError{rj::error("json.read.bom"), Place{1, 1}});

    // Starts at the first byte, so an empty packet reports an offset of 0.
    const char* reached = bytes.data();
    RequestReader reader(bytes, &reached);
    CountingIterator first(bytes.data(), &reached);
    CountingIterator last(bytes.data() + bytes.size(), &reached);
    try {
        // Not strict: what follows the object is checked below, with this
        // reader's own message.
        nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/false, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        // An exception from the parse becomes an ordinary refusal, placed where reading stopped.
        return err(ReaderError{rj::error("json.read.syntax", {{"at", std::to_string(reader.reached())}}),
                               place_at(bytes, reader.reached())});
    }
    // The parser's return value is not used: the outcome is whatever the reader has stored, a
    // refusal first.
    if (reader.error()) return err(std::move(*reader.error()));
    if (!reader.request())
        return err(ReaderError{rj::error("json.read.syntax", {{"at", std::to_string(reader.reached())}}),
                               place_at(bytes, reader.reached())});

    // An object ends at its brace without a byte read ahead, so the check starts right behind it.
    // Passing i + 1 places the error on the offending byte itself.
    for (std::size_t i = reader.reached(); i < bytes.size(); ++i)
        if (!is_json_space(bytes[i])) return err(ReaderError{rj::error("json.read.trailing"), place_at(bytes, i + 1)});
    return std::move(*reader.request());
}

}  // namespace vorlandmere::ipc
