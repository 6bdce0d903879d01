// The metadata of one quarantined file, and its document `<id>.json`.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/rfc3339.hpp"

namespace vorlandmere::records {

struct Item {
    std::string id;             // 32 lower-case hex digits from 16 random bytes
    std::string original_path;  // where the file was; restore puts it back there
    std::string sha256;         // of the plain content, lower-case hex
    uint64_t size = 0;
    uint32_t mode = 0;          // permission bits only (mask 07777)
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t mtime = 0;          // seconds since the epoch; may be negative
    int64_t mtime_nsec = 0;
    DateTime quarantined_at;    // the store writes UTC; a read item keeps its offset
    Source source = Source::OnDemand;
    std::vector<Detection> detections;

    // `quarantined_at` compares as an instant.
    bool operator==(const Item&) const = default;
};

// The twelve members in order, as one value (socket replies carry it
// compact). Fails for a path that is not valid UTF-8 ("path contains
// invalid UTF-8 characters") and for a time that cannot be written.
Result<nlohmann::ordered_json, json::Error> item_to_json(const Item& item);

// The bytes of `<id>.json`: two-space indentation, no final line break.
Result<std::string, json::Error> item_document(const Item& item);

// Reads one item: an object (any order, unknown keys skipped, repeats
// refused, all twelve required) or an array of the twelve values. Nothing
// is defaulted or normalised.
Result<Item, json::Error> read_item(json::Reader& r);
// Reads a whole document: one value, whitespace around it, no byte-order mark.
Result<Item, json::Error> item_from_document(std::string_view bytes);

}  // namespace vorlandmere::records
