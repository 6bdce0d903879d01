// How the types the records share are read and written as members of a
// record table: the detection enumerations, `Source` and `Detection` itself.
#pragma once

#include <array>
#include <string_view>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::records {

// The written names, in declared order.
inline constexpr std::array<std::string_view, 3> kDetectionKindNames{"hash", "rule", "heuristic"};
inline constexpr std::array<std::string_view, 4> kSeverityNames{"low", "medium", "high", "critical"};
inline constexpr std::array<std::string_view, 5> kSourceNames{"on_demand", "realtime", "rootkit", "mail", "sensor"};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

template <> struct Codec<DetectionKind> : EnumCodec<DetectionKind, kDetectionKindNames> {};
template <> struct Codec<Severity> : EnumCodec<Severity, kSeverityNames> {};
template <> struct Codec<Source> : EnumCodec<Source, kSourceNames> {};

// A detection's own errors come after `what`: "`detections`[0]: missing key `name`".
template <>
struct Codec<Detection> {
    static Result<Detection, Error> read(Reader& r, std::string_view what);
    static Value write(const Detection& d);
};

}  // namespace vorlandmere::records::json
