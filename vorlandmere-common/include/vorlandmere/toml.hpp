// TOML 1.0 reader and document model.
//
// The configuration readers need more than a general TOML library gives:
// every key and value keeps its byte range in the text (errors point at a
// line and column), integers keep their literal until a reader asks for the
// value (so an unsigned 64-bit key accepts 18446744073709551615 and an
// overflowing literal is the error of the key that reads it, in reading
// order), and tables are maps in ascending byte order of their keys.
//
// The same `Value` type is the in-memory value tree that settings edit: a
// tree built in code has no byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/result.hpp"

namespace vorlandmere::toml {

// Byte range [start, end) in the document text (documents are limited to
// 4 GiB).
struct Span {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const Span&) const = default;
};

enum class Kind : uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Member;

struct Value {
    Kind kind = Kind::Table;
    bool has_span = false;
    bool boolean = false;
    // Parser state: how the table or array came to be (TOML's rules on
    // defining a table twice) and its key index while it is built.
    // Meaningless in a finished document.
    uint8_t flags = 0;
    uint32_t index_id = 0;
    Span span;
    // String: the decoded text. Integer, Float, DateTime: the literal as
    // written (underscores and sign included); decoded by the readers.
    std::string text;
    std::vector<Value> array;
    // Table entries in ascending byte order of the key once parsing ends.
    std::vector<Member> table;

    // Declared here, defined once Member is complete (a vector of an
    // incomplete type may not have its members instantiated yet).
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value make_string(std::string s);
    static Value make_integer(std::string literal);
    static Value make_integer(int64_t v);
    static Value make_unsigned(uint64_t v);
    static Value make_float(std::string literal);
    static Value make_bool(bool b);
    static Value make_array(std::vector<Value> items = {});
    static Value make_table();

    bool is_table() const { return kind == Kind::Table; }
    // Table lookup (binary search); null when absent or not a table.
    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    const Member* member(std::string_view key) const;
    // Inserts or replaces a table entry, keeping the byte order.
    void set(std::string key, Value v);

    // Same kind and content, byte ranges and parser state ignored.
    bool same_as(const Value& o) const;
};

struct Member {
    std::string key;
    Span key_span;
    Value value;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

struct ParseError {
    std::string message;
    Span span;
    bool operator==(const ParseError&) const = default;
};

// Nesting of arrays and inline tables deeper than this is refused (hostile
// input must not exhaust the stack).
inline constexpr std::size_t kMaxDepth = 200;

// Parses a whole document. The text must be UTF-8. The root is a table,
// with the byte range of the whole text.
Result<Value, ParseError> parse(std::string_view text);

// A decoded integer literal: the first of signed 64-bit, unsigned 64-bit,
// signed 128-bit and unsigned 128-bit that holds it.
struct Integer {
    enum class Form : uint8_t { I64, U64, I128, U128 };
    Form form = Form::I64;
    __int128 i = 0;            // I64, I128
    unsigned __int128 u = 0;   // U64, U128
    bool negative() const { return (form == Form::I64 || form == Form::I128) && i < 0; }
    // Decimal digits with a leading "-" when negative.
    std::string decimal() const;
};

inline constexpr std::string_view kIntegerOverflow = "integer number overflowed";
inline constexpr std::string_view kFloatOverflow = "floating-point number overflowed";

// Decodes a literal of the TOML integer grammar (decimal with sign and
// underscores, 0x, 0o, 0b). Fails with kIntegerOverflow beyond 128 bits.
Result<Integer, std::string> decode_integer(std::string_view literal);
// Decodes a float literal (also inf and nan with a sign); a finite literal
// too large for a double fails with kFloatOverflow. Underflow gives 0.
Result<double, std::string> decode_float(std::string_view literal);

// "TOML parse error at line L, column C", the line with its number and
// " | ", a line of '^' under the range (first line of it), then `message`.
// Line and column count from 1; the column counts characters.
std::string render_error(std::string_view text, Span span, std::string_view message);

// Line and column (from 1; column in characters) of a byte offset.
struct LineCol {
    std::size_t line = 1;
    std::size_t column = 1;
};
LineCol line_col(std::string_view text, std::size_t offset);

}  // namespace vorlandmere::toml
