#include "vorlandmere/records/scan_report.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace vorlandmere::records {

nlohmann::ordered_json scan_report_to_json(const ScanReport& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sha256"] = r.sha256;
    j["size"] = r.size;
    j["detections"] = detections_to_json(r.detections);
    j["incomplete"] = nlohmann::ordered_json::array();
    for (const auto& note : r.incomplete) j["incomplete"].push_back(note);
    j["timed_out"] = r.timed_out;
    if (r.reintentable) j["reintentable"] = true;
    if (!r.reservadas.empty()) j["reservadas"] = detections_to_json(r.reservadas);
    return j;
}

namespace {

enum Field { kSha256, kSize, kDetections, kIncomplete, kTimedOut, kReintentable, kReservadas };

Result<void, std::string> read_field(json::Reader& r, int field, ScanReport& out) {
    switch (field) {
        case kSha256: {
            VL_TRY(out.sha256, json::read_string(r, "`sha256`"));
            break;
        }
        case kSize: {
            VL_TRY(out.size, json::read_unsigned(r, "`size`", std::numeric_limits<uint64_t>::max()));
            break;
        }
        case kDetections: {
            VL_TRY(out.detections, read_detections(r, "`detections`"));
            break;
        }
        case kIncomplete: {
            VL_TRY(out.incomplete, json::read_string_array(r, "`incomplete`"));
            break;
        }
        case kTimedOut: {
            VL_TRY(out.timed_out, json::read_bool(r, "`timed_out`"));
            break;
        }
        case kReintentable: {
            VL_TRY(out.reintentable, json::read_bool(r, "`reintentable`"));
            break;
        }
        case kReservadas: {
            VL_TRY(out.reservadas, read_detections(r, "`reservadas`"));
            break;
        }
    }
    return ok();
}

}  // namespace

Result<ScanReport, std::string> read_scan_report(json::Reader& r) {
    ScanReport out;
    // The first four members are required.
    VL_TRY_VOID(json::read_record(
        r, "scan report", {"sha256", "size", "detections", "incomplete", "timed_out", "reintentable", "reservadas"}, 4,
        [&](int m) { return read_field(r, m, out); }));
    return out;
}

Result<ScanReport, std::string> scan_report_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_scan_report(r);
}

}  // namespace vorlandmere::records
