#include "vorlandmere/records/detection.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace vorlandmere::records {

namespace {

constexpr std::array<std::string_view, 3> kKindNames{"hash", "rule", "heuristic"};
constexpr std::array<std::string_view, 4> kSeverityNames{"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 5> kSourceNames{"on_demand", "realtime", "rootkit", "mail", "sensor"};

template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view detection_kind_name(DetectionKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }
std::string_view source_name(Source s) { return kSourceNames[static_cast<std::size_t>(s)]; }

std::optional<DetectionKind> detection_kind_from_name(std::string_view name) {
    return from_name<DetectionKind>(kKindNames, name);
}
std::optional<Severity> severity_from_name(std::string_view name) { return from_name<Severity>(kSeverityNames, name); }
std::optional<Source> source_from_name(std::string_view name) { return from_name<Source>(kSourceNames, name); }

std::optional<Severity> highest_severity(const std::vector<Detection>& detections) {
    std::optional<Severity> top;
    for (const auto& d : detections)
        if (!top || d.severity > *top) top = d.severity;
    return top;
}

nlohmann::ordered_json detection_to_json(const Detection& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = d.name;
    j["kind"] = detection_kind_name(d.kind);
    j["severity"] = severity_name(d.severity);
    j["category"] = d.category;
    j["location"] = nlohmann::ordered_json::array();
    for (const auto& l : d.location) j["location"].push_back(l);
    return j;
}

nlohmann::ordered_json detections_to_json(const std::vector<Detection>& ds) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& d : ds) j.push_back(detection_to_json(d));
    return j;
}

Result<Severity, std::string> read_severity(json::Reader& r, std::string_view what) {
    VL_TRY(std::size_t i, json::read_enum(r, what, {"low", "medium", "high", "critical"}));
    return static_cast<Severity>(i);
}

Result<Source, std::string> read_source(json::Reader& r, std::string_view what) {
    VL_TRY(std::size_t i, json::read_enum(r, what, {"on_demand", "realtime", "rootkit", "mail", "sensor"}));
    return static_cast<Source>(i);
}

namespace {

enum Member { kName, kKind, kSeverity, kCategory, kLocation };

Result<void, std::string> read_member(json::Reader& r, int member, Detection& d) {
    switch (member) {
        case kName: {
            VL_TRY(d.name, json::read_string(r, "`name`"));
            break;
        }
        case kKind: {
            VL_TRY(std::size_t i, json::read_enum(r, "`kind`", {"hash", "rule", "heuristic"}));
            d.kind = static_cast<DetectionKind>(i);
            break;
        }
        case kSeverity: {
            VL_TRY(d.severity, read_severity(r, "`severity`"));
            break;
        }
        case kCategory: {
            VL_TRY(d.category, json::read_string(r, "`category`"));
            break;
        }
        case kLocation: {
            VL_TRY(d.location, json::read_string_array(r, "`location`"));
            break;
        }
    }
    return ok();
}

}  // namespace

Result<Detection, std::string> read_detection(json::Reader& r) {
    Detection d;
    VL_TRY_VOID(json::read_record(r, "detection", {"name", "kind", "severity", "category", "location"}, 5,
                                  [&](int m) { return read_member(r, m, d); }));
    return d;
}

Result<std::vector<Detection>, std::string> read_detections(json::Reader& r, std::string_view what) {
    std::vector<Detection> out;
    VL_TRY_VOID(json::read_array(r, what, [&](std::size_t i) -> Result<void, std::string> {
        auto d = read_detection(r);
        if (d.is_err()) return err(json::in_context(std::string(what) + "[" + std::to_string(i) + "]", d.error()));
        out.push_back(std::move(d).value());
        return ok();
    }));
    return out;
}

Result<Detection, std::string> detection_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_detection(r);
}

}  // namespace vorlandmere::records
