// TOML 1.0 reader and document model.
//
// The configuration readers need more than a general TOML library gives:
// every key and value keeps its byte range in the text (errors point at a
// line and column), integers keep their literal until a reader asks for the
// value (so an unsigned 64-bit key accepts 18446744073709551615 and an
// overflowing literal is the error of the key that reads it, in reading
// order), and tables are maps in ascending byte order of their keys.
//
// A `Document` owns everything: a copy of the text, and one block store
// holding the tables, arrays and decoded strings. A `Value` is a small
// handle (kind, byte range, one payload) into its document: strings written
// without escapes are views into the document's copy of the text, so a
// large file is read with few allocations and no per-value copies. Values
// are valid while their document lives.
//
// The same model is the in-memory value tree that settings edit: a
// document built in code has no text and its values no byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"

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
class Document;
namespace detail {
struct Container;
struct Access;
}  // namespace detail

class Value {
public:
    // An empty table that no document backs yet.
    Value() = default;

    Kind kind() const { return kind_; }
    bool is_table() const { return kind_ == Kind::Table; }
    bool has_span() const { return has_span_; }
    Span span() const { return span_; }
    // Boolean: the value; false for every other kind.
    bool boolean() const { return kind_ == Kind::Boolean && boolean_; }
    // String: the decoded text. Integer, Float, DateTime: the literal as
    // written (underscores and sign included), decoded by the readers.
    // Empty for the other kinds.
    std::string_view text() const;
    // Array elements; empty for the other kinds.
    std::span<const Value> items() const;
    // Table entries in ascending byte order of the key; empty for the other
    // kinds.
    std::span<const Member> members() const;

    // Table lookup (binary search); null when absent or not a table.
    const Member* member(std::string_view key) const;
    const Value* get(std::string_view key) const;
    // The same, for editing the entry through its document.
    Value* get(std::string_view key);

    // Same kind and content, byte ranges ignored.
    bool same_as(const Value& o) const;

private:
    friend class Document;
    friend struct detail::Access;

    Kind kind_ = Kind::Table;
    bool has_span_ = false;
    bool boolean_ = false;
    uint32_t size_ = 0;     // text length (strings, numbers, date-times)
    Span span_;
    void* data_ = nullptr;  // text bytes, or the detail::Container of an array or table
};

struct Member {
    std::string_view key;
    Span key_span;
    Value value;
};

// Copies of an array or table value share its elements: an entry set
// through one copy is seen through every other.
class Document {
public:
    // An empty root table and no text.
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Value& root() const;
    Value& root();
    // The text the document was read from; empty for one built in code.
    std::string_view text() const;

    // Values stored in this document. A value of another (living) document
    // given to array(), push() or set() is copied in whole, without its
    // byte ranges.
    Value string(std::string_view s);
    Value integer(int64_t v);
    Value unsigned_integer(uint64_t v);
    static Value boolean(bool b);
    Value array(std::span<const Value> items = {});
    Value array(std::initializer_list<Value> items) { return array(std::span<const Value>(items.begin(), items.size())); }
    Value table();
    // Appends to an array; false when `array` is no array of this document.
    bool push(Value& array, Value v);
    // Inserts or replaces a table entry, keeping the byte order; false when
    // `table` is no table of this document.
    bool set(Value& table, std::string_view key, Value v);

private:
    friend struct detail::Access;
    bool mine(const Value& v) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A parser message: the catalog key the layers that word texts in the
// user's language look it up by, and its English text, in which "{name}"
// stands for the key or table named (the only argument any message has).
struct Message {
    std::string_view id;
    std::string_view english;
};

namespace msg {
inline constexpr Message kBadUtf8{"toml.bad_utf8", "invalid UTF-8 in the document"};
inline constexpr Message kTooLarge{"toml.too_large", "document larger than 4 GiB"};
inline constexpr Message kTableDefined{"toml.table_defined", "table `{name}` is already defined"};
inline constexpr Message kTableTwice{"toml.table_twice", "table `{name}` defined twice"};
inline constexpr Message kArrayClosed{"toml.array_closed", "array `{name}` cannot be extended"};
inline constexpr Message kTableClosed{"toml.table_closed", "table `{name}` is closed to new keys"};
inline constexpr Message kKeyNotTable{"toml.key_not_table", "key `{name}` does not hold a table"};
inline constexpr Message kKeyNotArray{"toml.key_not_array", "key `{name}` already holds a value that is no array of tables"};
inline constexpr Message kKeyTwice{"toml.key_twice", "key `{name}` defined twice"};
inline constexpr Message kControlInComment{"toml.control_in_comment", "control character in a comment"};
inline constexpr Message kExpectedStatement{"toml.expected_statement", "expected a key, a table header or a comment"};
inline constexpr Message kExpectedLineBreak{"toml.expected_line_break", "expected a line break after the statement"};
inline constexpr Message kExpectedKey{"toml.expected_key", "expected a key"};
inline constexpr Message kExpectedEquals{"toml.expected_equals", "expected `=` after the key"};
inline constexpr Message kExpectedHeaderEnd{"toml.expected_header_end", "expected `]` at the end of the table header"};
inline constexpr Message kExpectedArrayHeaderEnd{"toml.expected_array_header_end",
                                                 "expected `]]` at the end of the array-of-tables header"};
inline constexpr Message kExpectedValue{"toml.expected_value", "expected a value"};
inline constexpr Message kTooDeep{"toml.too_deep", "arrays and inline tables nested too deeply"};
inline constexpr Message kExpectedArraySeparator{"toml.expected_array_separator", "expected `,` or `]` in the array"};
// Named with "}" (a catalog text cannot hold a lone brace).
inline constexpr Message kExpectedTableSeparator{"toml.expected_table_separator", "expected `,` or `{name}` in the inline table"};
inline constexpr Message kLoneBackslash{"toml.lone_backslash",
                                        "a backslash in a multi-line string must end its line or start an escape"};
inline constexpr Message kBadUnicodeEscape{"toml.bad_unicode_escape", "invalid unicode escape"};
inline constexpr Message kEscapeNotScalar{"toml.escape_not_scalar", "escape is not a Unicode scalar value"};
inline constexpr Message kBadEscape{"toml.bad_escape", "invalid escape sequence"};
inline constexpr Message kUnterminatedString{"toml.unterminated_string", "unterminated string"};
inline constexpr Message kControlInString{"toml.control_in_string", "control character in a string"};
inline constexpr Message kUnterminatedMultiline{"toml.unterminated_multiline", "unterminated multi-line string"};
inline constexpr Message kBadDate{"toml.bad_date", "invalid date"};
inline constexpr Message kBadValue{"toml.bad_value", "invalid value"};
}  // namespace msg

struct ParseError {
    std::string message;  // in English, as logs keep it
    Span span;
    std::string id;  // the message's catalog key
    std::vector<std::pair<std::string, std::string>> args;  // its arguments by name
    bool operator==(const ParseError&) const = default;
};

// The error of message `m`, naming `name` when the message has "{name}".
ParseError make_error(const Message& m, Span span, std::string name);

// Nesting of arrays and inline tables deeper than this is refused (hostile
// input must not exhaust the stack).
inline constexpr std::size_t kMaxDepth = 200;

// A UTF-8 byte-order mark, which editors on some systems put at the start
// of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Parses a whole document. The text must be UTF-8; one leading byte-order
// mark is skipped. The root is a table, with the byte range of the whole
// text. Byte ranges are offsets into the text as given, mark included.
Result<Document, ParseError> parse(std::string_view text);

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

// The parts of that form: the place, and the two lines of text and carets
// (each ending in a line break), for a caller that words the header itself.
struct ErrorExcerpt {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string lines;
};
ErrorExcerpt error_excerpt(std::string_view text, Span span);

// Line and column (from 1; column in characters) of a byte offset. A
// leading byte-order mark is not counted: line 1 starts after it, as an
// editor shows it.
struct LineCol {
    std::size_t line = 1;
    std::size_t column = 1;
};
LineCol line_col(std::string_view text, std::size_t offset);

}  // namespace vorlandmere::toml
