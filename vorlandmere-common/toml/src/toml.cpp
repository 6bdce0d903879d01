// Document model helpers, number decoding and the rendering of errors.
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "toml_store.hpp"
#include "vorlandmere/toml/toml.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::toml {

using detail::Access;
using detail::Arena;
using detail::Container;

// Holds the state behind a Document: a block store, the text it was read from, and the root value.
// Values are small handles whose text and containers lie in the arena, so they stay usable only
// while their Document lives. Editing copies foreign values into this arena first, and lookups
// rely on table members being sorted by key.
struct Document::Impl {
    Arena arena;
    std::string_view text;
    Value root;
};

Arena& detail::Access::arena(Document& d) { return d.impl_->arena; }
// Stores only the view. The parser passes the copy it has made in the arena, so the text lives as
// long as the values cut from it.
void detail::Access::set_text(Document& d, std::string_view text) { d.impl_->text = text; }

// The root gets a real container at once, because the parser takes its pointer and adds members
// through it without a null check.
Document::Document() : impl_(std::make_unique<Impl>()) {
    impl_->root = Access::container_value(Kind::Table, detail::new_container(impl_->arena));
}
// Defaulted here and not in the class, since unique_ptr can destroy Impl only where that type is
// complete.
Document::~Document() = default;
// Moving hands over the Impl pointer, so the arena and root keep their addresses and existing
// references to values stay valid. The moved-from document has no Impl and may only be destroyed
// or assigned to.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

const Value& Document::root() const { return impl_->root; }
Value& Document::root() { return impl_->root; }
std::string_view Document::text() const { return impl_->text; }

Value Document::string(std::string_view s) { return Access::scalar(Kind::String, impl_->arena.copy(s)); }
// Integers are kept as decimal text, the same form a parsed literal has, so text() and same_as()
// treat both alike.
Value Document::integer(int64_t v) { return Access::scalar(Kind::Integer, impl_->arena.copy(std::to_string(v))); }
Value Document::unsigned_integer(uint64_t v) {
    return Access::scalar(Kind::Integer, impl_->arena.copy(std::to_string(v)));
}
Value Document::boolean(bool b) { return Access::boolean(b); }

namespace {

// A copy of one value in `arena`, without its byte range: text copied, a
// container new with the same elements (which still refer to their own
// document).
Value copy_node(Arena& arena, const Value& v) {
    switch (v.kind()) {
        case Kind::Boolean:
            return Access::boolean(v.boolean());
        case Kind::Array:
        case Kind::Table: {
            const Container* src = Access::container(v);
            // An empty array or table may have no container at all; the parser makes such values
            // for [] and {}.
            if (!src) return Access::container_value(v.kind(), nullptr);
            Container* c = detail::new_container(arena);
            std::size_t bytes = v.kind() == Kind::Array ? sizeof(Value) : sizeof(Member);
            // Asks for at least one byte even when the source is empty. Member's alignment is used
            // for both element kinds.
            c->elems = arena.allocate(std::max<std::size_t>(1, src->size * bytes), alignof(Member));
            // This copy is shallow: nested values and member keys still point into the source's
            // memory until adopt() replaces them.
            if (src->size) std::memcpy(c->elems, src->elems, src->size * bytes);
            c->size = c->capacity = src->size;
            return Access::container_value(v.kind(), c);
        }
        default:
            return Access::scalar(v.kind(), arena.copy(v.text()));
    }
}

// A value of another document, copied into `arena` with everything it
// holds; a value of this document as it is. Iterative: tables may nest
// without bound.
Value adopt(Arena& arena, const Value& v) {
    // Only the outermost value is tested. Once it proves foreign, everything below is copied too,
    // even an element that already lies in this arena.
    const void* data = Access::data(v);
    if (!data || arena.owns(data)) return v;
    Value out = copy_node(arena, v);
    // Containers already copied whose elements still need copying, each with a flag that is true
    // for a table.
    std::vector<std::pair<Container*, bool>> todo;
    if (Container* c = Access::container(out)) todo.emplace_back(c, out.kind() == Kind::Table);
    while (!todo.empty()) {
        auto [c, table] = todo.back();
        todo.pop_back();
        for (uint32_t i = 0; i < c->size; ++i) {
            Value* e = table ? &c->members()[i].value : &c->items()[i];
            if (table) {
                c->members()[i].key = arena.copy(c->members()[i].key);
                // The key's byte range referred to the other document's text, so it means nothing
                // here.
                c->members()[i].key_span = Span{};
            }
            *e = copy_node(arena, *e);
            if (Container* inner = Access::container(*e)) todo.emplace_back(inner, e->kind() == Kind::Table);
        }
    }
    return out;
}

}  // namespace

// A container to edit must be this document's: elements added from this
// document's store to another's container would outlive their memory.
bool Document::mine(const Value& v) const {
    const void* data = Access::data(v);
    // A value with null data points into no store, so it counts as this document's own.
    return !data || impl_->arena.owns(data);
}

Value Document::array(std::span<const Value> items) {
    Container* c = detail::new_container(impl_->arena);
    // Room for all items is reserved up front, so the loop can construct them in place without
    // growing again.
    c->elems = detail::grow<Value>(impl_->arena, nullptr, 0, c->capacity, items.size());
    for (const Value& v : items) new (c->items() + c->size++) Value(adopt(impl_->arena, v));
    return Access::container_value(Kind::Array, c);
}

Value Document::table() {
    return Access::container_value(Kind::Table, detail::new_container(impl_->arena));
}

// Returns false and changes nothing if the value is not an array or belongs to another document. A
// foreign v is accepted, because it is copied in.
bool Document::push(Value& array, Value v) {
    if (array.kind() != Kind::Array || !mine(array)) return false;
    // An empty array may hold no container, yet c is used unchecked below, so this call has to
    // supply one.
    Container* c = Access::container_for(impl_->arena, array);
    // Growing may move the elements, so do not rely on pointers to items taken before a push.
    c->elems = detail::grow<Value>(impl_->arena, c->items(), c->size, c->capacity, std::size_t{c->size} + 1);
    new (c->items() + c->size++) Value(adopt(impl_->arena, v));
    return true;
}

namespace {
template <class M>
M* lower(M* first, M* last, std::string_view key) {
    // Binary search for the first member whose key is not less than the one given. It needs
    // members in byte order of their keys, which the parser and set() both maintain.
    return std::lower_bound(first, last, key, [](const Member& m, std::string_view k) { return m.key < k; });
}
}  // namespace

bool Document::set(Value& table, std::string_view key, Value v) {
    if (table.kind() != Kind::Table || !mine(table)) return false;
    v = adopt(impl_->arena, v);
    Container* c = Access::container_for(impl_->arena, table);
    Member* it = lower(c->members(), c->members() + c->size, key);
    if (it != c->members() + c->size && it->key == key) {
        // Replacing a value keeps the member's key and key range and moves nothing.
        it->value = v;
        return true;
    }
    // The position is kept as an index because the next line may move the members and leave `it`
    // pointing at the old block.
    std::size_t at = static_cast<std::size_t>(it - c->members());
    c->elems = detail::grow<Member>(impl_->arena, c->members(), c->size, c->capacity, std::size_t{c->size} + 1);
    // Opens a gap to keep key order. With three members and at = 1, members 1 and 2 move to 2 and
    // 3. The ranges overlap, hence memmove.
    std::memmove(static_cast<void*>(c->members() + at + 1), c->members() + at, (c->size - at) * sizeof(Member));
    new (c->members() + at) Member{impl_->arena.copy(key), Span{}, v};
    ++c->size;
    return true;
}

std::string_view Value::text() const {
    switch (kind_) {
        case Kind::String:
        case Kind::Integer:
        case Kind::Float:
        case Kind::DateTime:
            return size_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
        default:
            return {};
    }
}

std::span<const Value> Value::items() const {
    const Container* c = kind_ == Kind::Array ? Access::container(*this) : nullptr;
    return c && c->size ? std::span<const Value>(c->items(), c->size) : std::span<const Value>();
}

std::span<const Member> Value::members() const {
    const Container* c = kind_ == Kind::Table ? Access::container(*this) : nullptr;
    return c && c->size ? std::span<const Member>(c->members(), c->size) : std::span<const Member>();
}

const Member* Value::member(std::string_view key) const {
    std::span<const Member> ms = members();
    const Member* it = lower(ms.data(), ms.data() + ms.size(), key);
    // lower() returns the insertion point when the key is absent, so the key found there must
    // still be compared.
    return it != ms.data() + ms.size() && it->key == key ? it : nullptr;
}
const Value* Value::get(std::string_view key) const {
    const Member* m = member(key);
    return m ? &m->value : nullptr;
}
Value* Value::get(std::string_view key) {
    // The cast to const selects the other overload; without it this function would call itself
    // without end.
    return const_cast<Value*>(static_cast<const Value*>(this)->get(key));
}

// Iterative: a document may nest tables through headers without bound.
bool Value::same_as(const Value& o) const {
    std::vector<std::pair<const Value*, const Value*>> todo{{this, &o}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        if (a->kind() != b->kind()) return false;
        switch (a->kind()) {
            case Kind::Boolean:
                if (a->boolean() != b->boolean()) return false;
                break;
            case Kind::Array: {
                auto x = a->items(), y = b->items();
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
                break;
            }
            case Kind::Table: {
                auto x = a->members(), y = b->members();
                if (x.size() != y.size()) return false;
                // Members can be paired by position because both tables are sorted by key,
                // whatever order they were written in.
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (x[i].key != y[i].key) return false;
                    todo.emplace_back(&x[i].value, &y[i].value);
                }
                break;
            }
            default:
                if (a->text() != b->text()) return false;
        }
    }
    return true;
}

namespace {
std::string u128_decimal(unsigned __int128 v) {
    // The loop below would give an empty string for zero.
    if (v == 0) return "0";
    std::string out;
    while (v) {
        // Digits come out lowest first: 120 gives "021", which the reversal turns into "120".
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
            // Negating the lowest 128-bit value would overflow, so one is added before negating
            // and again after, unsigned. For -5 this is -(-4) = 4, then 5.
            if (i < 0) return "-" + u128_decimal(static_cast<unsigned __int128>(-(i + 1)) + 1);
            return u128_decimal(static_cast<unsigned __int128>(i));
    }
    return {};
}

Result<Integer, std::string> decode_integer(std::string_view lit) {
    bool neg = false;
    unsigned base = 10;
    std::size_t i = 0;
    // A prefix is recognised only at the very start, so "-0x1F" takes the sign branch and then
    // fails on the x.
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
        // Underscores are skipped wherever they stand; the parser's number() has already checked
        // their placement in parsed literals.
        if (c == '_') continue;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return err(std::string("invalid integer literal"));
        if (d >= base) return err(std::string("invalid integer literal"));
        // Tests for overflow before it happens. If kMax were 255, base 10 and digit 6 would give a
        // limit of (255 - 6) / 10 = 24, so 25 is refused (256), while digit 5 gives 25 and 255
        // passes.
        if (mag > (kMax - d) / base) return err(std::string(kIntegerOverflow));
        mag = mag * base + d;
        any = true;
    }
    // Catches literals without a digit, such as "", "-", "0x" or "_".
    if (!any) return err(std::string("invalid integer literal"));
    constexpr unsigned __int128 kI64Max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    constexpr unsigned __int128 kU64Max = std::numeric_limits<uint64_t>::max();
    constexpr unsigned __int128 kI128Max = kMax >> 1;
    Integer out;
    if (!neg) {
        // Picks the first form that fits, in the order I64, U64, I128, U128. So
        // 9223372036854775807 is I64, one more is U64, and 18446744073709551616 is I128. Signed
        // forms fill i, unsigned ones u, and decimal() reads the same field.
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
    // The negative side reaches one further than the positive, so -9223372036854775808 is still
    // I64.
    if (mag <= kI64Max + 1) {
        out.form = Integer::Form::I64;
    } else if (mag <= kI128Max + 1) {
        out.form = Integer::Form::I128;
    } else {
        return err(std::string(kIntegerOverflow));
    }
    // The lowest 128-bit value has no positive counterpart to negate, so it is built as -max - 1.
    out.i = mag == kI128Max + 1 ? static_cast<__int128>(-static_cast<__int128>(kI128Max) - 1)
                                : -static_cast<__int128>(mag);
    return out;
}

Result<double, std::string> decode_float(std::string_view lit) {
    // strtod_l knows no underscores and needs a terminated string, so the literal is copied
    // without them.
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
    // Written infinities are answered here, so an infinite result further down can only mean that
    // a finite literal was too large, as with 1e999.
    if (body == "inf") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == "nan") return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    // The C locale's decimal point, whatever locale the program set.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    errno = 0;
    char* end = nullptr;
    double v = strtod_l(clean.c_str(), &end, c_locale);
    // The whole literal must be consumed: "1.5x" stops at the x and is refused.
    if (end != clean.c_str() + clean.size()) return err(std::string("invalid float literal"));
    if (std::isinf(v)) return err(std::string(kFloatOverflow));
    return v;
}

namespace {
// Where line 1 starts: after a leading byte-order mark, which no editor
// shows as a character.
std::size_t first_line_start(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}
}  // namespace

LineCol line_col(std::string_view text, std::size_t offset) {
    std::size_t line_start = first_line_start(text);
    // An offset inside the byte-order mark moves to just after it, and one past the end moves to
    // the end.
    offset = std::clamp(offset, line_start, text.size());
    LineCol lc;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            line_start = i + 1;
        }
    }
    // Columns count code points from 1, not bytes. In "a\né=1" the '=' is at byte 4 and its line
    // starts at byte 2; the two bytes between are one character, giving column 2.
    lc.column = 1 + utf8::count_code_points(text.substr(line_start, offset - line_start));
    return lc;
}

ErrorExcerpt error_excerpt(std::string_view text, Span span) {
    std::size_t start = std::clamp<std::size_t>(span.start, first_line_start(text), text.size());
    LineCol lc = line_col(text, start);
    // Searches only before start, so an error located on a line break is shown with the line that
    // break ends.
    std::size_t nl = text.substr(0, start).rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? first_line_start(text) : nl + 1;
    std::size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A span running over several lines is marked only up to the end of its first line.
    std::size_t end = std::clamp<std::size_t>(span.end, start, line_start + line.size());
    // An empty span, such as one at the end of the input, still gets one caret.
    std::size_t carets = std::max<std::size_t>(1, utf8::count_code_points(text.substr(start, end - start)));

    std::string num = std::to_string(lc.line);
    std::string out = num + " | " + std::string(line) + "\n";
    out += std::string(num.size(), ' ') + " | " + std::string(lc.column - 1, ' ') + std::string(carets, '^') + "\n";
    return ErrorExcerpt{lc.line, lc.column, std::move(out)};
}

std::string render_error(std::string_view text, Span span, std::string_view message) {
    ErrorExcerpt ex = error_excerpt(text, span);
    // The excerpt already ends with a line break, so the message starts on a line of its own.
    return "TOML parse error at line " + std::to_string(ex.line) + ", column " + std::to_string(ex.column) + "\n" + ex.lines +
           std::string(message);
}

ParseError make_error(const Message& m, Span span, std::string name) {
    ParseError e;
    e.message = std::string(m.english);
    e.span = span;
    e.id = std::string(m.id);
    if (auto at = e.message.find("{name}"); at != std::string::npos) {
        // Replaces the first placeholder only; 6 is the length of "{name}". The name must go into
        // the message before the next line moves it away. A message without the placeholder leaves
        // args empty.
        e.message.replace(at, 6, name);
        e.args.emplace_back("name", std::move(name));
    }
    return e;
}

}  // namespace vorlandmere::toml
