/*
 * Converts detections to and from JSON, and the detection enums to and from their names. Reading
 * from text goes through `json::Reader::parse`, then `read_detection`, then the `kDetection`
 * member table, which writing uses as well. The `Codec<Detection>` functions at the end forward to
 * those same functions, so generic codec code and direct callers get the same form.
 */
#include "vorlandmere/records/detection.hpp"

#include <nlohmann/json.hpp>

#include "vorlandmere/records/codecs.hpp"

namespace vorlandmere::records {

namespace {

template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    // The index found becomes the enumerator, so each name array must follow its enum's declared
    // order; an unknown name gives no value, not a default.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

const json::Record<Detection> kDetection{"detection",
                                         json::Form::ObjectOrArray,
                                         {
                                             json::member<&Detection::name>("name"),
                                             json::member<&Detection::kind>("kind"),
                                             json::member<&Detection::severity>("severity"),
                                             json::member<&Detection::category>("category"),
                                             json::member<&Detection::location>("location"),
                                         },
                                         "Detection"};

}  // namespace

// The enumerator indexes the array directly: a new enumerator needs its name at the same position.
std::string_view detection_kind_name(DetectionKind k) { return kDetectionKindNames[static_cast<std::size_t>(k)]; }
std::string_view severity_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }
std::string_view source_name(Source s) { return kSourceNames[static_cast<std::size_t>(s)]; }

std::optional<DetectionKind> detection_kind_from_name(std::string_view name) {
    return from_name<DetectionKind>(kDetectionKindNames, name);
}
std::optional<Severity> severity_from_name(std::string_view name) { return from_name<Severity>(kSeverityNames, name); }
std::optional<Source> source_from_name(std::string_view name) { return from_name<Source>(kSourceNames, name); }

// Relies on `Severity` being declared from lowest to highest. The first detection always sets
// `top`, later ones replace it only when greater, and an empty list gives no value.
std::optional<Severity> highest_severity(const std::vector<Detection>& detections) {
    std::optional<Severity> top;
    for (const auto& d : detections)
        if (!top || d.severity > *top) top = d.severity;
    return top;
}

// No member of a detection fails to write.
nlohmann::ordered_json detection_to_json(const Detection& d) { return kDetection.write(d).value(); }

nlohmann::ordered_json detections_to_json(const std::vector<Detection>& ds) {
    return json::Codec<std::vector<Detection>>::write(ds);
}

Result<Detection, json::Error> read_detection(json::Reader& r) { return kDetection.read(r); }

// Syntax errors anywhere in the text are reported before any member is looked at.
Result<Detection, json::Error> detection_from_json(std::string_view text) {
    VL_TRY(json::Reader r, json::Reader::parse(text));
    return read_detection(r);
}

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

Result<Detection, Error> Codec<Detection>::read(Reader& r) { return read_detection(r); }

Value Codec<Detection>::write(const Detection& d) { return detection_to_json(d); }

}  // namespace vorlandmere::records::json
