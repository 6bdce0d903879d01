// Document model helpers, number decoding and the rendering of errors.
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vorlandmere/toml.hpp"
#include "vorlandmere/utf8.hpp"

namespace vorlandmere::toml {

// Builds, searches and compares TOML values, decodes number literals and renders an error under
// its source line. A number stays literal text inside a Value; decode_integer and decode_float
// turn that text into a number when asked, and report bad or too large ones as error strings.
// Lookup and insertion share one binary search, which needs a table's members in byte order of
// their keys. render_error takes its position from line_col, so both count lines and columns
// alike.
Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}
// The literal is stored unchecked; a malformed one is noticed when decode_integer reads it.
Value Value::make_integer(std::string literal) {
    Value v;
    v.kind = Kind::Integer;
    v.text = std::move(literal);
    return v;
}
Value Value::make_integer(int64_t i) { return make_integer(std::to_string(i)); }
// Values above INT64_MAX need this one: handed to the int64_t overload, 18446744073709551615 would
// turn into -1.
Value Value::make_unsigned(uint64_t u) { return make_integer(std::to_string(u)); }
Value Value::make_float(std::string literal) {
    Value v;
    v.kind = Kind::Float;
    v.text = std::move(literal);
    return v;
}
Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}
Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::Array;
    v.array = std::move(items);
    return v;
}
Value Value::make_table() { return Value{}; }

namespace {
// Finds the first member whose key is not less than the given one, which is also where a new
// member belongs. It is a template so that const and mutable tables each get their own iterator
// type.
template <class V>
auto lower(V& table, std::string_view key) {
    return std::lower_bound(table.begin(), table.end(), key,
                            [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

// Null means either a missing key or a value that is no table. The pointer leads into the table's
// vector, so adding a member may invalidate it.
const Member* Value::member(std::string_view key) const {
    if (kind != Kind::Table) return nullptr;
    auto it = lower(table, key);
    return it != table.end() && it->key == key ? &*it : nullptr;
}
const Value* Value::get(std::string_view key) const {
    const Member* m = member(key);
    return m ? &m->value : nullptr;
}
Value* Value::get(std::string_view key) {
    // Casting const away is valid because this object is not const here.
    return const_cast<Value*>(static_cast<const Value*>(this)->get(key));
}
void Value::set(std::string key, Value v) {
    auto it = lower(table, key);
    if (it != table.end() && it->key == key) {
        // The member keeps its key and the key's span; only the value is replaced.
        it->value = std::move(v);
    } else {
        // A key set by code has no place in a source text, hence the empty span. Inserting at the
        // found position keeps the order that lower needs.
        table.insert(it, Member{std::move(key), Span{}, std::move(v)});
    }
}

// Spans and flags are ignored. Numbers compare as written, so 16 and 0x10 differ, as do 1000 and
// 1_000.
bool Value::same_as(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::String:
        case Kind::Integer:
        case Kind::Float:
        case Kind::DateTime:
            return text == o.text;
        case Kind::Boolean:
            return boolean == o.boolean;
        case Kind::Array:
            if (array.size() != o.array.size()) return false;
            for (std::size_t i = 0; i < array.size(); ++i)
                if (!array[i].same_as(o.array[i])) return false;
            return true;
        case Kind::Table:
            if (table.size() != o.table.size()) return false;
            // Members are paired by position, which relies on both tables being in key order.
            for (std::size_t i = 0; i < table.size(); ++i)
                if (table[i].key != o.table[i].key || !table[i].value.same_as(o.table[i].value)) return false;
            return true;
    }
    return false;
}

namespace {
// Digits come out lowest first, 120 as "021", and are then reversed. Zero needs its own case, as
// the loop would leave the text empty.
std::string u128_decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}
}  // namespace

std::string Integer::decimal() const {
    switch (form) {
        case Form::U64:
        case Form::U128:
            return u128_decimal(u);
        case Form::I64:
        case Form::I128:
            // Negating the lowest value directly would overflow. For -5, -(i + 1) is 4 and the
            // unsigned + 1 makes 5; for -2^127 the same steps stay in range.
            if (i < 0) return "-" + u128_decimal(static_cast<unsigned __int128>(-(i + 1)) + 1);
            return u128_decimal(static_cast<unsigned __int128>(i));
    }
    return {};
}

// Reads the magnitude into 128 unsigned bits, then picks the first form that fits, in the order
// I64, U64, I128, U128. Signed forms fill i and unsigned ones u, so form must be checked before
// either is read.
Result<Integer, std::string> decode_integer(std::string_view lit) {
    bool neg = false;
    unsigned base = 10;
    std::size_t i = 0;
    // A prefix is seen only without a sign: -0x10 takes the other branch and fails at the x.
    if (lit.size() > 1 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'o' || lit[1] == 'b')) {
        base = lit[1] == 'x' ? 16 : lit[1] == 'o' ? 8 : 2;
        i = 2;
    } else if (!lit.empty() && (lit[0] == '+' || lit[0] == '-')) {
        neg = lit[0] == '-';
        i = 1;
    }
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    unsigned __int128 mag = 0;
    bool any = false;
    for (; i < lit.size(); ++i) {
        char c = lit[i];
        if (c == '_') continue;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return err(std::string("invalid integer literal"));
        if (d >= base) return err(std::string("invalid integer literal"));
        // Tested before multiplying, since a wrapped result could not be told from a good one.
        // With a limit of 255 and magnitude 25, digit 5 gives (255 - 5) / 10 = 25 and passes,
        // while digit 6 gives 24 and is refused.
        if (mag > (kMax - d) / base) return err(std::string(kIntegerOverflow));
        mag = mag * base + d;
        any = true;
    }
    // Catches literals without a digit, such as "+", "0x" or "_".
    if (!any) return err(std::string("invalid integer literal"));
    constexpr unsigned __int128 kI64Max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    constexpr unsigned __int128 kU64Max = std::numeric_limits<uint64_t>::max();
    constexpr unsigned __int128 kI128Max = kMax >> 1;
    Integer out;
    if (!neg) {
        if (mag <= kI64Max) {
            out.form = Integer::Form::I64;
            out.i = static_cast<__int128>(mag);
        } else if (mag <= kU64Max) {
            out.form = Integer::Form::U64;
            out.u = mag;
        } else if (mag <= kI128Max) {
            out.form = Integer::Form::I128;
            out.i = static_cast<__int128>(mag);
        } else {
            out.form = Integer::Form::U128;
            out.u = mag;
        }
        return out;
    }
    if (mag <= kI64Max + 1) {
        out.form = Integer::Form::I64;
    } else if (mag <= kI128Max + 1) {
        out.form = Integer::Form::I128;
    } else {
        return err(std::string(kIntegerOverflow));
    }
    // 2^127 has no positive signed counterpart, so it is reached as -(2^127 - 1) - 1.
    out.i = mag == kI128Max + 1 ? static_cast<__int128>(-static_cast<__int128>(kI128Max) - 1)
                                : -static_cast<__int128>(mag);
    return out;
}

Result<double, std::string> decode_float(std::string_view lit) {
    std::string clean;
    clean.reserve(lit.size());
    for (char c : lit)
        if (c != '_') clean += c;
    std::string_view body = clean;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // Handled before the conversion, so that an infinite result below means a literal out of
    // range.
    if (body == "inf") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == "nan") return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    // The C locale's decimal point, whatever locale the program set.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    errno = 0;
    char* end = nullptr;
    double v = strtod_l(clean.c_str(), &end, c_locale);
    if (end != clean.c_str() + clean.size()) return err(std::string("invalid float literal"));
    // 1e400 is refused here, while 1e-400 passes and comes back as zero.
    if (std::isinf(v)) return err(std::string(kFloatOverflow));
    return v;
}

// Lines are found by bytes, but the column counts code points from 1. In "a\nbc", offset 3 is the
// c: one line break passed, one code point before it, so column 2.
LineCol line_col(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    LineCol lc;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            line_start = i + 1;
        }
    }
    lc.column = 1 + utf8::count_code_points(text.substr(line_start, offset - line_start));
    return lc;
}

std::string render_error(std::string_view text, Span span, std::string_view message) {
    std::size_t start = std::min<std::size_t>(span.start, text.size());
    LineCol lc = line_col(text, start);
    // The search ends before start, so a span on a line break belongs to the line which that break
    // ends.
    std::size_t nl = text.substr(0, start).rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t end = std::clamp<std::size_t>(span.end, start, line_start + line.size());
    // An empty span, as at the end of the text, still gets one caret.
    std::size_t carets = std::max<std::size_t>(1, utf8::count_code_points(text.substr(start, end - start)));

    std::string num = std::to_string(lc.line);
    std::string out = "TOML parse error at line " + num + ", column " + std::to_string(lc.column) + "\n";
    out += num + " | " + std::string(line) + "\n";
    out += std::string(num.size(), ' ') + " | " + std::string(lc.column - 1, ' ') + std::string(carets, '^') + "\n";
    out += message;
    return out;
}

}  // namespace vorlandmere::toml
