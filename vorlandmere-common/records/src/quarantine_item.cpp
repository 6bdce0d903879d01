#include "vorlandmere/records/quarantine_item.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::records {

Result<nlohmann::ordered_json, std::string> item_to_json(const Item& item) {
    if (!utf8::is_valid(item.original_path)) return err(std::string("path contains invalid UTF-8 characters"));
    auto when = format_rfc3339(item.quarantined_at);
    if (when.is_err())
        return err(std::string(when.error() == Rfc3339WriteError::YearOutOfRange
                                   ? "quarantined_at: the year is outside 0 to 9999"
                                   : "quarantined_at: the UTC offset cannot be written"));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = item.id;
    j["original_path"] = item.original_path;
    j["sha256"] = item.sha256;
    j["size"] = item.size;
    j["mode"] = item.mode;
    j["uid"] = item.uid;
    j["gid"] = item.gid;
    j["mtime"] = item.mtime;
    j["mtime_nsec"] = item.mtime_nsec;
    j["quarantined_at"] = std::move(when).value();
    j["source"] = source_name(item.source);
    j["detections"] = detections_to_json(item.detections);
    return j;
}

Result<std::string, std::string> item_document(const Item& item) {
    VL_TRY(nlohmann::ordered_json j, item_to_json(item));
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

enum Member { kId, kPath, kSha256, kSize, kMode, kUid, kGid, kMtime, kMtimeNsec, kQuarantinedAt, kSource, kDetections };
constexpr std::size_t kMembers = 12;

Result<void, std::string> read_member(json::Reader& r, int member, Item& item) {
    constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
    constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
    constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
    switch (member) {
        case kId: {
            VL_TRY(item.id, json::read_string(r, "`id`"));
            break;
        }
        case kPath: {
            VL_TRY(item.original_path, json::read_string(r, "`original_path`"));
            break;
        }
        case kSha256: {
            VL_TRY(item.sha256, json::read_string(r, "`sha256`"));
            break;
        }
        case kSize: {
            VL_TRY(item.size, json::read_unsigned(r, "`size`", std::numeric_limits<uint64_t>::max()));
            break;
        }
        case kMode: {
            VL_TRY(uint64_t v, json::read_unsigned(r, "`mode`", u32));
            item.mode = static_cast<uint32_t>(v);
            break;
        }
        case kUid: {
            VL_TRY(uint64_t v, json::read_unsigned(r, "`uid`", u32));
            item.uid = static_cast<uint32_t>(v);
            break;
        }
        case kGid: {
            VL_TRY(uint64_t v, json::read_unsigned(r, "`gid`", u32));
            item.gid = static_cast<uint32_t>(v);
            break;
        }
        case kMtime: {
            VL_TRY(item.mtime, json::read_signed(r, "`mtime`", i64min, i64max));
            break;
        }
        case kMtimeNsec: {
            VL_TRY(item.mtime_nsec, json::read_signed(r, "`mtime_nsec`", i64min, i64max));
            break;
        }
        case kQuarantinedAt: {
            VL_TRY(std::string text, json::read_string(r, "`quarantined_at`"));
            auto t = parse_rfc3339(text);
            if (t.is_err()) return err("`quarantined_at`: " + t.error());
            item.quarantined_at = *t;
            break;
        }
        case kSource: {
            VL_TRY(item.source, read_source(r, "`source`"));
            break;
        }
        case kDetections: {
            VL_TRY(item.detections, read_detections(r, "`detections`"));
            break;
        }
    }
    return ok();
}

}  // namespace

Result<Item, std::string> read_item(json::Reader& r) {
    Item item;
    VL_TRY_VOID(json::read_record(r, "item",
                                  {"id", "original_path", "sha256", "size", "mode", "uid", "gid", "mtime", "mtime_nsec",
                                   "quarantined_at", "source", "detections"},
                                  kMembers, [&](int m) { return read_member(r, m, item); }));
    return item;
}

Result<Item, std::string> item_from_document(std::string_view bytes) {
    VL_TRY(json::Reader r, json::Reader::parse(bytes));
    return read_item(r);
}

}  // namespace vorlandmere::records
