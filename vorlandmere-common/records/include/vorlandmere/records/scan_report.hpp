// The result of scanning one file or buffer, as the engine gives it to the
// response, the control socket, the clients and the mail filter; and the
// error of loading an engine or scanning by descriptor.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::records {

struct ScanReport {
    std::string sha256;                // lower-case hex; empty when the content was not read
    uint64_t size = 0;                 // bytes scanned, or the file's size when not read
    std::vector<Detection> detections; // outermost object first
    std::vector<std::string> incomplete;  // translated notes on what could not be scanned
    bool timed_out = false;
    bool reintentable = false;         // not final for a passing reason; a new scan may complete
    std::vector<Detection> reservadas; // held back: the response does not act on them

    bool operator==(const ScanReport&) const = default;
};

// sha256, size, detections, incomplete, timed_out; then reintentable only
// when true and reservadas only when not empty (5, 6 or 7 keys).
nlohmann::ordered_json scan_report_to_json(const ScanReport& r);

// An object (any order; sha256, size, detections and incomplete required;
// the rest defaults; unknown keys skipped; repeats refused) or an array of
// four to seven values in field order.
Result<ScanReport, json::Error> read_scan_report(json::Reader& r);
Result<ScanReport, json::Error> scan_report_from_json(std::string_view text);

struct EngineError {
    enum class Kind : uint8_t { Io, Rules, NotRegular };
    Kind kind = Kind::Io;
    std::string path;    // Io, NotRegular
    int os_error = 0;    // Io: the errno
    std::string detail;  // Rules: the rule compiler's text

    static EngineError io(std::string path, int os_error) { return {Kind::Io, std::move(path), os_error, {}}; }
    static EngineError rules(std::string detail) { return {Kind::Rules, {}, 0, std::move(detail)}; }
    static EngineError not_regular(std::string path) { return {Kind::NotRegular, std::move(path), 0, {}}; }

    bool operator==(const EngineError&) const = default;
};

}  // namespace vorlandmere::records
