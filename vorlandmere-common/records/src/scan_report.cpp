/*
 * Reads and writes a ScanReport through one table that accepts an object or a positional array.
 * Parsed text and an already open reader meet in read_scan_report, and the Codec functions use the
 * same pair of calls, so a report inside another record has the same format as one on its own.
 */
#include "vorlandmere/records/scan_report.hpp"

#include <nlohmann/json.hpp>

#include "vorlandmere/records/codecs.hpp"

namespace vorlandmere::records {

namespace {

using json::Presence;

// The four members with the default presence come first, which keeps their positions in the array
// form fixed; a new member before the end would shift the ones after it.
const json::Record<ScanReport> kScanReport{"scan report",
                                           json::Form::ObjectOrArray,
                                           {
                                               json::member<&ScanReport::sha256>("sha256"),
                                               json::member<&ScanReport::size>("size"),
                                               json::member<&ScanReport::detections>("detections"),
                                               json::member<&ScanReport::incomplete>("incomplete"),
                                               json::member<&ScanReport::timed_out>("timed_out", Presence::Optional),
                                               json::member<&ScanReport::reintentable>("reintentable", Presence::WhenSet),
                                               json::member<&ScanReport::reservadas>("reservadas", Presence::WhenSet),
                                           },
                                           "ScanReport"};

}  // namespace

// No member of a report fails to write.
nlohmann::ordered_json scan_report_to_json(const ScanReport& r) { return kScanReport.write(r).value(); }

Result<ScanReport, json::Error> read_scan_report(json::Reader& r) { return kScanReport.read(r); }

Result<ScanReport, json::Error> scan_report_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_scan_report(r);
}

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

Result<ScanReport, Error> Codec<ScanReport>::read(Reader& r) { return read_scan_report(r); }

// Can return a bare Value, unlike the codec for Item, because writing a report has no failing
// case.
Value Codec<ScanReport>::write(const ScanReport& v) { return scan_report_to_json(v); }

}  // namespace vorlandmere::records::json
