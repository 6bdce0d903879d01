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
    bool binary(nlohmann::json::binary_t&) { return fail("binary value"); }
    bool start_object(std::size_t) { return open(JsonValue::object()); }
    bool key(std::string& k) {
        JsonValue& object = *open_.back();
        if (repeated_ == RepeatedKeys::RefusedInOutermost && open_.size() == 1 && object.contains(k))
            return fail("repeated key " + nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            error_ = ex.what();
            // "[json.exception.parse_error.101] parse error at ...": keep the sentence.
            if (auto close = error_.find("] "); error_.rfind("[json.exception", 0) == 0 && close != std::string::npos)
                error_.erase(0, close + 2);
        }
        return false;
    }

    const std::string& error() const { return error_; }
    JsonValue take() { return std::move(root_); }

private:
    // Where the next value goes. A repeated key's later value replaces the
    // earlier one in its place.
    JsonValue* place(JsonValue v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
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
        if (open_.size() >= kMaxReplyDepth)
            return fail("nesting deeper than " + std::to_string(kMaxReplyDepth) + " levels");
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    RepeatedKeys repeated_;
    JsonValue root_;
    std::vector<JsonValue*> open_;
    std::string key_;
    std::string error_;
};

}  // namespace

Result<JsonValue, ReadError> parse_reply(std::string_view text, RepeatedKeys repeated) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(ReadError("byte-order mark before the value"));
    // The record readers index their text with 32-bit offsets.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return err(ReadError("text too long"));
    Builder b(repeated);
    bool good = false;
    try {
        good = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return err(ReadError(e.what()));
    }
    if (!good) return err(b.error().empty() ? ReadError("malformed JSON") : b.error());
    return b.take();
}

Result<std::string, ReadError> read_text(JsonValue data) {
    if (!data.is_string()) return err(ReadError("wrong type, expected a string"));
    return data.get<std::string>();
}

Result<bool, ReadError> read_flag(JsonValue data) {
    if (!data.is_boolean()) return err(ReadError("wrong type, expected a boolean"));
    return data.get<bool>();
}

}  // namespace vorlandmere::client
