// Strict JSON reading for the suite's records.
//
// The text is checked by nlohmann's SAX parser (exactly one value, UTF-8,
// no comments, no byte-order mark) and kept as a flat list of tokens; the
// record readers then walk that list. No document tree is built, a repeated
// key can be told from a later one, and skipping a member of any depth is
// iterative. Every error is a text that names the member or value at fault.
//
// The same readers have a second, lenient mode for the service's replies:
// a reply is first parsed into a generic value (a repeated key already
// reduced to its later value), and a reader over that value's tokens then
// accepts either form of every record, fills left-out members from their
// defaults, and words its errors by kind without any path ("wrong type:
// found null, expected Status (an object or an array)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::records::json {

// Strict: files and requests, exactly as written. Reply: the service's
// replies, read by the lenient rules.
enum class Mode : uint8_t { Strict, Reply };

enum class TokenKind : uint8_t { BeginObject, EndObject, BeginArray, EndArray, Key, String, Integer, Float, Bool, Null };

struct Token {
    TokenKind kind;
    bool flag = false;       // Bool: the value; Integer: negative
    uint64_t magnitude = 0;  // Integer: absolute value
    uint32_t text_at = 0;    // Key, String: decoded text; Float: as written
    uint32_t text_len = 0;
};

class Reader {
public:
    // One JSON value with optional JSON whitespace around it.
    static Result<Reader, std::string> parse(std::string_view text);
    // The tokens of a value already parsed, read in `mode`. Its nesting is
    // walked recursively: the value comes from a parser that bounds it.
    static Reader from_value(const nlohmann::ordered_json& value, Mode mode);

    Mode mode() const { return mode_; }
    bool reply() const { return mode_ == Mode::Reply; }

    bool done() const { return pos_ >= tokens_.size(); }
    // The next token; a finished reader shows an EndArray, which no reader
    // expects as a value.
    const Token& peek() const;
    const Token& take();
    std::string_view text(const Token& t) const { return std::string_view(arena_).substr(t.text_at, t.text_len); }

    std::size_t position() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

    // Moves past one whole value, however deep.
    void skip_value();

private:
    std::vector<Token> tokens_;
    std::string arena_;
    std::size_t pos_ = 0;
    Mode mode_ = Mode::Strict;
};

using Error = std::string;

// `what` names the member or element in error texts, e.g. "`size`".
std::string describe(const Token& t);
Error expected(std::string_view what, std::string_view expectation, const Reader& r);

Result<std::string, Error> read_string(Reader& r, std::string_view what);
// A string, or null for none.
Result<std::optional<std::string>, Error> read_optional_string(Reader& r, std::string_view what);
Result<bool, Error> read_bool(Reader& r, std::string_view what);
// Integers without fraction or exponent, within the range.
Result<uint64_t, Error> read_unsigned(Reader& r, std::string_view what, uint64_t max);
Result<int64_t, Error> read_signed(Reader& r, std::string_view what, int64_t min, int64_t max);

// An enumeration value: a string equal to one of `names`, or an object with
// exactly one member whose key is such a name and whose value is null.
// Gives the index in `names`.
Result<std::size_t, Error> read_enum(Reader& r, std::string_view what, std::span<const std::string_view> names);

// Walks an object, calling `member` with each key; `member` must consume
// the value. The reader stands on the object's opening token.
Result<void, Error> read_object(Reader& r, std::string_view what,
                                const std::function<Result<void, Error>(std::string_view key)>& member);
// Walks an array, calling `element` with each index; `element` must
// consume the value.
Result<void, Error> read_array(Reader& r, std::string_view what,
                               const std::function<Result<void, Error>(std::size_t index)>& element);

// Reply-mode error texts, one line each, named by their kind.
// The value met: "null", "the integer 5", "the string \"x\"", ...
std::string describe_value(const Reader& r);
Error wrong_type(const Reader& r, std::string_view expectation);
Error missing_field(std::string_view name);
// An array that ran out before field `field` of a record of `fields`.
Error too_short(std::string_view record, std::size_t field, std::size_t fields);
// An array with more elements than the record has fields.
Error too_long(std::string_view record, std::size_t length, std::size_t fields);
Error unknown_name(std::string_view name, std::span<const std::string_view> names);

// "`name`" for error texts.
std::string quoted(std::string_view name);
// "detections[2]" style contexts prefixed to a nested error; an empty
// context (reply mode names no path) leaves the error as it is.
Error in_context(std::string_view context, const Error& e);

}  // namespace vorlandmere::records::json
