/*
 * Holds the untemplated parts that JSON record tables share: the date-time codec, builders for
 * errors about keys and value counts, a check of a table's names, and lookups by key and by tag.
 * Trouble in the input comes back as an Error for the caller to pass on, whereas a fault in a
 * table itself prints to stderr and aborts.
 */
#include "vorlandmere/records/json_record.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorlandmere::records::json {

Result<DateTime, Error> Codec<DateTime>::read(Reader& r) {
    // Only a reply gets the date-time message for a non-string; elsewhere read_string reports the
    // mismatch in its own terms.
    if (r.reply() && r.peek().kind != TokenKind::String) return err(wrong_type(r, "json.want.datetime"));
    VL_TRY(std::string text, read_string(r));
    auto t = parse_rfc3339(text);
    if (t.is_err()) return err(error("json.read.date", {{"value", text}, {kReasonArg, std::string(rfc3339_error_id(t.error()))}}));
    return *t;
}

Result<Value, Error> Codec<DateTime>::write(const DateTime& t) {
    auto text = format_rfc3339(t);
    if (text.is_err())
        return err(error(text.error() == Rfc3339WriteError::YearOutOfRange ? "json.write.year" : "json.write.offset"));
    return Value(std::move(text).value());
}

Error duplicate_key(std::string_view name) { return error("json.read.duplicate_key", {{"name", std::string(name)}}); }

Error missing_key(std::string_view name) { return error("json.read.missing_key", {{"name", std::string(name)}}); }

// When no value is optional the message gives an exact count. With 7 values of which 4 are
// required, an eighth is reported here as more than the 7 allowed, while finding 2 makes
// too_few_values ask for at least 4 and report length 2.
Error too_many_values(std::size_t all, std::size_t required) {
    return error(required == all ? "json.read.values_exactly_more" : "json.read.values_at_most",
                 {{"count", std::to_string(all)}});
}

Error too_few_values(std::size_t all, std::size_t required, std::size_t found) {
    return error(required == all ? "json.read.values_exactly" : "json.read.values_at_least",
                 {{"count", std::to_string(required)}, {"length", std::to_string(found)}});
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

// Walks the whole list instead of stopping at the first match, so that a repeated key is refused
// rather than resolved to one of its positions.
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
    const Token& t = r.peek();
    if (t.kind == TokenKind::String) {
        const std::string_view tag = r.text(t);
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == tag) return i;
        return err(at_key(key, error("json.read.unknown_tag", {{"name", std::string(tag)}, {kNamesArg, names_arg(tags)}})));
    }
    if (t.kind == TokenKind::Integer) {
        // A tag may also be given by its index: with three tags, 0 to 2 are accepted and 3 is an
        // error, so reordering the tags changes what a number means.
        auto n = read_unsigned(r, tags.size() - 1);
        if (n.is_err()) return err(at_key(key, std::move(n).error()));
        return static_cast<std::size_t>(*n);
    }
    return err(at_key(key, expected("json.want.tag", r)));
}

}  // namespace vorlandmere::records::json
