// TOML 1.0 parser. The rules on defining tables follow the standard: a
// table header may define a table once (tables made implicitly by a longer
// header may be defined later); dotted keys define the tables they pass
// through, which a later header may not define again; inline tables and
// arrays given as values are closed to any later addition; an array of
// tables is only extended by its own header.
//
// Speed matters (a configuration of a megabyte is read in a few
// milliseconds): strings without escapes, keys and number literals are
// views into the document's copy of the text; tables and arrays live in the
// document's block store; small tables are kept in key order as they grow,
// large ones keep a hash index while they are read and are sorted once, at
// the end. Nothing here recurses over tables, so a header nesting tables
// without bound cannot exhaust the stack, and a dotted key of n parts costs
// O(n).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toml_store.hpp"
#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/toml/toml.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::toml {
namespace {

using detail::Access;
using detail::Container;
using detail::kAot;
using detail::kExplicit;
using detail::kFrozen;

struct KeyPart {
    std::string_view name;
    Span span;
};
using Key = std::vector<KeyPart>;

Span span_of(std::size_t a, std::size_t b) { return Span{static_cast<uint32_t>(a), static_cast<uint32_t>(b)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Byte classes looked up in one table: the scanning loops run over every
// byte of a document.
constexpr uint8_t kBare = 1;     // bare key character
constexpr uint8_t kBasic = 2;    // copied as it is in a one-line basic string
constexpr uint8_t kLiteral = 4;  // copied as it is in a one-line literal string
constexpr uint8_t kBlank = 8;    // space or tab
constexpr auto kClasses = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        bool control = c < 0x20 || c == 0x7F;
        t[c] = static_cast<uint8_t>((bare ? kBare : 0) | (c != '"' && c != '\\' && !control ? kBasic : 0) |
                                    (c != '\'' && (!control || c == '\t') ? kLiteral : 0) | (c == ' ' || c == '\t' ? kBlank : 0));
    }
    return t;
}();
bool has_class(char c, uint8_t cls) { return kClasses[static_cast<unsigned char>(c)] & cls; }
bool is_bare_key_char(char c) { return has_class(c, kBare); }

// End of a run of bytes of one class from p. Keys and strings are read
// sixteen bytes at a time where the processor allows: one step finds the
// end of a typical key, where a byte loop pays a mispredicted exit branch.
template <uint8_t Cls>
const char* run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    if constexpr (Cls == kBare || Cls == kBasic || Cls == kLiteral) {
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i ok;
            if constexpr (Cls == kBare) {
                // Signed compares: bytes of 0x80 and above fall outside.
                __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
                __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                              _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
                __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
                __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
                ok = _mm_or_si128(_mm_or_si128(alpha, digit), mark);
            } else {
                // Stops: the closing quote, control bytes (a tab only ends
                // a basic string's fast run), and a basic string's backslash.
                __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
                __m128i stop;
                if constexpr (Cls == kBasic) {
                    stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                        control);
                } else {
                    stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')),
                                        _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), control));
                }
                ok = _mm_xor_si128(stop, _mm_set1_epi8(-1));
            }
            unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
            if (bad) return p + std::countr_zero(bad);
            p += 16;
        }
    }
#endif
    while (p != end && has_class(*p, Cls)) ++p;
    return p;
}

// Byte order of two keys, eight bytes at a time and without a library call
// (keys are short and often share a long prefix).
static_assert(std::endian::native == std::endian::little);
inline int compare_keys(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Tables with more keys than this get a hash index while they are read.
constexpr uint32_t kIndexThreshold = 12;

uint32_t key_hash(std::string_view k) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (k.size() * 0xff51afd7ed558ccdull);
    std::size_t i = 0;
    for (; i + 8 <= k.size(); i += 8) {
        uint64_t x;
        std::memcpy(&x, k.data() + i, 8);
        h = (h ^ x) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
    }
    uint64_t x = 0;
    std::memcpy(&x, k.data() + i, k.size() - i);
    h = (h ^ x) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// The first 16 bytes of a key as two big-endian numbers (zero-padded):
// sorting on them orders keys as their bytes do, up to ties.
struct SortKey {
    uint64_t hi = 0, lo = 0;
    uint32_t at = 0;
};
SortKey sort_key(std::string_view k, uint32_t at) {
    unsigned char buf[16] = {};
    std::memcpy(buf, k.data(), std::min<std::size_t>(k.size(), 16));
    SortKey s;
    std::memcpy(&s.hi, buf, 8);
    std::memcpy(&s.lo, buf + 8, 8);
    s.hi = __builtin_bswap64(s.hi);
    s.lo = __builtin_bswap64(s.lo);
    s.at = at;
    return s;
}

std::string dotted(const Key& k, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '.';
        out += k[i].name;
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Document, ParseError> run() {
        std::size_t valid = utf8::valid_prefix(s_);
        if (valid != s_.size()) return fail_at(valid, msg::kBadUtf8);
        if (s_.size() > UINT32_MAX) return fail_at(0, msg::kTooLarge);
        Document doc;
        arena_ = &Access::arena(doc);
        arena_->expect(s_.size());
        s_ = arena_->copy(s_);
        Access::set_text(doc, s_);
        Access::set_span(doc.root(), span_of(0, s_.size()));
        root_ = Access::container(doc.root());
        header_ = root_;
        if (starts(kByteOrderMark)) pos_ = kByteOrderMark.size();
        if (!document()) return err(std::move(error_));
        finish();
        return doc;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    detail::Arena* arena_ = nullptr;
    Container* root_ = nullptr;
    Container* header_ = nullptr;          // table of the current section
    std::vector<Container*> pending_;      // tables passed by dotted keys of this section
    std::vector<Container*> unsorted_;     // tables with a hash index, sorted at the end
    std::vector<Value> stack_;             // elements of the arrays being read
    std::string scratch_;                  // a string with escapes, being decoded
    ParseError error_;
    std::size_t depth_ = 0;
    Key key_;                              // parts of the key being read

    bool eof() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool starts(std::string_view w) const {
        if (s_.size() - pos_ < w.size()) return false;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (s_[pos_ + i] != w[i]) return false;
        return true;
    }

    bool fail(Span span, const Message& m, std::string name = {}) {
        error_ = make_error(m, span, std::move(name));
        return false;
    }
    bool fail_here(const Message& m, std::string name = {}) {
        std::size_t end = pos_ < s_.size() ? pos_ + utf8::decode_at(s_, pos_).len : pos_;
        return fail(span_of(pos_, end), m, std::move(name));
    }
    Err<ParseError> fail_at(std::size_t at, const Message& m) {
        return err(make_error(m, span_of(at, std::min(at + 1, s_.size())), {}));
    }

    // ---- tables ----

    Container* new_container(uint8_t flags = 0) { return detail::new_container(*arena_, flags); }
    Value new_table(Span span) {
        Container* c = new_container();
        Value t = Access::container_value(Kind::Table, c);
        Access::set_span(t, span);
        return t;
    }

    // Small tables are kept in key order as they grow (an insertion moves
    // a few members still in cache); a table that outgrows them gets a hash
    // index and new keys at its end, and is sorted once, at the end.
    // Index slots hold the key's hash above its member position + 1.
    struct Slot {
        Member* found = nullptr;
        uint32_t insert_at = 0;  // where a new small-table key goes
        uint32_t hash = 0;       // of the key, in an indexed table
    };
    Slot find(Container* c, std::string_view key) {
        if (c->index) {
            uint32_t hash = key_hash(key);
            uint32_t mask = c->index_size - 1;
            for (uint32_t h = hash & mask; c->index[h]; h = (h + 1) & mask) {
                if (c->index[h] >> 32 != hash) continue;
                Member& m = c->members()[static_cast<uint32_t>(c->index[h]) - 1];
                if (m.key.size() == key.size() && compare_keys(m.key, key) == 0) return {&m, 0, hash};
            }
            return {nullptr, c->size, hash};
        }
        uint32_t i = 0;
        for (; i < c->size; ++i) {
            int cmp = compare_keys(c->members()[i].key, key);
            if (cmp == 0) return {&c->members()[i], i};
            if (cmp > 0) break;
        }
        return {nullptr, i};
    }

    static void index_insert(Container* c, uint64_t entry) {
        uint32_t mask = c->index_size - 1;
        uint32_t h = static_cast<uint32_t>(entry >> 32) & mask;
        while (c->index[h]) h = (h + 1) & mask;
        c->index[h] = entry;
    }
    static uint64_t index_entry(uint32_t hash, uint32_t at) { return uint64_t{hash} << 32 | (at + 1); }
    void reindex(Container* c, uint32_t slots) {
        uint64_t* old = c->index;
        uint32_t old_size = c->index_size;
        c->index = arena_->room<uint64_t>(slots);
        std::fill_n(c->index, slots, uint64_t{0});
        c->index_size = slots;
        if (old) {
            for (uint32_t i = 0; i < old_size; ++i)
                if (old[i]) index_insert(c, old[i]);
        } else {
            for (uint32_t i = 0; i < c->size; ++i) index_insert(c, index_entry(key_hash(c->members()[i].key), i));
        }
    }

    // Adds a member that `find` did not find, its value an empty table for
    // the caller to fill in place; returns its position.
    uint32_t add(Container* c, const Slot& slot, const KeyPart& k) {
        c->elems = detail::grow<Member>(*arena_, c->members(), c->size, c->capacity, std::size_t{c->size} + 1);
        uint32_t at = c->index ? c->size : slot.insert_at;
        Member* ms = c->members();
        // A few members move up, without a library call; objects are
        // constructed where the block store's memory may hold none yet.
        for (uint32_t i = c->size; i > at; --i) new (ms + i) Member(ms[i - 1]);
        new (ms + at) Member{k.name, k.span, Value{}};
        ++c->size;
        if (c->index) {
            index_insert(c, index_entry(slot.hash, at));
            if (c->size * 2 > c->index_size) reindex(c, c->index_size * 2);
        } else if (c->size > kIndexThreshold) {
            reindex(c, 64);
            unsorted_.push_back(c);
        }
        return at;
    }

    // Sorts the tables that outgrew in-order insertion.
    // Sorting compares the keys' leading bytes held beside their positions
    // (the key texts lie all over the document) and moves each member once.
    void finish() {
        std::vector<SortKey> keys;
        std::vector<Member> sorted;
        for (Container* c : unsorted_) {
            c->index = nullptr;
            c->index_size = 0;
            keys.clear();
            for (uint32_t i = 0; i < c->size; ++i) keys.push_back(sort_key(c->members()[i].key, i));
            std::sort(keys.begin(), keys.end(), [c](const SortKey& a, const SortKey& b) {
                if (a.hi != b.hi) return a.hi < b.hi;
                if (a.lo != b.lo) return a.lo < b.lo;
                return compare_keys(c->members()[a.at].key, c->members()[b.at].key) < 0;
            });
            sorted.clear();
            for (const SortKey& k : keys) sorted.push_back(c->members()[k.at]);
            std::copy(sorted.begin(), sorted.end(), c->members());
        }
    }

    enum class Walk { Header, ArrayHeader, Dotted, Inline };

    // Follows the first n parts of `k` from `base`, creating missing tables,
    // and returns the table reached (null with the error set when the key
    // cannot lead there). Arrays of tables lead to their last element,
    // except inside an inline table. `node` receives the value reached.
    Container* walk(Container* base, const Key& k, std::size_t n, Walk mode, Value** node_out = nullptr) {
        Container* cur = base;
        Value* node = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            Slot slot = find(cur, k[i].name);
            Member* m = slot.found;
            if (!m) {
                uint32_t at = add(cur, slot, k[i]);  // may move the members
                node = &cur->members()[at].value;
                *node = new_table(k[i].span);
                if (mode == Walk::Dotted) pending_.push_back(Access::container(*node));
                cur = Access::container(*node);
                continue;
            }
            node = &m->value;
            Container* c = Access::container(*node);
            uint8_t flags = detail::flags_of(*node);
            if (mode == Walk::Dotted) {
                if (flags & kExplicit) {
                    fail(Span{k[0].span.start, k[i].span.end}, msg::kTableDefined, dotted(k, i + 1));
                    return nullptr;
                }
                if (c) pending_.push_back(c);
            }
            bool twice = mode == Walk::Header && i + 1 == n && (flags & kExplicit);
            if ((flags & kFrozen) || twice) {
                Span whole{k[0].span.start, k.back().span.end};
                switch (mode) {
                    case Walk::Header:
                        fail(whole, msg::kTableTwice, dotted(k, k.size()));
                        break;
                    case Walk::ArrayHeader:
                        fail(whole, msg::kArrayClosed, dotted(k, k.size()));
                        break;
                    default:
                        fail(Span{k[0].span.start, k[n - 1].span.end}, msg::kTableClosed, dotted(k, n));
                }
                return nullptr;
            }
            if (mode != Walk::Inline && node->kind() == Kind::Array && c && c->size) {
                node = &c->items()[c->size - 1];
                c = Access::container(*node);
            }
            if (node->kind() != Kind::Table) {
                fail(k[i].span, msg::kKeyNotTable, std::string(k[i].name));
                return nullptr;
            }
            cur = c;
        }
        if (node_out) *node_out = node;
        return cur;
    }

    void finalize_pending() {
        for (Container* c : pending_) c->flags |= kExplicit;
        pending_.clear();
    }

    // ---- white space ----

    // Advances over bytes of a class (the hot loops read a local pointer).
    template <uint8_t Cls>
    std::size_t scan(std::size_t at) const {
        return static_cast<std::size_t>(run_end<Cls>(s_.data() + at, s_.data() + s_.size()) - s_.data());
    }
    void skip_ws() { pos_ = scan<kBlank>(pos_); }
    // A line break: LF or CR LF. Returns its length (0 when none).
    std::size_t newline_len(std::size_t at) const {
        if (at < s_.size() && s_[at] == '\n') return 1;
        if (at + 1 < s_.size() && s_[at] == '\r' && s_[at + 1] == '\n') return 2;
        return 0;
    }
    bool skip_comment() {
        if (peek() != '#') return true;
        ++pos_;
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\n' || newline_len(pos_) == 2) return true;
            if (is_control(c) && c != '\t') return fail_here(msg::kControlInComment);
            ++pos_;
        }
        return true;
    }
    // White space, line breaks and comments inside an array.
    bool skip_array_ws() {
        for (;;) {
            skip_ws();
            if (std::size_t n = newline_len(pos_)) {
                pos_ += n;
                continue;
            }
            if (peek() == '#') {
                if (!skip_comment()) return false;
                continue;
            }
            return true;
        }
    }

    bool document() {
        for (;;) {
            skip_ws();
            if (eof()) return true;
            if (std::size_t n = newline_len(pos_)) {
                pos_ += n;
                continue;
            }
            char c = peek();
            if (is_bare_key_char(c) || c == '"' || c == '\'') {
                if (!key_value_statement()) return false;
                skip_ws();
            } else if (c == '[') {
                finalize_pending();
                bool ok = peek(1) == '[' ? array_table_header() : table_header();
                if (!ok) return false;
                skip_ws();
            } else if (c != '#') {
                return fail_here(msg::kExpectedStatement);
            }
            if (!skip_comment()) return false;
            if (eof()) return true;
            if (std::size_t n = newline_len(pos_)) {
                pos_ += n;
                continue;
            }
            return fail_here(msg::kExpectedLineBreak);
        }
    }

    // ---- keys ----

    bool key_part(KeyPart& out) {
        std::size_t start = pos_;
        char c = peek();
        if (c == '"') {
            if (!basic_string(out.name)) return false;
        } else if (c == '\'') {
            if (!literal_string(out.name)) return false;
        } else if (is_bare_key_char(c)) {
            pos_ = scan<kBare>(pos_);
            out.name = s_.substr(start, pos_ - start);
        } else {
            return fail_here(msg::kExpectedKey);
        }
        out.span = span_of(start, pos_);
        return true;
    }

    bool key(Key& out) {
        for (;;) {
            // Read in place: a copy of a part just written would wait on
            // its stores.
            if (!key_part(out.emplace_back())) return false;
            skip_ws();
            if (peek() != '.') return true;
            ++pos_;
            skip_ws();
        }
    }

    // The key buffer, reused by every statement. A key is done with before
    // its value is read, so an inline table's keys may take the buffer over.
    Key& key_buffer() {
        key_.clear();
        return key_;
    }

    bool key_and_equals(Key& k) {
        if (!key(k)) return false;
        if (peek() != '=') return fail_here(msg::kExpectedEquals);
        ++pos_;
        skip_ws();
        return true;
    }

    // ---- statements ----

    bool table_header() {
        std::size_t start = pos_;
        ++pos_;
        skip_ws();
        Key& k = key_buffer();
        if (!key(k)) return false;
        Value* node = nullptr;
        Container* t = walk(root_, k, k.size(), Walk::Header, &node);
        if (!t) return false;
        if (peek() != ']') return fail_here(msg::kExpectedHeaderEnd);
        ++pos_;
        t->flags |= kExplicit;
        Access::set_span(*node, span_of(start, pos_));
        header_ = t;
        return true;
    }

    bool array_table_header() {
        std::size_t start = pos_;
        pos_ += 2;
        skip_ws();
        Key& k = key_buffer();
        if (!key(k)) return false;
        Span whole{k.front().span.start, k.back().span.end};
        Container* parent = walk(root_, k, k.size() - 1, Walk::ArrayHeader);
        if (!parent) return false;
        const KeyPart& last = k.back();
        Slot slot = find(parent, last.name);
        Member* m = slot.found;
        Container* arr = m ? Access::container(m->value) : nullptr;
        if (m && (detail::flags_of(m->value) & kFrozen))
            return fail(whole, msg::kArrayClosed, dotted(k, k.size()));
        if (!starts("]]")) return fail_here(msg::kExpectedArrayHeaderEnd);
        pos_ += 2;
        if (m && !(m->value.kind() == Kind::Array && (arr->flags & kAot)))
            return fail(whole, msg::kKeyNotArray, dotted(k, k.size()));
        if (!m) {
            arr = new_container(kAot | kExplicit);
            Value a = Access::container_value(Kind::Array, arr);
            Access::set_span(a, span_of(start, pos_));
            uint32_t at = add(parent, slot, last);
            parent->members()[at].value = a;
        }
        Value t = new_table(span_of(start, pos_));
        arr->elems = detail::grow<Value>(*arena_, arr->items(), arr->size, arr->capacity, std::size_t{arr->size} + 1);
        new (arr->items() + arr->size++) Value(t);
        header_ = Access::container(t);
        return true;
    }

    // `key = value` into `base` (a section's table or an inline table).
    bool assignment(Container* base, Walk mode) {
        Key& k = key_buffer();
        if (!key_and_equals(k)) return false;
        Container* t = k.size() == 1 ? base : walk(base, k, k.size() - 1, mode);
        if (!t) return false;
        const KeyPart& last = k.back();
        Slot slot = find(t, last.name);
        if (slot.found) return fail(last.span, msg::kKeyTwice, dotted(k, k.size()));
        uint32_t at = add(t, slot, last);
        // Nothing is added to `t` while its value is read (inline tables and
        // arrays make containers of their own), so the value is read in
        // place.
        return value(t->members()[at].value);
    }

    bool key_value_statement() { return assignment(header_, Walk::Dotted); }

    // ---- values ----

    bool value(Value& v) {
        std::size_t start = pos_;
        char c = peek();
        bool ok;
        if (eof() || newline_len(pos_)) return fail_here(msg::kExpectedValue);
        std::string_view text;
        if (c == '"') {
            ok = peek(1) == '"' && peek(2) == '"' ? ml_string('"', text) : basic_string(text);
            v = Access::scalar(Kind::String, text);
        } else if (c == '\'') {
            ok = peek(1) == '\'' && peek(2) == '\'' ? ml_string('\'', text) : literal_string(text);
            v = Access::scalar(Kind::String, text);
        } else if (c == 't' && starts("true")) {
            v = Access::boolean(true);
            pos_ += 4;
            ok = true;
        } else if (c == 'f' && starts("false")) {
            v = Access::boolean(false);
            pos_ += 5;
            ok = true;
        } else if (c == '[') {
            ok = array(v);
        } else if (c == '{') {
            ok = inline_table(v);
        } else {
            ok = scalar(v);
        }
        if (!ok) return false;
        Access::set_span(v, span_of(start, pos_));
        // A table or array written as a value is closed to later additions.
        if (Container* box = Access::container(v)) box->flags |= kFrozen;
        return true;
    }

    bool enter() {
        if (++depth_ > kMaxDepth) return fail_here(msg::kTooDeep);
        return true;
    }

    bool array(Value& v) {
        if (!enter()) return false;
        ++pos_;
        if (!skip_array_ws()) return false;
        std::size_t base = stack_.size();
        if (peek() == ']') {
            ++pos_;
        } else {
            for (;;) {
                Value e;
                if (!value(e)) return false;
                stack_.push_back(e);
                if (!skip_array_ws()) return false;
                char c = peek();
                if (c == ']') {
                    ++pos_;
                    break;
                }
                if (c != ',') return fail_here(msg::kExpectedArraySeparator);
                ++pos_;
                if (!skip_array_ws()) return false;
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
            }
        }
        Container* c = nullptr;
        std::size_t n = stack_.size() - base;
        if (n) {
            c = new_container();
            c->elems = arena_->room<Value>(n);
            std::uninitialized_copy(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end(), c->items());
            c->size = c->capacity = static_cast<uint32_t>(n);
            stack_.resize(base);
        }
        v = Access::container_value(Kind::Array, c);
        --depth_;
        return true;
    }

    bool inline_table(Value& v) {
        if (!enter()) return false;
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            --depth_;
            v = Access::container_value(Kind::Table, nullptr);
            return true;
        }
        v = new_table(Span{});
        Container* c = Access::container(v);
        for (;;) {
            if (!assignment(c, Walk::Inline)) return false;
            skip_ws();
            char ch = peek();
            if (ch == '}') {
                ++pos_;
                break;
            }
            if (ch != ',') return fail_here(msg::kExpectedTableSeparator, "}");
            ++pos_;
            skip_ws();
        }
        --depth_;
        return true;
    }

    // ---- strings ----

    bool escape(std::string& out, bool multiline) {
        // at the backslash
        std::size_t at = pos_;
        ++pos_;
        char c = peek();
        if (multiline && (c == ' ' || c == '\t' || newline_len(pos_))) {
            // Line-ending backslash: drops white space and line breaks up to
            // the next other character.
            skip_ws();
            std::size_t n = newline_len(pos_);
            if (!n) return fail(span_of(at, at + 1), msg::kLoneBackslash);
            pos_ += n;
            for (;;) {
                skip_ws();
                std::size_t m = newline_len(pos_);
                if (!m) break;
                pos_ += m;
            }
            return true;
        }
        switch (c) {
            case 'b': out += '\b'; ++pos_; return true;
            case 't': out += '\t'; ++pos_; return true;
            case 'n': out += '\n'; ++pos_; return true;
            case 'f': out += '\f'; ++pos_; return true;
            case 'r': out += '\r'; ++pos_; return true;
            case '"': out += '"'; ++pos_; return true;
            case '\\': out += '\\'; ++pos_; return true;
            case 'u':
            case 'U': {
                std::size_t n = c == 'u' ? 4 : 8;
                ++pos_;
                uint32_t cp = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    char h = peek();
                    if (!is_hex(h)) return fail(span_of(at, pos_), msg::kBadUnicodeEscape);
                    cp = cp * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                    ++pos_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail(span_of(at, pos_), msg::kEscapeNotScalar);
                utf8::append(out, cp);
                return true;
            }
            default:
                return fail(span_of(at, std::min(pos_ + 1, s_.size())), msg::kBadEscape);
        }
    }

    // A one-line basic string; a view into the text unless it has escapes.
    bool basic_string(std::string_view& out) {
        std::size_t start = pos_;
        ++pos_;
        std::size_t run = pos_;
        pos_ = scan<kBasic>(pos_);
        if (peek() == '"') {
            out = s_.substr(run, pos_ - run);
            ++pos_;
            return true;
        }
        scratch_.assign(s_.substr(run, pos_ - run));
        for (;;) {
            if (eof() || newline_len(pos_)) return fail(span_of(start, pos_), msg::kUnterminatedString);
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                out = arena_->copy(scratch_);
                return true;
            }
            if (c == '\\') {
                if (!escape(scratch_, false)) return false;
                continue;
            }
            if (is_control(c) && c != '\t') return fail_here(msg::kControlInString);
            run = pos_ + 1;
            run = scan<kBasic>(run);
            scratch_.append(s_.data() + pos_, run - pos_);
            pos_ = run;
        }
    }

    // A one-line literal string: always a view into the text.
    bool literal_string(std::string_view& out) {
        std::size_t start = pos_;
        ++pos_;
        std::size_t run = pos_;
        pos_ = scan<kLiteral>(pos_);
        if (peek() == '\'') {
            out = s_.substr(run, pos_ - run);
            ++pos_;
            return true;
        }
        if (eof() || newline_len(pos_)) return fail(span_of(start, pos_), msg::kUnterminatedString);
        return fail_here(msg::kControlInString);
    }

    // Closing delimiter of a multi-line string: three quotes, of which up
    // to two more belong to the content.
    bool ml_close(char q) {
        if (!(peek() == q && peek(1) == q && peek(2) == q)) return false;
        pos_ += 3;
        for (int i = 0; i < 2 && peek() == q; ++i) {
            scratch_ += q;
            ++pos_;
        }
        return true;
    }

    // A multi-line string, basic (q is '"') or literal; line breaks read as
    // LF, so it is decoded into the block store.
    bool ml_string(char q, std::string_view& out) {
        std::size_t start = pos_;
        pos_ += 3;
        pos_ += newline_len(pos_);
        scratch_.clear();
        for (;;) {
            if (eof()) return fail(span_of(start, pos_), msg::kUnterminatedMultiline);
            if (ml_close(q)) {
                out = arena_->copy(scratch_);
                return true;
            }
            if (std::size_t n = newline_len(pos_)) {
                scratch_ += '\n';
                pos_ += n;
                continue;
            }
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (q == '"' && c == '\\') {
                if (!escape(scratch_, true)) return false;
                continue;
            }
            if (is_control(c) && c != '\t') return fail_here(msg::kControlInString);
            scratch_ += static_cast<char>(c);
            ++pos_;
        }
    }

    // ---- numbers, dates and times ----

    std::size_t digits_at(std::size_t at, std::size_t n) const {
        std::size_t i = 0;
        while (i < n && at + i < s_.size() && is_digit(s_[at + i])) ++i;
        return i;
    }
    // The value of `n` digits that digits_at has already found.
    int num_at(std::size_t at, std::size_t n) const { return parse_decimal<int>(s_.substr(at, n)).value_or(0); }

    // HH:MM:SS(.fraction)? at `at`; returns the length or 0.
    std::size_t time_at(std::size_t at) const {
        if (digits_at(at, 2) != 2 || s_.size() < at + 8 || s_[at + 2] != ':' || digits_at(at + 3, 2) != 2 ||
            s_[at + 5] != ':' || digits_at(at + 6, 2) != 2)
            return 0;
        if (num_at(at, 2) > 23 || num_at(at + 3, 2) > 59 || num_at(at + 6, 2) > 59) return 0;
        std::size_t len = 8;
        if (at + len < s_.size() && s_[at + len] == '.') {
            std::size_t d = 0;
            while (at + len + 1 + d < s_.size() && is_digit(s_[at + len + 1 + d])) ++d;
            if (d) len += 1 + d;
        }
        return len;
    }

    // Returns the length of a date-time literal at pos_, 0 when there is
    // none, or fails for a literal of the right shape that names no date.
    bool datetime(std::size_t& len) {
        len = 0;
        std::size_t at = pos_;
        if (digits_at(at, 4) == 4 && at + 10 <= s_.size() && s_[at + 4] == '-' && digits_at(at + 5, 2) == 2 &&
            s_[at + 7] == '-' && digits_at(at + 8, 2) == 2) {
            int y = num_at(at, 4), mo = num_at(at + 5, 2), d = num_at(at + 8, 2);
            if (mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
                std::size_t n = 10;
                if (at + n < s_.size() && (s_[at + n] == 'T' || s_[at + n] == 't' || s_[at + n] == ' ')) {
                    if (std::size_t t = time_at(at + n + 1)) {
                        n += 1 + t;
                        std::size_t o = at + n;
                        if (o < s_.size() && (s_[o] == 'Z' || s_[o] == 'z')) {
                            n += 1;
                        } else if (o < s_.size() && (s_[o] == '+' || s_[o] == '-') && digits_at(o + 1, 2) == 2 &&
                                   o + 6 <= s_.size() && s_[o + 3] == ':' && digits_at(o + 4, 2) == 2 &&
                                   num_at(o + 1, 2) <= 23 && num_at(o + 4, 2) <= 59) {
                            n += 6;
                        }
                    }
                }
                static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
                bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
                int maxd = mdays[mo - 1] + (mo == 2 && leap ? 1 : 0);
                if (y < 1 || d > maxd) return fail(span_of(at, at + n), msg::kBadDate);
                len = n;
                return true;
            }
        }
        len = time_at(at);
        return true;
    }

    // Length of a number literal at pos_ (0 when none); `is_float` tells the
    // kind. Mirrors the grammar: prefixed integers have no sign; decimal
    // integer parts have no leading zero; underscores only between digits.
    std::size_t number(bool& is_float) const {
        is_float = false;
        std::size_t at = pos_;
        auto run = [&](std::size_t i, bool (*ok)(char)) -> std::size_t {
            // digit (_? digit)*; returns end or i when no digit at i
            if (i >= s_.size() || !ok(s_[i])) return i;
            ++i;
            for (;;) {
                if (i < s_.size() && ok(s_[i])) {
                    ++i;
                } else if (i + 1 < s_.size() && s_[i] == '_' && ok(s_[i + 1])) {
                    i += 2;
                } else {
                    return i;
                }
            }
        };
        auto dec = [](char c) { return c >= '0' && c <= '9'; };
        auto hex = [](char c) { return is_hex(c); };
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        auto bin = [](char c) { return c == '0' || c == '1'; };
        if (at + 1 < s_.size() && s_[at] == '0') {
            char p = s_[at + 1];
            bool (*f)(char) = p == 'x' ? +hex : p == 'o' ? +oct : p == 'b' ? +bin : nullptr;
            if (f) {
                std::size_t e = run(at + 2, f);
                if (e > at + 2) return e - at;
            }
        }
        std::size_t i = at;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
        if (i >= s_.size() || !dec(s_[i])) return 0;
        if (s_[i] == '0') {
            ++i;
        } else {
            i = run(i, dec);
        }
        if (i + 1 < s_.size() && s_[i] == '.' && dec(s_[i + 1])) {
            i = run(i + 1, dec);
            is_float = true;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            std::size_t e = run(j, dec);
            if (e > j) {
                i = e;
                is_float = true;
            }
        }
        return i - at;
    }

    bool scalar(Value& v) {
        std::size_t len = 0;
        if (!datetime(len)) return false;
        Kind kind = Kind::DateTime;
        if (!len) {
            bool is_float = false;
            len = number(is_float);
            kind = is_float ? Kind::Float : Kind::Integer;
        }
        if (!len) {
            for (std::string_view w : {"inf", "nan", "+inf", "-inf", "+nan", "-nan"}) {
                if (starts(w)) {
                    kind = Kind::Float;
                    len = w.size();
                    break;
                }
            }
        }
        if (!len) return fail_here(msg::kBadValue);
        v = Access::scalar(kind, s_.substr(pos_, len));
        pos_ += len;
        return true;
    }
};

}  // namespace

Result<Document, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace vorlandmere::toml
