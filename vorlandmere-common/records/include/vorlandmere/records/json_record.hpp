// Records described by a table of their members. One table serves both the
// reader and the writer of a record: each line names a key, the field it
// fills and whether it must be there; how a value of the field's type is
// read and written is that type's `Codec`. A record whose members depend on
// a tag ({"action":"quarantined","id":"..."}) is a `Tagged` table of
// alternatives.
//
// Tables are built once, as constants beside the functions that use them;
// a table that contradicts itself stops the program when it is built.
//
// A reader in reply mode (json_read.hpp) reads the same tables leniently:
// every record as an object or an array, a member left out of a reply
// settled by `IfAbsent`, errors without a path. Strict reading ignores
// `IfAbsent` and reply reading ignores `Presence`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::records::json {

using Value = nlohmann::ordered_json;

// How a value of type T is read and written. A specialisation gives
//   static Result<T, Error> read(Reader& r);
//   static Value write(const T& v);  // or Result<Value, Error> where writing can fail
// The enclosing reader puts the member's key or the element's index on an
// error's path.
template <class T>
struct Codec;

namespace detail {
template <class R>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<Result<T, E>> = true;
}  // namespace detail

// Whether writing a T can fail (its codec's write gives a Result).
template <class T>
inline constexpr bool writes_result = detail::is_result<decltype(Codec<T>::write(std::declval<const T&>()))>;
// What a container of T writes: a Result when an element's writing can fail.
template <class T>
using WriteOf = std::conditional_t<writes_result<T>, Result<Value, Error>, Value>;

template <>
struct Codec<std::string> {
    static Result<std::string, Error> read(Reader& r) { return read_string(r); }
    static Value write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
    static Result<bool, Error> read(Reader& r) { return read_bool(r); }
    static Value write(bool v) { return v; }
};

// Integers over the whole range of their type.
template <class T>
struct UnsignedCodec {
    static Result<T, Error> read(Reader& r) {
        VL_TRY(uint64_t v, read_unsigned(r, std::numeric_limits<T>::max()));
        return static_cast<T>(v);
    }
    static Value write(T v) { return v; }
};
template <class T>
struct SignedCodec {
    static Result<T, Error> read(Reader& r) {
        VL_TRY(int64_t v, read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        return static_cast<T>(v);
    }
    static Value write(T v) { return v; }
};
template <> struct Codec<uint64_t> : UnsignedCodec<uint64_t> {};
template <> struct Codec<uint32_t> : UnsignedCodec<uint32_t> {};
template <> struct Codec<int64_t> : SignedCodec<int64_t> {};
template <> struct Codec<int32_t> : SignedCodec<int32_t> {};

// Null for none.
template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>, Error> read(Reader& r) {
        if (r.peek().kind == TokenKind::Null) {
            r.take();
            return std::optional<T>{};
        }
        VL_TRY(T v, Codec<T>::read(r));
        return std::optional<T>(std::move(v));
    }
    static WriteOf<T> write(const std::optional<T>& v) {
        if (!v) return Value(nullptr);
        return Codec<T>::write(*v);
    }
};
// A string's error names null as the other choice.
template <>
struct Codec<std::optional<std::string>> {
    static Result<std::optional<std::string>, Error> read(Reader& r) { return read_optional_string(r); }
    static Value write(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
};

// An array; an element's errors carry its index.
template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>, Error> read(Reader& r) {
        std::vector<T> out;
        VL_TRY_VOID(read_array(r, [&](std::size_t) -> Result<void, Error> {
            VL_TRY(T v, Codec<T>::read(r));
            out.push_back(std::move(v));
            return ok();
        }));
        return out;
    }
    // One element that cannot be written fails the whole array.
    static WriteOf<T> write(const std::vector<T>& v) {
        Value j = Value::array();
        for (const auto& e : v) {
            if constexpr (writes_result<T>) {
                VL_TRY(Value x, Codec<T>::write(e));
                j.push_back(std::move(x));
            } else {
                j.push_back(Codec<T>::write(e));
            }
        }
        return j;
    }
};

// RFC 3339 text, the offset kept. Writing fails for a year outside 0 to
// 9999 and an offset that cannot be written.
template <>
struct Codec<DateTime> {
    static Result<DateTime, Error> read(Reader& r);
    static Result<Value, Error> write(const DateTime& t);
};

// An enumeration written by name; `Names` holds the names in declared order.
template <class E, const auto& Names>
struct EnumCodec {
    static Result<E, Error> read(Reader& r) {
        VL_TRY(std::size_t i, read_enum(r, Names));
        return static_cast<E>(i);
    }
    static Value write(E e) { return Names[static_cast<std::size_t>(e)]; }
};

// When a member must be there, and when it is written.
enum class Presence : uint8_t {
    Required,  // reading fails without it; always written
    Optional,  // may be missing, keeping the field's default; always written
    WhenSet,   // may be missing; written only when it is not the default
};

// What a reply that leaves a member out gives. Replies are read by their
// own rule: in an array a defaulted member may be cut off, an optional one
// (none when its key is absent) may not.
enum class IfAbsent : uint8_t {
    Refused,  // the reply is refused: missing field
    None,     // an optional field: none when the key is absent; in an array its element is needed
    Default,  // the field's default (false, 0, empty), in an object or past the end of an array
};

template <class Rec>
struct Member {
    std::string_view name;
    Presence presence;
    IfAbsent in_reply;
    Result<void, Error> (*read)(Reader& r, Rec& into);
    // Adds the member to `object`, unless its presence leaves it out.
    Result<void, Error> (*write)(const Rec& from, std::string_view name, Presence presence, Value& object);
};

namespace detail {
template <class Rec, class T>
Rec record_of(T Rec::*);
template <class Rec, class T>
T field_of(T Rec::*);
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// One line of a table: the key `name` holds the field `Field` (a pointer to
// a data member), read and written by `C`. In replies an optional field is
// none when absent and a member files may leave out takes its default;
// `in_reply` says otherwise where replies are laxer than files.
template <auto Field, class C = Codec<decltype(detail::field_of(Field))>>
Member<decltype(detail::record_of(Field))> member(std::string_view name, Presence presence = Presence::Required,
                                                  std::optional<IfAbsent> in_reply = std::nullopt) {
    using Rec = decltype(detail::record_of(Field));
    using T = decltype(detail::field_of(Field));
    if (!in_reply)
        in_reply = detail::is_optional<T>             ? IfAbsent::None
                   : presence == Presence::Required ? IfAbsent::Refused
                                                    : IfAbsent::Default;
    return {name, presence, *in_reply,
            [](Reader& r, Rec& into) -> Result<void, Error> {
                VL_TRY(into.*Field, C::read(r));
                return ok();
            },
            [](const Rec& from, std::string_view name, Presence presence, Value& object) -> Result<void, Error> {
                const T& v = from.*Field;
                if (presence == Presence::WhenSet && v == T{}) return ok();
                auto written = C::write(v);
                if constexpr (detail::is_result<decltype(written)>) {
                    if (written.is_err()) return err(at_key(name, std::move(written).error()));
                    object[std::string(name)] = std::move(written).value();
                } else {
                    object[std::string(name)] = std::move(written);
                }
                return ok();
            }};
}

// Keys of an object that a table left to another, each with the position of
// its value.
using OtherMembers = std::vector<std::pair<std::string_view, std::size_t>>;

enum class Form : uint8_t {
    Object,         // an object of the members by name only
    ObjectOrArray,  // or an array of the members in table order
};

// Errors and checks shared by every table.
Error duplicate_key(std::string_view name);
Error missing_key(std::string_view name);
Error too_many_values(std::size_t all, std::size_t required);
Error too_few_values(std::size_t all, std::size_t required, std::size_t found);
// Stops the program: a table that contradicts itself is a fault of the code.
[[noreturn]] void table_fault(std::string_view what, std::string_view why);
// Faults when a name appears twice.
void check_names(std::string_view what, std::span<const std::string_view> names);
// The position of the value of the one `key` among `members`.
Result<std::size_t, Error> find_once(const OtherMembers& members, std::string_view key);
// A tag by name or by number, its errors under the member `key`.
Result<std::size_t, Error> read_tag(Reader& r, std::string_view key, std::span<const std::string_view> tags);

// A record: an object of its members (any order, each at most once, keys
// not in the table skipped or handed on), or with `Form::ObjectOrArray`
// also an array of them in table order, the required ones first.
template <class Rec>
class Record {
public:
    // `what` names the record in a table fault ("detection"); `type` names it
    // in reply errors ("Status").
    Record(std::string_view what, Form form, std::initializer_list<Member<Rec>> members, std::string_view type = {})
        : type_(type.empty() ? what : type), form_(form), members_(members) {
        std::vector<std::string_view> names;
        for (const auto& m : members_) {
            names.push_back(m.name);
            if (names.size() > 64) table_fault(what, "more than 64 members");
            if (m.presence == Presence::Required) {
                if (form_ == Form::ObjectOrArray && required_ < names.size() - 1)
                    table_fault(what, "the array form needs the required members first");
                ++required_;
            }
        }
        check_names(what, names);
    }

    Result<Rec, Error> read(Reader& r) const {
        Rec rec;
        VL_TRY_VOID(read_into(r, rec));
        return rec;
    }

    // Keys that are no member go to `others` when given, else are skipped.
    // A reader in reply mode takes either form whatever the table's, and
    // settles left-out members by `IfAbsent`; its value has no repeated key.
    Result<void, Error> read_into(Reader& r, Rec& into, OtherMembers* others = nullptr) const {
        const bool reply = r.reply();
        if (r.peek().kind == TokenKind::BeginArray && (reply || form_ == Form::ObjectOrArray))
            return reply ? read_reply_array(r, into) : read_array_form(r, into);
        if (r.peek().kind != TokenKind::BeginObject)
            return err(reply ? wrong_type(r, "json.want.record", {{"type", std::string(type_)}})
                             : expected("json.found.object", r));
        r.take();
        uint64_t seen = 0;
        while (r.peek().kind == TokenKind::Key) {
            const std::string_view key = r.text(r.take());
            std::size_t i = 0;
            while (i < members_.size() && members_[i].name != key) ++i;
            if (i == members_.size()) {
                // Not looked at: a newer peer may send members this one does not know.
                if (others) others->emplace_back(key, r.position());
                r.skip_value();
                continue;
            }
            if (seen & bit(i)) return err(duplicate_key(key));
            seen |= bit(i);
            auto read = members_[i].read(r, into);
            if (read.is_err()) return err(in_member(r, key, std::move(read).error()));
        }
        r.take();  // EndObject: the parser saw the text well formed
        // The record started from its defaults: only refusals are left to settle.
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (seen & bit(i)) continue;
            if (reply && members_[i].in_reply == IfAbsent::Refused) return err(missing_field(members_[i].name));
            if (!reply && members_[i].presence == Presence::Required) return err(missing_key(members_[i].name));
        }
        return ok();
    }

    // The members in table order.
    Result<Value, Error> write(const Rec& from) const {
        Value j = Value::object();
        VL_TRY_VOID(write_into(from, j));
        return j;
    }
    Result<void, Error> write_into(const Rec& from, Value& object) const {
        for (const auto& m : members_) VL_TRY_VOID(m.write(from, m.name, m.presence, object));
        return ok();
    }

    std::string_view type() const { return type_; }
    std::size_t size() const { return members_.size(); }

private:
    static uint64_t bit(std::size_t i) { return uint64_t{1} << i; }

    // A reply's array: a defaulted member may be cut off at the end.
    Result<void, Error> read_reply_array(Reader& r, Rec& into) const {
        r.take();
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (r.peek().kind == TokenKind::EndArray) {
                if (members_[i].in_reply == IfAbsent::Default) continue;
                return err(too_short(type_, i, members_.size()));
            }
            VL_TRY_VOID(members_[i].read(r, into));
        }
        if (r.peek().kind != TokenKind::EndArray) {
            std::size_t length = members_.size();
            for (; !r.done() && r.peek().kind != TokenKind::EndArray; ++length) r.skip_value();
            return err(too_long(type_, length, members_.size()));
        }
        r.take();
        return ok();
    }

    Result<void, Error> read_array_form(Reader& r, Rec& into) const {
        r.take();
        std::size_t count = 0;
        for (; r.peek().kind != TokenKind::EndArray; ++count) {
            if (count == members_.size()) return err(too_many_values(members_.size(), required_));
            auto read = members_[count].read(r, into);
            if (read.is_err()) return err(at_key(members_[count].name, std::move(read).error()));
        }
        r.take();
        if (count < required_) return err(too_few_values(members_.size(), required_, count));
        return ok();
    }

    std::string_view type_;
    Form form_;
    std::vector<Member<Rec>> members_;
    std::size_t required_ = 0;
};

// A value that is one of several alternatives, told by its `Kind` field and
// written as a tag member beside the alternative's own members, the tag
// first. Readers find the tag anywhere among the keys, by name or by its
// number in the table; of the other keys they look only at those the
// alternative needs, every one required and present once.
template <class V, class Kind>
class Tagged {
public:
    struct Alternative {
        std::string_view tag;
        std::vector<Member<V>> members;
    };

    // The alternatives in the order of `Kind`'s values; `type` names the
    // value in reply errors ("Action").
    Tagged(std::string_view key, Kind V::*kind, std::initializer_list<Alternative> alternatives,
           std::string_view type = {})
        : key_(key), type_(type.empty() ? key : type), kind_(kind), alternatives_(alternatives) {
        for (const auto& a : alternatives_) {
            tags_.push_back(a.tag);
            std::vector<std::string_view> names{key};
            for (const auto& m : a.members) {
                if (m.presence != Presence::Required) table_fault(a.tag, "an alternative's members are required");
                names.push_back(m.name);
            }
            check_names(a.tag, names);
        }
        check_names(key, tags_);
    }

    // An object of its own; keys that are neither the tag nor the
    // alternative's members are ignored.
    Result<V, Error> read(Reader& r) const {
        if (r.reply()) return read_reply(r);
        OtherMembers members;
        VL_TRY_VOID(read_object(r, [&](std::string_view key) -> Result<void, Error> {
            members.emplace_back(key, r.position());
            r.skip_value();
            return ok();
        }));
        V v;
        VL_TRY_VOID(read_from(r, members, v));
        return v;
    }

    // From keys an enclosing record handed on. The reader ends where it was.
    Result<void, Error> read_from(Reader& r, const OtherMembers& members, V& into) const {
        const std::size_t end = r.position();
        VL_TRY(std::size_t tag_at, find_once(members, key_));
        r.seek(tag_at);
        VL_TRY(std::size_t index, read_tag(r, key_, tags_));
        into.*kind_ = static_cast<Kind>(index);
        for (const auto& m : alternatives_[index].members) {
            VL_TRY(std::size_t at, find_once(members, m.name));
            r.seek(at);
            auto read = m.read(r, into);
            if (read.is_err()) return err(at_key(m.name, std::move(read).error()));
        }
        r.seek(end);
        return ok();
    }

    std::string_view tag(Kind k) const { return tags_[static_cast<std::size_t>(k)]; }

    Result<Value, Error> write(const V& from) const {
        Value j = Value::object();
        VL_TRY_VOID(write_into(from, j));
        return j;
    }
    Result<void, Error> write_into(const V& from, Value& object) const {
        const Alternative& a = alternatives_[static_cast<std::size_t>(from.*kind_)];
        object[std::string(key_)] = a.tag;
        for (const auto& m : a.members) VL_TRY_VOID(m.write(from, m.name, m.presence, object));
        return ok();
    }

private:
    // A reply's tagged value: an object with the tag under `key_` beside the
    // alternative's members, or an array of the tag then the members'
    // values. Tags by name only.
    Result<V, Error> read_reply(Reader& r) const {
        if (r.peek().kind != TokenKind::BeginObject && r.peek().kind != TokenKind::BeginArray)
            return err(wrong_type(r, "json.want.record", {{"type", std::string(type_)}}));
        const bool array = r.take().kind == TokenKind::BeginArray;
        std::optional<std::size_t> tag_at;
        OtherMembers rest;  // an array's elements go here with empty keys
        if (array && r.peek().kind != TokenKind::EndArray) {
            tag_at = r.position();
            r.skip_value();
        }
        while (r.peek().kind != TokenKind::EndArray && r.peek().kind != TokenKind::EndObject) {
            std::string_view key;
            if (!array) key = r.text(r.take());
            if (!array && key == key_) tag_at = r.position();
            else rest.emplace_back(key, r.position());
            r.skip_value();
        }
        r.take();
        const std::size_t end = r.position();
        if (!tag_at) return err(missing_field(key_));
        r.seek(*tag_at);
        if (r.peek().kind != TokenKind::String) return err(wrong_type(r, "json.found.string"));
        const std::string_view tag = r.text(r.take());
        std::size_t index = 0;
        while (index < tags_.size() && tags_[index] != tag) ++index;
        if (index == tags_.size()) return err(unknown_name(tag, tags_));
        V v;
        v.*kind_ = static_cast<Kind>(index);
        const Alternative& a = alternatives_[index];
        if (array && rest.size() != a.members.size())
            return err(error("json.read.tag_values", {{"tag", std::string(tag)},
                                                      {"count", std::to_string(rest.size())},
                                                      {"fields", std::to_string(a.members.size())}}));
        for (std::size_t i = 0; i < a.members.size(); ++i) {
            const Member<V>& m = a.members[i];
            std::optional<std::size_t> at;
            if (array) at = rest[i].second;
            for (std::size_t j = 0; !array && j < rest.size(); ++j)
                if (rest[j].first == m.name) at = rest[j].second;
            if (!at) return err(missing_field(m.name));
            r.seek(*at);
            VL_TRY_VOID(m.read(r, v));
        }
        r.seek(end);
        return v;
    }

    std::string_view key_;
    std::string_view type_;
    Kind V::*kind_;
    std::vector<Alternative> alternatives_;
    std::vector<std::string_view> tags_;
};

// The one table of a record type, specialised beside the record's reader
// and writer and declared in its header:
//   template <> const Record<Status>& table_of<Status>();
template <class Rec>
const Record<Rec>& table_of();

// A record read and written as a member of another through its table; the
// enclosing reader puts where it is on its errors (`bundles`, 0, then the
// missing key `serial`).
template <class Rec>
struct TableCodec {
    static Result<Rec, Error> read(Reader& r) { return table_of<Rec>().read(r); }
    static Result<Value, Error> write(const Rec& v) { return table_of<Rec>().write(v); }
};

// A whole text holding one record, JSON whitespace around it allowed.
template <class Rec>
Result<Rec, Error> record_from_json(std::string_view text) {
    VL_TRY(Reader r, Reader::parse(text));
    return table_of<Rec>().read(r);
}

}  // namespace vorlandmere::records::json
