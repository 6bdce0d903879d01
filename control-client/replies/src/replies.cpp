/*
 * Parses reply text in one pass into a generic JSON tree and supplies the kind checks that the
 * readers report errors with. The parser sends its events to a builder, which hangs each value
 * under the innermost open container and stops the parse by returning false. An error the builder
 * recorded, if there is one, then becomes the result in place of the tree. Byte order marks and
 * overlong texts are turned away before parsing starts.
 */
#include "vorlandmere/client/replies.hpp"

#include <exception>
#include <limits>

namespace vorlandmere::client {

namespace {

// Builds the generic value from the parser's events, with the depth bound
// and the rule for repeated keys the plain tree parser lacks.
class Builder {
public:
    explicit Builder(RepeatedKeys repeated) : repeated_(repeated) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(int64_t v) { return put(v); }
    bool number_unsigned(uint64_t v) { return put(v); }
    // Integers too large for 64 bits arrive here as doubles.
    bool number_float(double v, const std::string&) { return put(v); }
    bool string(std::string& s) { return put(std::move(s)); }
    // The parser's handler interface demands this method, though JSON text has no binary values.
    bool binary(nlohmann::json::binary_t&) { return fail(records::json::error("json.read.syntax", {{"at", "0"}})); }
    bool start_object(std::size_t) { return open(JsonValue::object()); }
    bool key(std::string& k) {
        JsonValue& object = *open_.back();
        // One open container means the key belongs to the outermost object. In
        // {"data":{"a":1,"a":2}} the second "a" arrives with two open, so it passes and replaces
        // the first value.
        if (repeated_ == RepeatedKeys::RefusedInOutermost && open_.size() == 1 && object.contains(k))
            return fail(records::json::error("json.read.duplicate_key", {{"name", k}}));
        // Kept until the value arrives. A nested object may then overwrite it, since the slot has
        // already been found by that time.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_array() { return close(); }
    // The parser's own message is English prose: only where it stopped is kept.
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
        if (!error_) error_ = records::json::error("json.read.syntax", {{"at", std::to_string(at)}});
        return false;
    }

    const std::optional<ReadError>& error() const { return error_; }
    JsonValue take() { return std::move(root_); }

private:
    // Where the next value goes. A repeated key's later value replaces the
    // earlier one in its place.
    JsonValue* place(JsonValue v) {
        // With nothing open, the value is the document itself.
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // A new key is appended and a known one keeps its position: {"b":1,"a":2,"b":3} ends as b
        // = 3, then a = 2.
        JsonValue& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(JsonValue v) {
        place(std::move(v));
        return true;
    }
    // A container's slot stays put while it is open: its parent gets no
    // other member until it closes.
    bool open(JsonValue v) {
        // Checked before the container is placed, so 128 levels may be open and the 129th is
        // refused.
        if (open_.size() >= kMaxReplyDepth)
            return fail(records::json::error("json.read.too_deep"));
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool fail(ReadError why) {
        error_ = std::move(why);
        return false;
    }

    RepeatedKeys repeated_;
    JsonValue root_;
    // The path from the root to the innermost open container. The pointers lead into root_, so the
    // builder must not be copied or moved during a parse.
    std::vector<JsonValue*> open_;
    std::string key_;
    std::optional<ReadError> error_;
};

}  // namespace

Result<JsonValue, ReadError> parse_reply(std::string_view text, RepeatedKeys repeated) {
    // The JSON library would skip a byte order mark silently, so it has to be refused here.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(records::json::error("json.read.bom"));
    // The record readers index their text with 32-bit offsets.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return err(records::json::error("json.read.text_too_long"));
    Builder b(repeated);
    bool good = false;
    try {
        // Strict mode makes anything but white space after the value an error, so "{} x" fails.
        good = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return err(records::json::error("json.read.syntax", {{"at", "0"}}));
    }
    // The fallback covers a parse that stopped without a recorded error.
    if (!good) return err(b.error() ? *b.error() : records::json::error("json.read.syntax", {{"at", "0"}}));
    return b.take();
}

std::string_view found_kind(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::object: return "json.found.object";
        case JsonValue::value_t::array: return "json.found.array";
        case JsonValue::value_t::string: return "json.found.string";
        case JsonValue::value_t::boolean: return "json.found.boolean";
        case JsonValue::value_t::number_integer:
        case JsonValue::value_t::number_unsigned: return "json.found.integer";
        case JsonValue::value_t::number_float: return "json.found.float";
        case JsonValue::value_t::null: return "json.found.null";
        case JsonValue::value_t::binary:
        case JsonValue::value_t::discarded: break;
    }
    // Reached for the two kinds that parsed JSON text does not produce.
    return "json.found.nothing";
}

ReadError wrong_kind(const JsonValue& v, std::string_view wanted) {
    return records::json::error("json.read.expected",
                                {{records::json::kWantedArg, std::string(wanted)}, {records::json::kFoundArg, std::string(found_kind(v))}});
}

Result<std::string, ReadError> read_text(JsonValue data) {
    // Tested first because the library's get throws on a value of another kind, while callers
    // expect an error result.
    if (!data.is_string()) return err(wrong_kind(data, "json.found.string"));
    return data.get<std::string>();
}

Result<bool, ReadError> read_flag(JsonValue data) {
    if (!data.is_boolean()) return err(wrong_kind(data, "json.found.boolean"));
    return data.get<bool>();
}

}  // namespace vorlandmere::client
