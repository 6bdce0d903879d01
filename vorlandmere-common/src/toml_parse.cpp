// TOML 1.0 parser. The rules on defining tables follow the standard: a
// table header may define a table once (tables made implicitly by a longer
// header may be defined later); dotted keys define the tables they pass
// through, which a later header may not define again; inline tables and
// arrays given as values are closed to any later addition; an array of
// tables is only extended by its own header.
#include <algorithm>
#include <cstring>

#include "vorlandmere/toml.hpp"
#include "vorlandmere/utf8.hpp"

namespace vorlandmere::toml {
namespace {

// Turns a TOML text into a tree of Values in one pass by recursive descent and stops at the first
// error. run checks encoding and size, document loops over the statements, headers move header_ to
// another table and key statements add members below it. probe reads the flags along a path before
// nest creates anything there, and those flags decide whether a later statement may define or
// extend a table. While tables grow, members stay in source order and are found through Indexes;
// sorting by key comes later, as Value::get needs that order.
constexpr uint8_t kExplicit = 1;  // defined by a header, or by dotted keys of an earlier section
constexpr uint8_t kFrozen = 2;    // an inline table or an array written as a value
constexpr uint8_t kAot = 4;       // an array of tables

struct KeyPart {
    std::string name;
    Span span;
};
using Key = std::vector<KeyPart>;

// Spans hold 32-bit offsets. run refuses documents over UINT32_MAX bytes before it parses, so
// these casts lose nothing during parsing.
Span span_of(std::size_t a, std::size_t b) { return Span{static_cast<uint32_t>(a), static_cast<uint32_t>(b)}; }

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Tab counts as a control character here; comments and strings, which may hold one, exempt it
// themselves.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
// A byte copied as it is inside a one-line basic string.
bool plain_basic(unsigned char c) { return c != '"' && c != '\\' && !is_control(c); }

// Up to 12 members are searched one by one; the 13th makes add build an index of 64 slots.
constexpr std::size_t kIndexThreshold = 12;

std::size_t key_hash(std::string_view k) { return std::hash<std::string_view>{}(k); }

// Key indexes of the large tables being built: open addressing over member
// positions (position + 1; 0 is empty). A table refers to its index by id.
struct Indexes {
    std::vector<std::vector<uint32_t>> slots{1};  // id 0 is "none"

    // Linear probing: starts at the key's hash and steps on to the first empty slot. The mask
    // needs a power of two as size, and the loop ends only if a slot is free; add keeps at least
    // half of them free. Equal keys are not looked for.
    static void insert(std::vector<uint32_t>& sl, const std::vector<Member>& members, uint32_t idx) {
        std::size_t mask = sl.size() - 1;
        std::size_t h = key_hash(members[idx].key) & mask;
        while (sl[h]) h = (h + 1) & mask;
        sl[h] = idx + 1;
    }
    // Gives the table an id on its first index, then enters all members anew. The table holds an
    // id and not a pointer, because both the Values and the slot vectors move as their containers
    // grow.
    void rebuild(Value& t, std::size_t capacity) {
        if (!t.index_id) {
            t.index_id = static_cast<uint32_t>(slots.size());
            slots.emplace_back();
        }
        auto& sl = slots[t.index_id];
        sl.assign(capacity, 0);
        for (std::size_t i = 0; i < t.table.size(); ++i) insert(sl, t.table, static_cast<uint32_t>(i));
    }

    // The pointer returned lasts until the next add to the same table, which may move its members.
    Value* find(Value& t, std::string_view key) {
        if (t.index_id) {
            auto& sl = slots[t.index_id];
            std::size_t mask = sl.size() - 1;
            // An empty slot proves the key absent: nothing is ever removed from an index, so a
            // probe chain has no gaps.
            for (std::size_t h = key_hash(key) & mask; sl[h]; h = (h + 1) & mask) {
                Member& m = t.table[sl[h] - 1];
                if (m.key == key) return &m.value;
            }
            return nullptr;
        }
        for (auto& m : t.table)
            if (m.key == key) return &m.value;
        return nullptr;
    }

    // The caller must have looked for the key first, since a duplicate would be stored without
    // notice.
    Value& add(Value& t, std::string key, Span key_span, Value v) {
        t.table.push_back(Member{std::move(key), key_span, std::move(v)});
        std::size_t idx = t.table.size() - 1;
        if (t.index_id) {
            auto& sl = slots[t.index_id];
            // Keeps the index at most half full: the 33rd member gives 66 > 64, so it grows to 128
            // slots. rebuild also enters the new member, so insert must not run as well.
            if (t.table.size() * 2 > sl.size()) {
                rebuild(t, sl.size() * 2);
            } else {
                insert(sl, t.table, static_cast<uint32_t>(idx));
            }
        } else if (t.table.size() > kIndexThreshold) {
            rebuild(t, 64);
        }
        // Taken by position after the push, which may have moved all members.
        return t.table[idx].value;
    }
};

// Puts a table's members in byte order of their keys.
void sort_members(Value& v) {
    // The index stores positions, which sorting changes, so the table must let go of it first.
    v.index_id = 0;
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (std::is_sorted(v.table.begin(), v.table.end(), less)) return;
    if (v.table.size() <= 16) {
        std::sort(v.table.begin(), v.table.end(), less);
        return;
    }
    // Sort positions, then move each member once.
    std::vector<uint32_t> order(v.table.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return v.table[a].key < v.table[b].key; });
    std::vector<Member> sorted;
    sorted.reserve(order.size());
    for (uint32_t i : order) sorted.push_back(std::move(v.table[i]));
    v.table = std::move(sorted);
}

// Sorts the tables that headers and dotted keys built. Inline tables and
// arrays written as values were finished when they closed.
void finish(Value& v) {
    if (v.kind == Kind::Table) {
        sort_members(v);
        for (auto& m : v.table)
            if ((m.value.kind == Kind::Table || m.value.kind == Kind::Array) && !(m.value.flags & kFrozen)) finish(m.value);
    } else if (v.kind == Kind::Array) {
        for (auto& e : v.array) finish(e);
    }
}

// Sets no flags: a table counts as implicit until a header or finalize_pending marks it as
// defined.
Value new_table(Span span) {
    Value t;
    t.kind = Kind::Table;
    t.has_span = true;
    t.span = span;
    return t;
}

// Each reading step starts at pos_ and moves it past what it took. A step that fails returns false
// with error_ set, and callers pass that straight up. An object serves for one run, as the result
// is moved out of it.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Value, ParseError> run() {
        // Checked once up front, so the string readers can copy bytes as they are and fail_here
        // can decode the character at pos_.
        std::size_t valid = utf8::valid_prefix(s_);
        if (valid != s_.size()) return fail_at(valid, "invalid UTF-8 in the document");
        if (s_.size() > UINT32_MAX) return fail_at(0, "document larger than 4 GiB");
        root_ = new_table(span_of(0, s_.size()));
        header_ = &root_;
        if (!document()) return err(std::move(error_));
        // Must wait for the end of the document: until then a later header can still add to open
        // tables, and sorting would spoil the positions their indexes hold.
        finish(root_);
        return std::move(root_);
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    Value root_;
    // Points into the tree below root_. Only headers add members outside the current section,
    // which may move this table, and they set the pointer anew afterwards.
    Value* header_ = nullptr;                // table of the current section
    // Kept as names because pointers to these tables would not survive the growth of the tables
    // around them.
    std::vector<std::vector<std::string>> pending_;  // dotted-key tables, relative to header_
    ParseError error_;
    std::size_t depth_ = 0;
    Indexes idx_;
    std::vector<Key> key_pool_;
    std::size_t key_depth_ = 0;

    bool eof() const { return pos_ >= s_.size(); }
    // Gives NUL past the end, so callers can look ahead without a bounds check; none of them looks
    // for a NUL.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool starts(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }

    // Returns false so that a caller can report and leave in one statement.
    bool fail(Span span, std::string msg) {
        error_ = ParseError{std::move(msg), span};
        return false;
    }
    // The span covers the whole character at pos_, which may take several bytes, and is empty at
    // the end of the text.
    bool fail_here(std::string msg) {
        std::size_t end = pos_ < s_.size() ? pos_ + utf8::decode_at(s_, pos_).len : pos_;
        return fail(span_of(pos_, end), std::move(msg));
    }
    Err<ParseError> fail_at(std::size_t at, std::string msg) {
        return err(ParseError{std::move(msg), span_of(at, std::min(at + 1, s_.size()))});
    }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    // A line break: LF or CR LF. Returns its length (0 when none).
    std::size_t newline_len(std::size_t at) const {
        // A CR without LF is no line break, so comments and strings go on to refuse it as a
        // control character.
        if (at < s_.size() && s_[at] == '\n') return 1;
        if (at + 1 < s_.size() && s_[at] == '\r' && s_[at + 1] == '\n') return 2;
        return 0;
    }
    // Does nothing when no # follows, so callers may call it after any statement. It stops before
    // the line break, which the caller takes.
    bool skip_comment() {
        if (peek() != '#') return true;
        ++pos_;
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            // Must come before the control character test, which would refuse the CR of a CR LF.
            if (c == '\n' || newline_len(pos_) == 2) return true;
            if (is_control(c) && c != '\t') return fail_here("control character in a comment");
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
                // Must run before the header moves header_, since the pending paths start from it.
                finalize_pending();
                bool ok = peek(1) == '[' ? array_table_header() : table_header();
                if (!ok) return false;
                skip_ws();
            } else if (c != '#') {
                return fail_here("expected a key, a table header or a comment");
            }
            if (!skip_comment()) return false;
            if (eof()) return true;
            if (std::size_t n = newline_len(pos_)) {
                pos_ += n;
                continue;
            }
            // Leftovers of a value are refused here too: in a = 012 the number reader takes only
            // the 0, and this reports the 1.
            return fail_here("expected a line break after the statement");
        }
    }

    // ---- keys ----

    bool key_part(KeyPart& out) {
        std::size_t start = pos_;
        char c = peek();
        // Quoted keys use the one-line string readers, so a dot between the quotes is part of the
        // name and splits nothing.
        if (c == '"') {
            if (!basic_string(out.name)) return false;
        } else if (c == '\'') {
            if (!literal_string(out.name)) return false;
        } else if (is_bare_key_char(c)) {
            while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) ++pos_;
            out.name.assign(s_.substr(start, pos_ - start));
        } else {
            return fail_here("expected a key");
        }
        out.span = span_of(start, pos_);
        return true;
    }

    // Appends to out and skips white space after the last part, so the caller finds its = or ]
    // right at pos_.
    bool key(Key& out) {
        for (;;) {
            KeyPart p;
            if (!key_part(p)) return false;
            out.push_back(std::move(p));
            skip_ws();
            if (peek() != '.') return true;
            ++pos_;
            skip_ws();
        }
    }

    // ---- structure rules ----

    // Walks `path` from `base` without creating anything. Reports whether an
    // inline table or value array lies on the way (or is the end) and the
    // flags of the node at the end.
    struct Probe {
        bool exists = false;
        bool frozen = false;
        uint8_t flags = 0;
    };
    Probe probe(Value& base, const Key& path, std::size_t n) {
        Probe p;
        Value* cur = &base;
        for (std::size_t i = 0; i < n; ++i) {
            // An array stands for its last element: after a second [[a]], a path through a means
            // the newest one.
            if (cur->kind == Kind::Array) {
                if (cur->array.empty()) return p;
                cur = &cur->array.back();
            }
            if (cur->kind != Kind::Table) return p;
            Value* next = idx_.find(*cur, path[i].name);
            if (!next) return p;
            // frozen is set by any node on the way, while exists and flags tell only about the
            // last one.
            if (next->flags & kFrozen) p.frozen = true;
            if (i + 1 == n) {
                p.exists = true;
                p.flags = next->flags;
            }
            cur = next;
        }
        return p;
    }

    // Follows `path` from `base`, creating missing tables; arrays of tables
    // lead to their last element. Null (with the error set) when a value
    // that is no table stands in the way.
    Value* nest(Value& base, const Key& path, std::size_t n, bool through_arrays) {
        Value* cur = &base;
        for (std::size_t i = 0; i < n; ++i) {
            Value* next = idx_.find(*cur, path[i].name);
            // Tables made here lack kExplicit, so [a.b] creates a and a later [a] may still define
            // it. add may move the members of cur but not cur itself, so the walk goes on from a
            // valid pointer.
            if (!next) next = &idx_.add(*cur, path[i].name, path[i].span, new_table(path[i].span));
            if (next->kind == Kind::Array && through_arrays && !next->array.empty()) next = &next->array.back();
            if (next->kind != Kind::Table) {
                fail(path[i].span, "key `" + path[i].name + "` does not hold a table");
                return nullptr;
            }
            cur = next;
        }
        return cur;
    }

    static std::string dotted(const Key& k) {
        std::string out;
        for (std::size_t i = 0; i < k.size(); ++i) {
            if (i) out += '.';
            out += k[i].name;
        }
        return out;
    }

    // Marks the tables that dotted keys passed through as defined, once their section is over.
    // Marking them at once would refuse a.c = 2 right after a.b = 1 in the same section.
    void finalize_pending() {
        for (auto& rel : pending_) {
            Value* cur = header_;
            for (auto& name : rel) {
                if (cur->kind == Kind::Array && !cur->array.empty()) cur = &cur->array.back();
                if (cur->kind != Kind::Table) { cur = nullptr; break; }
                cur = idx_.find(*cur, name);
                if (!cur) break;
            }
            if (cur) cur->flags |= kExplicit;
        }
        pending_.clear();
    }

    bool table_header() {
        std::size_t start = pos_;
        ++pos_;
        skip_ws();
        Key k;
        if (!key(k)) return false;
        Span kspan{k.front().span.start, k.back().span.end};
        // Looked up before nest runs, because afterwards the table would exist in either case and
        // a first definition could not be told from a second.
        Probe p = probe(root_, k, k.size());
        if ((p.exists && (p.flags & kExplicit)) || p.frozen)
            return fail(kspan, "table `" + dotted(k) + "` defined twice");
        Value* t = nest(root_, k, k.size(), true);
        if (!t) return false;
        if (peek() != ']') return fail_here("expected `]` at the end of the table header");
        ++pos_;
        t->flags |= kExplicit;
        t->has_span = true;
        t->span = span_of(start, pos_);
        // Later key statements add to this table, and dotted paths are taken from it.
        header_ = t;
        return true;
    }

    bool array_table_header() {
        std::size_t start = pos_;
        pos_ += 2;
        skip_ws();
        Key k;
        if (!key(k)) return false;
        Span kspan{k.front().span.start, k.back().span.end};
        Probe p = probe(root_, k, k.size());
        if (p.frozen) return fail(kspan, "array `" + dotted(k) + "` cannot be extended");
        // Stops one part short: the last part names the array itself, which is handled below.
        Value* parent = nest(root_, k, k.size() - 1, true);
        if (!parent) return false;
        if (!starts("]]")) return fail_here("expected `]]` at the end of the array-of-tables header");
        pos_ += 2;
        const KeyPart& last = k.back();
        Value* arr = idx_.find(*parent, last.name);
        // Refuses, for example, [[a]] after [a.b], where a is already a plain table.
        if (arr && !(arr->kind == Kind::Array && (arr->flags & kAot)))
            return fail(kspan, "key `" + dotted(k) + "` already holds a value that is no array of tables");
        if (!arr) {
            Value a = Value::make_array();
            a.has_span = true;
            a.span = span_of(start, pos_);
            // kExplicit makes a later [a] fail in table_header, so an array of tables cannot be
            // reopened as one table.
            a.flags = kAot | kExplicit;
            arr = &idx_.add(*parent, last.name, last.span, std::move(a));
        }
        arr->array.push_back(new_table(span_of(start, pos_)));
        // Taken after the push, which may have moved the earlier elements.
        header_ = &arr->array.back();
        return true;
    }

    bool key_value_statement() {
        Key& k = key_buffer();
        if (!key_and_equals(k)) return false;
        // Tables the dotted key passes through may not be defined by a
        // header already, and may not be by a later one.
        for (std::size_t i = 1; i < k.size(); ++i) {
            Probe p = probe(*header_, k, i);
            // Only earlier statements outside this section's own dotted keys can have set the
            // flag, as those are marked when the section ends.
            if (p.exists && (p.flags & kExplicit)) {
                Span sp{k.front().span.start, k[i - 1].span.end};
                return fail(sp, "table `" + dotted(Key(k.begin(), k.begin() + i)) + "` is already defined");
            }
            // Each proper prefix is recorded by itself: a.b.c = 1 leaves the paths a and a.b.
            std::vector<std::string> rel;
            for (std::size_t j = 0; j < i; ++j) rel.push_back(k[j].name);
            pending_.push_back(std::move(rel));
        }
        Value* slot = new_slot(*header_, k, true);
        // The key is done with before its value is read, so an inline table inside the value
        // reuses the same buffer and k must not be read from here on. The slot stays in place
        // meanwhile, since value adds only below it.
        --key_depth_;
        return slot && value(*slot);
    }

    // The member the value of key `k` goes into, added empty to its table;
    // null when the key is taken or its table is closed.
    Value* new_slot(Value& base, Key& k, bool through_arrays) {
        // After a = {x = 1}, the key a.y ends here, because the inline table was closed when its
        // value ended.
        if (k.size() > 1 && probe(base, k, k.size() - 1).frozen) {
            fail(span_of(k.front().span.start, k[k.size() - 2].span.end),
                 "table `" + dotted(Key(k.begin(), k.end() - 1)) + "` is closed to new keys");
            return nullptr;
        }
        Value* t = nest(base, k, k.size() - 1, through_arrays);
        if (!t) return nullptr;
        const KeyPart& last = k.back();
        if (idx_.find(*t, last.name)) {
            fail(last.span, "key `" + dotted(k) + "` defined twice");
            return nullptr;
        }
        // Moves the name out of k, so every message that spells the key must be made before this.
        return &idx_.add(*t, std::move(k.back().name), last.span, Value{});
    }

    // Key buffers reused across statements, one per nesting level.
    Key& key_buffer() {
        if (key_depth_ >= key_pool_.size()) key_pool_.emplace_back();
        Key& k = key_pool_[key_depth_++];
        k.clear();
        return k;
    }

    bool key_and_equals(Key& k) {
        if (!key(k)) return false;
        if (peek() != '=') return fail_here("expected `=` after the key");
        ++pos_;
        skip_ws();
        return true;
    }

    // ---- values ----

    bool value(Value& v) {
        std::size_t start = pos_;
        char c = peek();
        bool ok;
        if (eof() || newline_len(pos_)) return fail_here("expected a value");
        if (c == '"') {
            v.kind = Kind::String;
            // Three quotes are looked for first, since they also begin with a complete empty
            // string.
            ok = starts("\"\"\"") ? ml_basic_string(v.text) : basic_string(v.text);
        } else if (c == '\'') {
            v.kind = Kind::String;
            ok = starts("'''") ? ml_literal_string(v.text) : literal_string(v.text);
        } else if (c == 't' && starts("true")) {
            v.kind = Kind::Boolean;
            v.boolean = true;
            pos_ += 4;
            ok = true;
        } else if (c == 'f' && starts("false")) {
            v.kind = Kind::Boolean;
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
        v.has_span = true;
        v.span = span_of(start, pos_);
        // A table or array written as a value is closed to later additions.
        if (v.kind == Kind::Table || v.kind == Kind::Array) v.flags |= kFrozen;
        return true;
    }

    bool enter() {
        // Limits the recursion from value through array and inline_table back to value. Only
        // success lowers the count again, as a failure ends the whole parse.
        if (++depth_ > kMaxDepth) return fail_here("arrays and inline tables nested too deeply");
        return true;
    }

    bool array(Value& v) {
        v.kind = Kind::Array;
        if (!enter()) return false;
        ++pos_;
        if (!skip_array_ws()) return false;
        if (peek() == ']') {
            ++pos_;
            --depth_;
            return true;
        }
        for (;;) {
            // The element is filled where it lies; value changes only that element, so the
            // reference holds until the next one is added.
            v.array.emplace_back();
            if (!value(v.array.back())) return false;
            if (!skip_array_ws()) return false;
            char c = peek();
            if (c == ']') {
                ++pos_;
                break;
            }
            if (c != ',') return fail_here("expected `,` or `]` in the array");
            ++pos_;
            if (!skip_array_ws()) return false;
            // A comma may end the array, as in [1, 2,], but a value must come before it: in [,]
            // value meets the comma and fails.
            if (peek() == ']') {
                ++pos_;
                break;
            }
        }
        --depth_;
        return true;
    }

    bool inline_table(Value& v) {
        v.kind = Kind::Table;
        if (!enter()) return false;
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            --depth_;
            return true;
        }
        for (;;) {
            Key& k = key_buffer();
            if (!key_and_equals(k)) return false;
            Value* slot = new_slot(v, k, false);
            --key_depth_;
            if (!slot || !value(*slot)) return false;
            skip_ws();
            char c = peek();
            if (c == '}') {
                ++pos_;
                sort_members(v);
                break;
            }
            if (c != ',') return fail_here("expected `,` or `}` in the inline table");
            ++pos_;
            // The loop now wants another key, so {a = 1,} fails in key_part. Only spaces and tabs
            // are skipped, so a line break between members is refused as well.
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
            // Reached when spaces follow the backslash but something other than a line break comes
            // after them.
            if (!n) return fail(span_of(at, at + 1), "a backslash in a multi-line string must end its line or start an escape");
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
                // Eight hex digits fill exactly 32 bits, so the value cannot wrap before the range
                // check below.
                uint32_t cp = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    char h = peek();
                    if (!is_hex(h)) return fail(span_of(at, pos_), "invalid unicode escape");
                    // Setting bit 0x20 turns capitals into small letters: F becomes f, and 102 -
                    // 97 + 10 gives 15.
                    cp = cp * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                    ++pos_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail(span_of(at, pos_), "escape is not a Unicode scalar value");
                utf8::append(out, cp);
                return true;
            }
            default:
                return fail(span_of(at, std::min(pos_ + 1, s_.size())), "invalid escape sequence");
        }
    }

    // Starts at the opening quote and appends to out without clearing it, so callers pass an empty
    // string.
    bool basic_string(std::string& out) {
        std::size_t start = pos_;
        ++pos_;
        for (;;) {
            if (eof() || newline_len(pos_)) return fail(span_of(start, pos_), "unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out, false)) return false;
                continue;
            }
            if (is_control(c) && c != '\t') return fail_here("control character in a string");
            // The byte at pos_ is already accepted, so each run takes at least one. A tab ends a
            // run but may start the next: a, tab, b is copied as "a" and then as the tab with b.
            std::size_t run = pos_ + 1;
            while (run < s_.size() && plain_basic(static_cast<unsigned char>(s_[run]))) ++run;
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
        }
    }

    bool literal_string(std::string& out) {
        std::size_t start = pos_;
        ++pos_;
        for (;;) {
            if (eof() || newline_len(pos_)) return fail(span_of(start, pos_), "unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            // A backslash has no meaning here, so the next single quote ends the string whatever
            // stands before it.
            if (c == '\'') {
                ++pos_;
                return true;
            }
            if (is_control(c) && c != '\t') return fail_here("control character in a string");
            std::size_t run = pos_ + 1;
            while (run < s_.size() && s_[run] != '\'' && !is_control(static_cast<unsigned char>(s_[run]))) ++run;
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
        }
    }

    // Closing delimiter of a multi-line string: three quotes, of which up
    // to two more belong to the content.
    bool ml_close(char q, std::string& out) {
        // One or two quotes are not taken here; the caller copies them as content.
        if (!(peek() == q && peek(1) == q && peek(2) == q)) return false;
        pos_ += 3;
        // Five quotes after the letter a close the string and leave two in it, so the content is a
        // with two quotes. A sixth would stay behind and be refused after the value.
        for (int i = 0; i < 2 && peek() == q; ++i) {
            out += q;
            ++pos_;
        }
        return true;
    }

    bool ml_basic_string(std::string& out) {
        std::size_t start = pos_;
        pos_ += 3;
        // A line break right after the opening quotes is not part of the content.
        pos_ += newline_len(pos_);
        for (;;) {
            if (eof()) return fail(span_of(start, pos_), "unterminated multi-line string");
            if (ml_close('"', out)) return true;
            if (std::size_t n = newline_len(pos_)) {
                // CR LF is stored as a single LF, so the value does not depend on the document's
                // line endings.
                out += '\n';
                pos_ += n;
                continue;
            }
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\\') {
                if (!escape(out, true)) return false;
                continue;
            }
            if (is_control(c) && c != '\t') return fail_here("control character in a string");
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    bool ml_literal_string(std::string& out) {
        // Same course as ml_basic_string, but backslashes are copied like other characters.
        std::size_t start = pos_;
        pos_ += 3;
        pos_ += newline_len(pos_);
        for (;;) {
            if (eof()) return fail(span_of(start, pos_), "unterminated multi-line string");
            if (ml_close('\'', out)) return true;
            if (std::size_t n = newline_len(pos_)) {
                out += '\n';
                pos_ += n;
                continue;
            }
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (is_control(c) && c != '\t') return fail_here("control character in a string");
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    // ---- numbers, dates and times ----

    std::size_t digits_at(std::size_t at, std::size_t n) const {
        std::size_t i = 0;
        while (i < n && at + i < s_.size() && is_digit(s_[at + i])) ++i;
        return i;
    }
    // Does no checks: the caller must have confirmed the n digits with digits_at.
    int num_at(std::size_t at, std::size_t n) const {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s_[at + i] - '0');
        return v;
    }

    // HH:MM:SS(.fraction)? at `at`; returns the length or 0.
    std::size_t time_at(std::size_t at) const {
        if (digits_at(at, 2) != 2 || s_.size() < at + 8 || s_[at + 2] != ':' || digits_at(at + 3, 2) != 2 ||
            s_[at + 5] != ':' || digits_at(at + 6, 2) != 2)
            return 0;
        // Second 60 is refused too, so leap seconds cannot be written.
        if (num_at(at, 2) > 23 || num_at(at + 3, 2) > 59 || num_at(at + 6, 2) > 59) return 0;
        std::size_t len = 8;
        if (at + len < s_.size() && s_[at + len] == '.') {
            std::size_t d = 0;
            while (at + len + 1 + d < s_.size() && is_digit(s_[at + len + 1 + d])) ++d;
            // A dot without digits is not counted: 12:30:00. gives 8 and the dot is left for the
            // caller to refuse.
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
            // Month 13 or day 32 does not count as a date shape. 2024-13-01 is then read as the
            // integer 2024, and the rest is refused after the value.
            if (mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
                std::size_t n = 10;
                // A space joins date and time only if a time really follows: in "2024-01-02 #
                // note" the length stays 10 and the comment is read as such.
                if (at + n < s_.size() && (s_[at + n] == 'T' || s_[at + n] == 't' || s_[at + n] == ' ')) {
                    if (std::size_t t = time_at(at + n + 1)) {
                        n += 1 + t;
                        std::size_t o = at + n;
                        if (o < s_.size() && (s_[o] == 'Z' || s_[o] == 'z')) {
                            n += 1;
                        } else if (o < s_.size() && (s_[o] == '+' || s_[o] == '-') && digits_at(o + 1, 2) == 2 &&
                                   o + 6 <= s_.size() && s_[o + 3] == ':' && digits_at(o + 4, 2) == 2 &&
                                   num_at(o + 1, 2) <= 23 && num_at(o + 4, 2) <= 59) {
                            // An offset out of range, such as +24:00, is not counted and so is
                            // refused as a leftover.
                            n += 6;
                        }
                    }
                }
                static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
                bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
                // 1900 divides by 100 but not by 400, so its February has 28 days and 1900-02-29
                // fails; 2000 divides by 400, so 2000-02-29 passes.
                int maxd = mdays[mo - 1] + (mo == 2 && leap ? 1 : 0);
                if (y < 1 || d > maxd) return fail(span_of(at, at + n), "invalid date");
                len = n;
                return true;
            }
        }
        // Not a date, so it may still be a time alone; 0 here sends scalar on to the number
        // reader.
        len = time_at(at);
        return true;
    }

    // Length of a number literal at pos_ (0 when none); `is_float` tells the
    // kind. Mirrors the grammar: prefixed integers have no sign; decimal
    // integer parts have no leading zero; underscores only between digits.
    std::size_t number(bool& is_float) const {
        is_float = false;
        std::size_t at = pos_;
        // 1_000 is taken whole, while 1__0 stops after the 1, as an underscore counts only with a
        // digit right behind it.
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
            // The unary plus turns each lambda into a plain function pointer; the lambdas have
            // different types, which the conditional could not join.
            bool (*f)(char) = p == 'x' ? +hex : p == 'o' ? +oct : p == 'b' ? +bin : nullptr;
            if (f) {
                std::size_t e = run(at + 2, f);
                // Without digits after the prefix, 0x falls through and is read as a plain 0,
                // which leaves the x to be refused.
                if (e > at + 2) return e - at;
            }
        }
        std::size_t i = at;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
        if (i >= s_.size() || !dec(s_[i])) return 0;
        // A leading zero stands alone, so of 012 only the 0 is taken.
        if (s_[i] == '0') {
            ++i;
        } else {
            i = run(i, dec);
        }
        // The dot needs a digit behind it: 1. is the integer 1 with a dot left over.
        if (i + 1 < s_.size() && s_[i] == '.' && dec(s_[i + 1])) {
            i = run(i + 1, dec);
            is_float = true;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            std::size_t e = run(j, dec);
            // The exponent counts only with digits, so 1e5 is a float while 1e gives the integer 1
            // and leaves the e.
            if (e > j) {
                i = e;
                is_float = true;
            }
        }
        return i - at;
    }

    bool scalar(Value& v) {
        std::size_t len = 0;
        // Dates are tried first, because the number reader would take the 2024 of 2024-01-02 as an
        // integer.
        if (!datetime(len)) return false;
        if (len) {
            v.kind = Kind::DateTime;
            v.text.assign(s_.substr(pos_, len));
            pos_ += len;
            return true;
        }
        bool is_float = false;
        len = number(is_float);
        if (len) {
            v.kind = is_float ? Kind::Float : Kind::Integer;
            // Kept as written, underscores and prefix included; range is checked only when
            // decode_integer or decode_float reads it.
            v.text.assign(s_.substr(pos_, len));
            pos_ += len;
            return true;
        }
        // The number reader wants a digit after the sign, so these words reach this loop. A longer
        // word such as infinity matches inf, and its rest is refused after the value.
        for (std::string_view w : {"inf", "nan", "+inf", "-inf", "+nan", "-nan"}) {
            if (starts(w)) {
                v.kind = Kind::Float;
                v.text.assign(w);
                pos_ += w.size();
                return true;
            }
        }
        return fail_here("invalid value");
    }
};

}  // namespace

// The text need only last for this call, as the tree holds its own copies of keys and values.
Result<Value, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace vorlandmere::toml
