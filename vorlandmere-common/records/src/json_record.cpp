#include "vorlandmere/records/json_record.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorlandmere::records::json {

Result<DateTime, Error> Codec<DateTime>::read(Reader& r, std::string_view what) {
    if (r.reply() && r.peek().kind != TokenKind::String) return err(wrong_type(r, "an RFC 3339 date-time"));
    VL_TRY(std::string text, read_string(r, what));
    auto t = parse_rfc3339(text);
    if (t.is_err()) return err(in_context(what, t.error()));
    return *t;
}

Result<Value, Error> Codec<DateTime>::write(const DateTime& t) {
    auto text = format_rfc3339(t);
    if (text.is_err())
        return err(std::string(text.error() == Rfc3339WriteError::YearOutOfRange ? "the year is outside 0 to 9999"
                                                                                 : "the UTC offset cannot be written"));
    return Value(std::move(text).value());
}

Error duplicate_key(std::string_view name) { return "duplicate key " + quoted(name); }

Error missing_key(std::string_view name) { return "missing key " + quoted(name); }

Error too_many_values(std::string_view what, std::size_t all, std::size_t required) {
    const std::string head = std::string(what) + ": an array of ";
    if (required == all) return head + "exactly " + std::to_string(all) + " values was expected, found more";
    return head + "at most " + std::to_string(all) + " values was expected";
}

Error too_few_values(std::string_view what, std::size_t all, std::size_t required, std::size_t found) {
    return std::string(what) + ": an array of " + (required == all ? "exactly " : "at least ") +
           std::to_string(required) + " values was expected, found " + std::to_string(found);
}

void table_fault(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "JSON table %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(why.size()), why.data());
    std::abort();
}

void check_names(std::string_view what, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) table_fault(what, "\"" + std::string(names[i]) + "\" appears twice");
}

Result<std::size_t, Error> find_once(const OtherMembers& members, std::string_view key) {
    std::size_t found = 0, at = 0;
    for (const auto& [k, pos] : members)
        if (k == key) {
            ++found;
            at = pos;
        }
    if (found == 0) return err(missing_key(key));
    if (found > 1) return err(duplicate_key(key));
    return at;
}

Result<std::size_t, Error> read_tag(Reader& r, std::string_view key, std::span<const std::string_view> tags) {
    const std::string what = quoted(key);
    const Token& t = r.peek();
    if (t.kind == TokenKind::String) {
        const std::string_view tag = r.text(t);
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == tag) return i;
        std::string expected_tags;
        for (std::size_t i = 0; i < tags.size(); ++i)
            expected_tags += (i == 0 ? "" : i + 1 == tags.size() ? " or " : ", ") + std::string(tags[i]);
        return err(what + ": unknown tag \"" + std::string(tag) + "\", expected " + expected_tags);
    }
    if (t.kind == TokenKind::Integer) {
        VL_TRY(uint64_t n, read_unsigned(r, what, tags.size() - 1));
        return static_cast<std::size_t>(n);
    }
    return err(expected(what, "a tag name or variant number", r));
}

}  // namespace vorlandmere::records::json
