#include "vorlandmere/records/json_read.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace vorlandmere::records::json {

namespace {

// Records every SAX event as a token; the first parse error stops it.
class Collector {
public:
    Collector(std::vector<Token>& tokens, std::string& arena) : tokens_(tokens), arena_(arena) {}

    bool null() { return push({TokenKind::Null}); }
    bool boolean(bool v) { return push({TokenKind::Bool, v}); }
    bool number_integer(int64_t v) {
        const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return push({TokenKind::Integer, v < 0, mag});
    }
    bool number_unsigned(uint64_t v) { return push({TokenKind::Integer, false, v}); }
    bool number_float(double, const std::string& s) { return push_text(TokenKind::Float, s); }
    bool string(std::string& s) { return push_text(TokenKind::String, s); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
    bool start_object(std::size_t) { return push({TokenKind::BeginObject}); }
    bool key(std::string& s) { return push_text(TokenKind::Key, s); }
    bool end_object() { return push({TokenKind::EndObject}); }
    bool start_array(std::size_t) { return push({TokenKind::BeginArray}); }
    bool end_array() { return push({TokenKind::EndArray}); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the sentence.
        if (auto close = error_.find("] "); error_.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            error_.erase(0, close + 2);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool push(Token t) {
        tokens_.push_back(t);
        return true;
    }
    bool push_text(TokenKind kind, const std::string& s) {
        Token t{kind};
        t.text_at = static_cast<uint32_t>(arena_.size());
        t.text_len = static_cast<uint32_t>(s.size());
        arena_ += s;
        tokens_.push_back(t);
        return true;
    }

    std::vector<Token>& tokens_;
    std::string& arena_;
    std::string error_;
};

const Token kEnd{TokenKind::EndArray};

}  // namespace

Result<Reader, std::string> Reader::parse(std::string_view text) {
    // The parser would skip a byte-order mark; JSON text has none.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(std::string("byte-order mark before the value"));
    // Token offsets are 32-bit.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return err(std::string("text too long"));
    Reader r;
    Collector c(r.tokens_, r.arena_);
    bool good = false;
    try {
        good = nlohmann::json::sax_parse(text.begin(), text.end(), &c, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!good) return err(c.error().empty() ? std::string("malformed JSON") : c.error());
    return r;
}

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
    auto walk = [&](auto& self, const nlohmann::ordered_json& v) -> void {
        using T = nlohmann::ordered_json::value_t;
        switch (v.type()) {
            case T::object:
                r.tokens_.push_back({TokenKind::BeginObject});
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
            case T::number_float: push_text(TokenKind::Float, v.dump()); break;
            case T::null:
            case T::discarded:
            case T::binary: r.tokens_.push_back({TokenKind::Null}); break;
        }
    };
    walk(walk, value);
    return r;
}

const Token& Reader::peek() const { return done() ? kEnd : tokens_[pos_]; }

const Token& Reader::take() {
    if (done()) return kEnd;
    return tokens_[pos_++];
}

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

std::string describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::BeginObject: return "an object";
        case TokenKind::BeginArray: return "an array";
        case TokenKind::String: return "a string";
        case TokenKind::Integer: return "an integer";
        case TokenKind::Float: return "a number with a fraction or exponent";
        case TokenKind::Bool: return "a boolean";
        case TokenKind::Null: return "null";
        case TokenKind::EndObject:
        case TokenKind::EndArray:
        case TokenKind::Key: break;
    }
    return "nothing";
}

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

Error in_context(std::string_view context, const Error& e) {
    if (context.empty()) return e;
    return std::string(context) + ": " + e;
}

namespace {

// A string as JSON writes it: quoted, escaped, on one line.
std::string json_quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string integer_text(const Token& t) {
    return (t.flag && t.magnitude != 0 ? "-" : "") + std::to_string(t.magnitude);
}

std::string names_list(std::span<const std::string_view> names) {
    std::string s;
    for (auto n : names) s += (s.empty() ? "" : ", ") + std::string(n);
    return s;
}

}  // namespace

std::string describe_value(const Reader& r) {
    const Token& t = r.peek();
    switch (t.kind) {
        case TokenKind::Integer: return "the integer " + integer_text(t);
        case TokenKind::Float: return "the floating-point number " + std::string(r.text(t));
        case TokenKind::String: return "the string " + json_quoted(r.text(t));
        case TokenKind::Bool: return t.flag ? "the boolean true" : "the boolean false";
        default: return describe(t);
    }
}

Error wrong_type(const Reader& r, std::string_view expectation) {
    return "wrong type: found " + describe_value(r) + ", expected " + std::string(expectation);
}

Error missing_field(std::string_view name) { return "missing field " + quoted(name); }

Error too_short(std::string_view record, std::size_t field, std::size_t fields) {
    return "wrong length: the array has no element for field " + std::to_string(field) + " of " +
           std::string(record) + " (" + std::to_string(fields) + " fields)";
}

Error too_long(std::string_view record, std::size_t length, std::size_t fields) {
    return "wrong length: an array of " + std::to_string(length) + " elements, " + std::string(record) + " has " +
           std::to_string(fields) + " fields";
}

// "unknown variant `High`, expected one of `low`, `medium`, `high`,
// `critical`"; with two names "expected `allow` or `deny`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    std::string m = "unknown variant " + ticked(name) + ", expected ";
    if (names.size() == 2) return m + ticked(names[0]) + " or " + ticked(names[1]);
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) m += (i ? ", " : "") + ticked(names[i]);
    return m;
}

Error unknown_name(std::string_view name, std::span<const std::string_view> names) {
    return "unknown name " + json_quoted(name) + ", expected one of " + names_list(names);
}

Error expected(std::string_view what, std::string_view expectation, const Reader& r) {
    return std::string(what) + ": expected " + std::string(expectation) + ", found " + describe(r.peek());
}

Result<std::string, Error> read_string(Reader& r, std::string_view what) {
    if (r.peek().kind != TokenKind::String)
        return err(r.reply() ? wrong_type(r, "a string") : expected(what, "a string", r));
    return std::string(r.text(r.take()));
}

Result<std::optional<std::string>, Error> read_optional_string(Reader& r, std::string_view what) {
    if (r.peek().kind == TokenKind::Null) {
        r.take();
        return std::optional<std::string>{};
    }
    if (r.peek().kind != TokenKind::String)
        return err(r.reply() ? wrong_type(r, "a string or null") : expected(what, "a string or null", r));
    return std::optional<std::string>(std::string(r.text(r.take())));
}

Result<bool, Error> read_bool(Reader& r, std::string_view what) {
    if (r.peek().kind != TokenKind::Bool)
        return err(r.reply() ? wrong_type(r, "a boolean") : expected(what, "true or false", r));
    return r.take().flag;
}

Result<uint64_t, Error> read_unsigned(Reader& r, std::string_view what, uint64_t max) {
    const Token& t = r.peek();
    if (r.reply()) {
        // A floating-point number is refused even when it is whole: the
        // service writes integers as integers.
        const std::string range = "an integer from 0 to " + std::to_string(max);
        if (t.kind != TokenKind::Integer) return err(wrong_type(r, range));
        if ((t.flag && t.magnitude != 0) || t.magnitude > max)
            return err("out of range: found " + describe_value(r) + ", expected " + range);
        return r.take().magnitude;
    }
    if (t.kind != TokenKind::Integer || (t.flag && t.magnitude != 0) || t.magnitude > max)
        return err(std::string(what) + ": expected an integer from 0 to " + std::to_string(max) + ", found " +
                   (t.kind == TokenKind::Integer ? "an integer out of range" : describe(t)));
    return r.take().magnitude;
}

Result<int64_t, Error> read_signed(Reader& r, std::string_view what, int64_t min, int64_t max) {
    const Token& t = r.peek();
    bool in_range = false;
    int64_t v = 0;
    if (t.kind == TokenKind::Integer) {
        if (!t.flag && t.magnitude <= static_cast<uint64_t>(max)) {
            v = static_cast<int64_t>(t.magnitude);
            in_range = true;
        } else if (t.flag && t.magnitude <= uint64_t{0} - static_cast<uint64_t>(min)) {
            v = static_cast<int64_t>(uint64_t{0} - t.magnitude);
            in_range = v >= min;
        }
    }
    if (!in_range && r.reply()) {
        const std::string range = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
        if (t.kind != TokenKind::Integer) return err(wrong_type(r, range));
        return err("out of range: found " + describe_value(r) + ", expected " + range);
    }
    if (!in_range)
        return err(std::string(what) + ": expected an integer from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", found " +
                   (t.kind == TokenKind::Integer ? "an integer out of range" : describe(t)));
    r.take();
    return v;
}

Result<void, Error> read_object(Reader& r, std::string_view what,
                                const std::function<Result<void, Error>(std::string_view key)>& member) {
    if (r.peek().kind != TokenKind::BeginObject) return err(expected(what, "an object", r));
    r.take();
    while (r.peek().kind == TokenKind::Key) {
        const std::string_view key = r.text(r.take());
        VL_TRY_VOID(member(key));
    }
    r.take();  // EndObject: the parser saw the text well formed
    return ok();
}

Result<void, Error> read_array(Reader& r, std::string_view what,
                               const std::function<Result<void, Error>(std::size_t index)>& element) {
    if (r.peek().kind != TokenKind::BeginArray)
        return err(r.reply() ? wrong_type(r, "a list (an array)") : expected(what, "an array", r));
    r.take();
    std::size_t i = 0;
    while (!r.done() && r.peek().kind != TokenKind::EndArray) VL_TRY_VOID(element(i++));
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
    if (t.kind != TokenKind::BeginObject) return err(wrong_type(r, "a string or a map"));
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
    if (keys != 1)
        return err("out of range: found a map with " + std::to_string(keys) + " keys, expected a map with a single key");
    r.seek(start + 1);
    VL_TRY(std::size_t index, lookup(r.text(r.take())));
    if (r.peek().kind != TokenKind::Null) return err(wrong_type(r, "null (a name without a value)"));
    r.seek(end);
    return index;
}

}  // namespace

Result<std::size_t, Error> read_enum(Reader& r, std::string_view what, std::span<const std::string_view> names) {
    if (r.reply()) return read_enum_reply(r, names);
    auto allowed = [&] {
        std::string s;
        for (auto n : names) s += (s.empty() ? "" : ", ") + std::string(n);
        return s;
    };
    auto lookup = [&](std::string_view name) -> Result<std::size_t, Error> {
        std::size_t i = 0;
        for (auto n : names) {
            if (n == name) return i;
            ++i;
        }
        // Worded as the configuration and request readers word a choice
        // they do not know, with the member after it rather than before,
        // so every reader's message starts the same way.
        return err(unknown_variant(name, names) + " (in " + std::string(what) + ")");
    };
    const Token& t = r.peek();
    if (t.kind == TokenKind::String) return lookup(r.text(r.take()));
    if (t.kind == TokenKind::BeginObject) {
        r.take();
        if (r.peek().kind != TokenKind::Key)
            return err(std::string(what) + ": expected an object with one name, found an empty object");
        VL_TRY(std::size_t index, lookup(r.text(r.take())));
        if (r.peek().kind != TokenKind::Null)
            return err(std::string(what) + ": the value beside the name must be null, found " + describe(r.peek()));
        r.take();
        if (r.peek().kind != TokenKind::EndObject)
            return err(std::string(what) + ": expected an object with exactly one name");
        r.take();
        return index;
    }
    return err(expected(what, "a name (one of " + allowed() + ")", r));
}

}  // namespace vorlandmere::records::json
