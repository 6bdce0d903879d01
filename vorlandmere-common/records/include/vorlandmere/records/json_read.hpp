// Strict JSON reading for the suite's records.
//
// The text is checked by nlohmann's SAX parser (exactly one value, UTF-8,
// no comments, no byte-order mark) and kept as a flat list of tokens; the
// record readers then walk that list. No document tree is built, a repeated
// key can be told from a later one, and skipping a member of any depth is
// iterative. Every error is data that names the member or value at fault.
//
// The same readers have a second, lenient mode for the service's replies:
// a reply is first parsed into a generic value (a repeated key already
// reduced to its later value), and a reader over that value's tokens then
// accepts either form of every record, fills left-out members from their
// defaults, and reports its errors by kind without any path (a wrong type:
// found null, expected `Status` as an object or an array).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A step of an error's path: a member's key, an element's index, or the
// type of the record a reader that names its records entered
// ("HeartbeatResponse").
enum class StepKind : uint8_t { Key, Index, Record };

struct Step {
    StepKind kind = StepKind::Key;
    std::string name;       // Key: the key; Record: the type
    std::size_t index = 0;  // Index
    bool operator==(const Step&) const = default;
};

// A reading error as data, with no words: what went wrong as a catalog key
// id ("json.read.missing_key") with named arguments that are data (key and
// variant names, counts, the ids of the found token's kind and of what was
// wanted), and the member path where it happened, outermost first. The
// layers that show errors word them (`records::word`, records/wording.hpp).
struct Error {
    std::string_view id;  // a string literal: ids are the code's own, never read from input
    std::vector<std::pair<std::string_view, std::string>> args;
    std::vector<Step> path;

    // The argument's value, empty when there is none.
    std::string_view arg(std::string_view name) const;
    bool operator==(const Error&) const = default;
};

// Argument names whose values are catalog ids worded in turn with the same
// arguments, and the one whose value is a list of names (comma-separated).
inline constexpr std::string_view kFoundArg = "found";
inline constexpr std::string_view kWantedArg = "wanted";
inline constexpr std::string_view kReasonArg = "reason";
inline constexpr std::string_view kNamesArg = "names";

Error error(std::string_view id, std::vector<std::pair<std::string_view, std::string>> args = {});
// For diagnostics and tests, not for users: the id, the arguments and the
// path as data ("json.read.missing_key name=serial at bundles.0").
std::ostream& operator<<(std::ostream& os, const Error& e);
// The error with the member `key`, the element `index` or the record
// `type` put outermost.
Error at_key(std::string_view key, Error e);
Error at_index(std::size_t index, Error e);
Error at_record(std::string_view type, Error e);

class Reader {
public:
    // One JSON value with optional JSON whitespace around it.
    static Result<Reader, Error> parse(std::string_view text);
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

// The kind of the next token as a catalog id ("json.found.string").
std::string_view found_kind(const Token& t);
// The next value as a catalog id with the value itself: `found` and, for a
// scalar, `value` ("json.value.integer" and "5").
std::vector<std::pair<std::string_view, std::string>> found_value(const Reader& r);
// A strict reader's refusal of the next token: `wanted` is a catalog id
// ("json.found.string", "json.want.integer_range"), `extra` its arguments.
Error expected(std::string_view wanted, const Reader& r, std::vector<std::pair<std::string_view, std::string>> extra = {});

Result<std::string, Error> read_string(Reader& r);
// A string, or null for none.
Result<std::optional<std::string>, Error> read_optional_string(Reader& r);
Result<bool, Error> read_bool(Reader& r);
// Integers without fraction or exponent, within the range.
Result<uint64_t, Error> read_unsigned(Reader& r, uint64_t max);
Result<int64_t, Error> read_signed(Reader& r, int64_t min, int64_t max);

// An enumeration value: a string equal to one of `names`, or an object with
// exactly one member whose key is such a name and whose value is null.
// Gives the index in `names`.
Result<std::size_t, Error> read_enum(Reader& r, std::span<const std::string_view> names);

// Walks an object, calling `member` with each key; `member` must consume
// the value. The reader stands on the object's opening token.
Result<void, Error> read_object(Reader& r, const std::function<Result<void, Error>(std::string_view key)>& member);
// Walks an array, calling `element` with each index; `element` must
// consume the value. A strict reader puts the element's index on its errors.
Result<void, Error> read_array(Reader& r, const std::function<Result<void, Error>(std::size_t index)>& element);

// Reply-mode errors, named by their kind.
Error wrong_type(const Reader& r, std::string_view wanted, std::vector<std::pair<std::string_view, std::string>> extra = {});
Error missing_field(std::string_view name);
// An array that ran out before field `field` of a record of `fields`.
Error too_short(std::string_view record, std::size_t field, std::size_t fields);
// An array with more elements than the record has fields.
Error too_long(std::string_view record, std::size_t length, std::size_t fields);
Error unknown_name(std::string_view name, std::span<const std::string_view> names);

// Names as one `names` argument.
std::string names_arg(std::span<const std::string_view> names);

// A nested reading's error placed under the member `key`; a reply reader
// names no path and leaves it as it is.
Error in_member(const Reader& r, std::string_view key, Error e);
Error in_element(const Reader& r, std::size_t index, Error e);

}  // namespace vorlandmere::records::json
