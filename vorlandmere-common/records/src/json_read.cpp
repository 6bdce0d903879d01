/*
 * Turns JSON into a flat list of tokens and reads typed values from it through a cursor.
 * `Reader::parse` fills the list from text and `Reader::from_value` from a value already in
 * memory; both keep string bytes in one arena that tokens refer to by offset. The read functions
 * peek at the next token, take it when it fits, and otherwise build an error from the token still
 * under the cursor. The reader's mode, seen through `reply()`, selects how errors are worded,
 * whether they collect a path, and how strictly an enum written as a map is checked.
 */
#include "vorlandmere/records/json_read.hpp"

#include <limits>
#include <ostream>
#include <nlohmann/json.hpp>

namespace vorlandmere::records::json {

namespace {

// Records every SAX event as a token; the first parse error stops it.
class Collector {
public:
    // Holds references to the reader's own token list and arena, so that reader has to stay in
    // place until the parse is over.
    Collector(std::vector<Token>& tokens, std::string& arena) : tokens_(tokens), arena_(arena) {}

    bool null() { return push({TokenKind::Null}); }
    bool boolean(bool v) { return push({TokenKind::Bool, v}); }
    bool number_integer(int64_t v) {
        // Subtracting in unsigned arithmetic gives the magnitude without overflow even for the
        // lowest value: -5 becomes 5, and -9223372036854775808 becomes 9223372036854775808, which
        // `int64_t` could not hold.
        const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return push({TokenKind::Integer, v < 0, mag});
    }
    bool number_unsigned(uint64_t v) { return push({TokenKind::Integer, false, v}); }
    // Keeps the number as it was written, not the rounded double. The parser also sends integers
    // too large for 64 bits here, so 18446744073709551616 arrives as a Float token and the integer
    // readers refuse it by kind, not by range.
    bool number_float(double, const std::string& s) { return push_text(TokenKind::Float, s); }
    bool string(std::string& s) { return push_text(TokenKind::String, s); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
    bool start_object(std::size_t) { return push({TokenKind::BeginObject}); }
    bool key(std::string& s) { return push_text(TokenKind::Key, s); }
    bool end_object() { return push({TokenKind::EndObject}); }
    bool start_array(std::size_t) { return push({TokenKind::BeginArray}); }
    bool end_array() { return push({TokenKind::EndArray}); }
    // The parser's own message is English prose: only where it stopped is kept.
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
        at_ = at;
        // Returning false ends the parse and makes `sax_parse` return false.
        return false;
    }

    std::size_t at() const { return at_; }

private:
    bool push(Token t) {
        tokens_.push_back(t);
        return true;
    }
    bool push_text(TokenKind kind, const std::string& s) {
        Token t{kind};
        // The offset must be taken before the append. Offsets are stored, not pointers, because
        // the arena may reallocate as it grows.
        t.text_at = static_cast<uint32_t>(arena_.size());
        t.text_len = static_cast<uint32_t>(s.size());
        arena_ += s;
        tokens_.push_back(t);
        return true;
    }

    std::vector<Token>& tokens_;
    std::string& arena_;
    std::size_t at_ = 0;
};

// Stands in for the token after the last one. Being an EndArray, it ends both the key loop of
// `read_object` and the element loop of `read_array`, and `found_kind` reports it as nothing. It
// has static storage because `peek` and `take` return references to it.
const Token kEnd{TokenKind::EndArray};

}  // namespace

Result<Reader, Error> Reader::parse(std::string_view text) {
    // The parser would skip a byte-order mark; JSON text has none.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(error("json.read.bom"));
    // Token offsets are 32-bit.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return err(error("json.read.text_too_long"));
    Reader r;
    Collector c(r.tokens_, r.arena_);
    bool good = false;
    // An exception leaving the parser becomes the same syntax error as a refused text; its
    // position stays 0 unless `parse_error` was called first.
    try {
        // Strict parsing refuses anything but whitespace after the first value, so a reader made
        // here holds exactly one complete value with matching brackets. That is why the object and
        // array readers can take a closing token without checking it.
        good = nlohmann::json::sax_parse(text.begin(), text.end(), &c, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return err(error("json.read.syntax", {{"at", std::to_string(c.at())}}));
    }
    if (!good) return err(error("json.read.syntax", {{"at", std::to_string(c.at())}}));
    return r;
}

// Produces the token sequence that parsing the equivalent text would give, so the read functions
// need not know where a value came from. For example, {"a":[1]} becomes BeginObject, Key,
// BeginArray, Integer, EndArray, EndObject.
Reader Reader::from_value(const nlohmann::ordered_json& value, Mode mode) {
    Reader r;
    r.mode_ = mode;
    auto push_text = [&](TokenKind kind, std::string_view text) {
        Token t{kind};
        t.text_at = static_cast<uint32_t>(r.arena_.size());
        t.text_len = static_cast<uint32_t>(text.size());
        r.arena_ += text;
        r.tokens_.push_back(t);
    };
    // The lambda receives itself as `self` because a lambda has no name by which to call itself.
    auto walk = [&](auto& self, const nlohmann::ordered_json& v) -> void {
        using T = nlohmann::ordered_json::value_t;
        switch (v.type()) {
            case T::object:
                r.tokens_.push_back({TokenKind::BeginObject});
                // An `ordered_json` object iterates in insertion order, so keys reach the reader
                // in the order they were added.
                for (const auto& [key, member] : v.items()) {
                    push_text(TokenKind::Key, key);
                    self(self, member);
                }
                r.tokens_.push_back({TokenKind::EndObject});
                break;
            case T::array:
                r.tokens_.push_back({TokenKind::BeginArray});
                for (const auto& e : v) self(self, e);
                r.tokens_.push_back({TokenKind::EndArray});
                break;
            case T::string: push_text(TokenKind::String, v.get_ref<const std::string&>()); break;
            case T::boolean: r.tokens_.push_back({TokenKind::Bool, v.get<bool>()}); break;
            case T::number_unsigned: r.tokens_.push_back({TokenKind::Integer, false, v.get<uint64_t>()}); break;
            case T::number_integer: {
                const int64_t i = v.get<int64_t>();
                const uint64_t mag = i < 0 ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
                r.tokens_.push_back({TokenKind::Integer, i < 0, mag});
                break;
            }
            // A whole float such as 1.0 dumps as "1.0" and stays a Float token, so integer readers
            // refuse it just as they do for parsed text.
            case T::number_float: push_text(TokenKind::Float, v.dump()); break;
            // Discarded and binary values have no JSON text form, so they read as null.
            case T::null:
            case T::discarded:
            case T::binary: r.tokens_.push_back({TokenKind::Null}); break;
        }
    };
    walk(walk, value);
    return r;
}

// Never moves the cursor and may be called at the end, which saves callers a separate `done()`
// check.
const Token& Reader::peek() const { return done() ? kEnd : tokens_[pos_]; }

// At the end it returns the sentinel again without advancing, so the position never passes the
// token count.
const Token& Reader::take() {
    if (done()) return kEnd;
    return tokens_[pos_++];
}

// The cursor must be on the first token of a value. A scalar leaves the depth at 0 and ends the
// loop after one token; for [1,[2]] the depth goes 1, 1, 2, 2, 1, 0 and the cursor stops just
// after the outer bracket.
void Reader::skip_value() {
    std::size_t depth = 0;
    do {
        if (done()) return;
        switch (take().kind) {
            case TokenKind::BeginObject:
            case TokenKind::BeginArray: ++depth; break;
            case TokenKind::EndObject:
            case TokenKind::EndArray: --depth; break;
            default: break;
        }
        // A key inside an object is followed by its value; the depth count
        // carries us over both.
    } while (depth > 0);
}


// The first argument of that name wins. A missing name and an empty value look the same to the
// caller, and the view points into this error, which must outlive it.
std::string_view Error::arg(std::string_view name) const {
    for (const auto& [k, v] : args)
        if (k == name) return v;
    return {};
}

Error error(std::string_view id, std::vector<std::pair<std::string_view, std::string>> args) {
    return Error{id, std::move(args), {}};
}

// Prints id, arguments, then path, as in "json.read.missing_key name=size at detections.2".
std::ostream& operator<<(std::ostream& os, const Error& e) {
    os << e.id;
    for (const auto& [k, v] : e.args) os << ' ' << k << '=' << v;
    for (std::size_t i = 0; i < e.path.size(); ++i) {
        os << (i == 0 ? " at " : ".");
        if (e.path[i].kind == StepKind::Index) os << e.path[i].index;
        else os << e.path[i].name;
    }
    return os;
}

// Steps go in at the front because the error travels outwards: the element adds 2 first, then the
// member adds "detections", and the path reads detections, 2.
Error at_key(std::string_view key, Error e) {
    e.path.insert(e.path.begin(), Step{StepKind::Key, std::string(key), 0});
    return e;
}

Error at_index(std::size_t index, Error e) {
    e.path.insert(e.path.begin(), Step{StepKind::Index, {}, index});
    return e;
}

Error at_record(std::string_view type, Error e) {
    e.path.insert(e.path.begin(), Step{StepKind::Record, std::string(type), 0});
    return e;
}

// In reply mode the error passes through without a path step, here and in `in_element`.
Error in_member(const Reader& r, std::string_view key, Error e) { return r.reply() ? e : at_key(key, std::move(e)); }

Error in_element(const Reader& r, std::size_t index, Error e) {
    return r.reply() ? e : at_index(index, std::move(e));
}

// Returns a message id, not text. Closing tokens count as nothing: asking for a value where the
// array or object has already ended finds no value.
std::string_view found_kind(const Token& t) {
    switch (t.kind) {
        case TokenKind::BeginObject: return "json.found.object";
        case TokenKind::BeginArray: return "json.found.array";
        case TokenKind::String: return "json.found.string";
        case TokenKind::Integer: return "json.found.integer";
        case TokenKind::Float: return "json.found.float";
        case TokenKind::Bool: return "json.found.boolean";
        case TokenKind::Null: return "json.found.null";
        case TokenKind::EndObject:
        case TokenKind::EndArray:
        case TokenKind::Key: break;
    }
    return "json.found.nothing";
}

// For `kOrigenNames` this gives "firma,regla,heuristica".
std::string names_arg(std::span<const std::string_view> names) {
    std::string s;
    for (auto n : names) s += (s.empty() ? "" : ",") + std::string(n);
    return s;
}

namespace {

using Args = std::vector<std::pair<std::string_view, std::string>>;

// A string as JSON writes it: quoted, escaped, on one line.
std::string json_quoted(std::string_view s) {
    // Non-ASCII characters stay as they are, and invalid UTF-8 is replaced instead of making
    // `dump` throw while an error is being built.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string integer_text(const Token& t) {
    return (t.flag && t.magnitude != 0 ? "-" : "") + std::to_string(t.magnitude);
}

// Entries of `a` come first, so they win in `Error::arg` when both lists hold the same name.
Args joined(Args a, Args b) {
    for (auto& x : b) a.push_back(std::move(x));
    return a;
}

Args range_args(const std::string& min, const std::string& max) {
    // The wanted entry must stay first: the integer readers pass `begin() + 1` onwards to
    // `expected` and `wrong_type`, which add a wanted entry of their own.
    return {{kWantedArg, "json.want.integer_range"}, {"min", min}, {"max", max}};
}

Error out_of_range(const Reader& r, Args wanted) {
    return error("json.read.out_of_range", joined(found_value(r), std::move(wanted)));
}

}  // namespace

// Describes the token under the cursor, so call it before taking that token. Scalars carry their
// value as text; null, objects and arrays give only their kind.
Args found_value(const Reader& r) {
    const Token& t = r.peek();
    switch (t.kind) {
        case TokenKind::Integer: return {{kFoundArg, "json.value.integer"}, {"value", integer_text(t)}};
        case TokenKind::Float: return {{kFoundArg, "json.value.float"}, {"value", std::string(r.text(t))}};
        case TokenKind::String: return {{kFoundArg, "json.value.string"}, {"value", json_quoted(r.text(t))}};
        case TokenKind::Bool: return {{kFoundArg, "json.value.boolean"}, {"value", t.flag ? "true" : "false"}};
        default: return {{kFoundArg, std::string(found_kind(t))}};
    }
}

// Names only the kind found, while `wrong_type` also includes the value. For the string "x" where
// an integer is wanted, this one says a string was found and the other adds the quoted "x". Both
// use the same error id.
Error expected(std::string_view wanted, const Reader& r, Args extra) {
    Args a{{kWantedArg, std::string(wanted)}, {kFoundArg, std::string(found_kind(r.peek()))}};
    return error("json.read.expected", joined(std::move(a), std::move(extra)));
}

Error wrong_type(const Reader& r, std::string_view wanted, Args extra) {
    Args a = found_value(r);
    a.emplace_back(kWantedArg, std::string(wanted));
    return error("json.read.expected", joined(std::move(a), std::move(extra)));
}

Error missing_field(std::string_view name) { return error("json.read.missing_key", {{"name", std::string(name)}}); }

Error too_short(std::string_view record, std::size_t field, std::size_t fields) {
    return error("json.read.too_short",
                 {{"type", std::string(record)}, {"field", std::to_string(field)}, {"fields", std::to_string(fields)}});
}

Error too_long(std::string_view record, std::size_t length, std::size_t fields) {
    return error("json.read.too_long",
                 {{"type", std::string(record)}, {"length", std::to_string(length)}, {"fields", std::to_string(fields)}});
}

Error unknown_name(std::string_view name, std::span<const std::string_view> names) {
    return error("json.read.unknown_variant", {{"name", std::string(name)}, {kNamesArg, names_arg(names)}});
}

// Returns a copy, so the result does not depend on the reader. On a wrong kind the cursor stays
// where it was.
Result<std::string, Error> read_string(Reader& r) {
    if (r.peek().kind != TokenKind::String)
        return err(r.reply() ? wrong_type(r, "json.found.string") : expected("json.found.string", r));
    return std::string(r.text(r.take()));
}

Result<std::optional<std::string>, Error> read_optional_string(Reader& r) {
    if (r.peek().kind == TokenKind::Null) {
        r.take();
        // Null is a successful read of no value, distinct from the error returned for other kinds.
        return std::optional<std::string>{};
    }
    if (r.peek().kind != TokenKind::String)
        return err(r.reply() ? wrong_type(r, "json.want.string_or_null") : expected("json.want.string_or_null", r));
    return std::optional<std::string>(std::string(r.text(r.take())));
}

Result<bool, Error> read_bool(Reader& r) {
    if (r.peek().kind != TokenKind::Bool)
        return err(r.reply() ? wrong_type(r, "json.found.boolean") : expected("json.found.boolean", r));
    return r.take().flag;
}

// `max` is inclusive, so with 4294967295 as the limit 4294967296 is out of range. Both modes
// accept and refuse the same tokens and differ only in how a wrong kind is described.
Result<uint64_t, Error> read_unsigned(Reader& r, uint64_t max) {
    const Token& t = r.peek();
    Args range = range_args("0", std::to_string(max));
    if (r.reply()) {
        // A floating-point number is refused even when it is whole: the
        // service writes integers as integers.
        if (t.kind != TokenKind::Integer) return err(wrong_type(r, "json.want.integer_range", {range.begin() + 1, range.end()}));
        if ((t.flag && t.magnitude != 0) || t.magnitude > max) return err(out_of_range(r, std::move(range)));
        return r.take().magnitude;
    }
    if (t.kind != TokenKind::Integer)
        return err(expected("json.want.integer_range", r, {range.begin() + 1, range.end()}));
    if ((t.flag && t.magnitude != 0) || t.magnitude > max) return err(out_of_range(r, std::move(range)));
    return r.take().magnitude;
}

// Compares magnitudes before converting, so a number outside `int64_t` is never cast into it.
Result<int64_t, Error> read_signed(Reader& r, int64_t min, int64_t max) {
    const Token& t = r.peek();
    bool in_range = false;
    int64_t v = 0;
    if (t.kind == TokenKind::Integer) {
        if (!t.flag && t.magnitude <= static_cast<uint64_t>(max)) {
            v = static_cast<int64_t>(t.magnitude);
            in_range = true;
        } else if (t.flag && t.magnitude <= uint64_t{0} - static_cast<uint64_t>(min)) {
            // The unsigned subtraction wraps and the cast brings it back to the negative number: a
            // magnitude of 5 gives -5. It works for the lowest `int64_t` too, whose magnitude has
            // no positive counterpart.
            v = static_cast<int64_t>(uint64_t{0} - t.magnitude);
            in_range = v >= min;
        }
    }
    if (!in_range) {
        Args range = range_args(std::to_string(min), std::to_string(max));
        if (t.kind == TokenKind::Integer) return err(out_of_range(r, std::move(range)));
        Args bounds{range.begin() + 1, range.end()};
        return err(r.reply() ? wrong_type(r, "json.want.integer_range", std::move(bounds))
                             : expected("json.want.integer_range", r, std::move(bounds)));
    }
    r.take();
    return v;
}

// `member` is called once per key, repeats included, with the cursor on the value. It must consume
// exactly that value, with `skip_value` for a key it ignores, or the loop stops early on a token
// that is not a key. Its error is returned unchanged, so a callback that wants the key in the path
// adds it through `in_member`.
Result<void, Error> read_object(Reader& r, const std::function<Result<void, Error>(std::string_view key)>& member) {
    if (r.peek().kind != TokenKind::BeginObject)
        return err(r.reply() ? wrong_type(r, "json.found.object") : expected("json.found.object", r));
    r.take();
    while (r.peek().kind == TokenKind::Key) {
        const std::string_view key = r.text(r.take());
        VL_TRY_VOID(member(key));
    }
    r.take();  // EndObject: the parser saw the text well formed
    return ok();
}

// `element` must consume its whole value; otherwise the same token would be offered again under
// the next index. An empty array succeeds without calling it.
Result<void, Error> read_array(Reader& r, const std::function<Result<void, Error>(std::size_t index)>& element) {
    if (r.peek().kind != TokenKind::BeginArray)
        return err(r.reply() ? wrong_type(r, "json.found.array") : expected("json.found.array", r));
    r.take();
    std::size_t i = 0;
    while (!r.done() && r.peek().kind != TokenKind::EndArray) {
        auto read = element(i);
        // Unlike `read_object`, the loop adds the path step itself, counted from 0: the third
        // element fails at index 2.
        if (read.is_err()) return err(in_element(r, i, std::move(read).error()));
        ++i;
    }
    r.take();
    return ok();
}

namespace {

// A name alone ("high") or a map of one name to null ({"high":null}).
Result<std::size_t, Error> read_enum_reply(Reader& r, std::span<const std::string_view> names) {
    auto lookup = [&](std::string_view name) -> Result<std::size_t, Error> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return err(unknown_name(name, names));
    };
    const Token& t = r.peek();
    if (t.kind == TokenKind::String) return lookup(r.text(r.take()));
    if (t.kind != TokenKind::BeginObject) return err(wrong_type(r, "json.want.string_or_map"));
    // Count the keys before judging any of them.
    const std::size_t start = r.position();
    r.take();
    std::size_t keys = 0;
    while (r.peek().kind == TokenKind::Key) {
        r.take();
        r.skip_value();
        ++keys;
    }
    r.take();
    const std::size_t end = r.position();
    if (keys != 1) return err(error("json.read.map_keys", {{"count", std::to_string(keys)}}));
    // BeginObject is a single token, so `start + 1` is the only key.
    r.seek(start + 1);
    VL_TRY(std::size_t index, lookup(r.text(r.take())));
    if (r.peek().kind != TokenKind::Null) return err(error("json.read.enum_not_null", found_value(r)));
    // Leaves the cursor just after the closing brace found in the first pass, as if the map had
    // been read once.
    r.seek(end);
    return index;
}

}  // namespace

// Returns the position in `names`, so callers need that list in enumerator order. Outside reply
// mode a map is judged in a single pass, so the first problem met is reported:
// {"high":1,"low":null} fails for the value that is not null, before the second key is seen.
Result<std::size_t, Error> read_enum(Reader& r, std::span<const std::string_view> names) {
    if (r.reply()) return read_enum_reply(r, names);
    auto lookup = [&](std::string_view name) -> Result<std::size_t, Error> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return err(unknown_name(name, names));
    };
    const Token& t = r.peek();
    if (t.kind == TokenKind::String) return lookup(r.text(r.take()));
    if (t.kind == TokenKind::BeginObject) {
        r.take();
        if (r.peek().kind != TokenKind::Key) return err(error("json.read.enum_empty"));
        VL_TRY(std::size_t index, lookup(r.text(r.take())));
        if (r.peek().kind != TokenKind::Null)
            return err(error("json.read.enum_not_null", {{kFoundArg, std::string(found_kind(r.peek()))}}));
        r.take();
        // Anything but the closing brace here is a second key.
        if (r.peek().kind != TokenKind::EndObject) return err(error("json.read.enum_many"));
        r.take();
        return index;
    }
    return err(expected("json.want.name", r, {{kNamesArg, names_arg(names)}}));
}

}  // namespace vorlandmere::records::json
