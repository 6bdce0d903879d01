// One finding of the scan engine, its two enumerations, and `Source`, the
// part of the system an item or event came from. Their JSON form is the same
// wherever they are written: event lines, socket replies, item documents.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::records {

enum class DetectionKind : uint8_t { Hash, Rule, Heuristic };

// Ordered by graveness: low < medium < high < critical.
enum class Severity : uint8_t { Low, Medium, High, Critical };

enum class Source : uint8_t { OnDemand, Realtime, Rootkit, Mail, Sensor };

struct Detection {
    std::string name;
    DetectionKind kind = DetectionKind::Hash;
    Severity severity = Severity::Low;
    std::string category;
    std::vector<std::string> location;  // nested parts, outermost first; empty for the object itself

    bool operator==(const Detection&) const = default;
};

// The written names ("hash", "high", "on_demand", ...).
std::string_view detection_kind_name(DetectionKind k);
std::string_view severity_name(Severity s);
std::string_view source_name(Source s);
std::optional<DetectionKind> detection_kind_from_name(std::string_view name);
std::optional<Severity> severity_from_name(std::string_view name);
std::optional<Source> source_from_name(std::string_view name);

// The highest severity among the detections; none for an empty list.
std::optional<Severity> highest_severity(const std::vector<Detection>& detections);

// Writing: the five members in order, every one always present.
nlohmann::ordered_json detection_to_json(const Detection& d);
nlohmann::ordered_json detections_to_json(const std::vector<Detection>& ds);

// Reading from a token stream and from a whole text. An object (any order,
// unknown keys skipped, repeats refused, all five required) or an array of
// exactly the five values. Records that hold detections read them through
// the codecs of codecs.hpp.
Result<Detection, json::Error> read_detection(json::Reader& r);
Result<Detection, json::Error> detection_from_json(std::string_view text);

}  // namespace vorlandmere::records
