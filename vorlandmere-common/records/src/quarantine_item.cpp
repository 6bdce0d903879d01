/*
 * Converts a quarantine Item to and from JSON through one table of members. Writing goes through
 * item_to_json, which checks the path before using the table, and item_document then turns the
 * value into indented text; reading parses the bytes and hands the reader to the same table. The
 * Codec functions at the end route to the same calls, so an Item nested in another record gets the
 * same path check.
 */
#include "vorlandmere/records/quarantine_item.hpp"

#include <nlohmann/json.hpp>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/records/codecs.hpp"

namespace vorlandmere::records {

namespace {

// The array form carries no keys, so the order here is part of the format: moving or inserting an
// entry changes which field a position fills.
const json::Record<Item> kItem{"item",
                               json::Form::ObjectOrArray,
                               {
                                   json::member<&Item::id>("id"),
                                   json::member<&Item::original_path>("original_path"),
                                   json::member<&Item::sha256>("sha256"),
                                   json::member<&Item::size>("size"),
                                   json::member<&Item::mode>("mode"),
                                   json::member<&Item::uid>("uid"),
                                   json::member<&Item::gid>("gid"),
                                   json::member<&Item::mtime>("mtime"),
                                   json::member<&Item::mtime_nsec>("mtime_nsec"),
                                   json::member<&Item::quarantined_at>("quarantined_at"),
                                   json::member<&Item::source>("source"),
                                   json::member<&Item::detections>("detections"),
                               },
                               "Item"};

}  // namespace

Result<nlohmann::ordered_json, json::Error> item_to_json(const Item& item) {
    // Refused here because item_document dumps with replacement, which would turn bad bytes into
    // U+FFFD and record a path that is not the file's.
    if (!utf8::is_valid(item.original_path)) return err(json::at_key("original_path", json::error("json.write.utf8")));
    return kItem.write(item);
}

Result<std::string, json::Error> item_document(const Item& item) {
    VL_TRY(nlohmann::ordered_json j, item_to_json(item));
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Item, json::Error> read_item(json::Reader& r) { return kItem.read(r); }

Result<Item, json::Error> item_from_document(std::string_view bytes) {
    VL_TRY(json::Reader r, json::Reader::parse(bytes));
    return read_item(r);
}

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

Result<Item, Error> Codec<Item>::read(Reader& r) { return read_item(r); }

Result<Value, Error> Codec<Item>::write(const Item& v) { return item_to_json(v); }

}  // namespace vorlandmere::records::json
