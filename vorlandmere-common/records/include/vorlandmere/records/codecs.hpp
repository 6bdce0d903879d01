// How the types the records share are read and written as members of a
// record table: the detection enumerations, `Source`, `Detection`, and the
// scan report, action and event that replies carry.
#pragma once

#include <array>
#include <string_view>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/records/security_event.hpp"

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

// A detection read as a member: its errors carry the path to it (`detections`, 0, then the missing key `name`).
template <>
struct Codec<Detection> {
    static Result<Detection, Error> read(Reader& r);
    static Value write(const Detection& d);
};

template <>
struct Codec<ScanReport> {
    static Result<ScanReport, Error> read(Reader& r);
    static Value write(const ScanReport& v);
};

// The nested form: {"action":<tag>, <the tag's own member>}.
template <>
struct Codec<Action> {
    static Result<Action, Error> read(Reader& r);
    static Value write(const Action& v);
};

// Fails to write for a path that is not UTF-8 or a time that cannot be written.
template <>
struct Codec<Item> {
    static Result<Item, Error> read(Reader& r);
    static Result<Value, Error> write(const Item& v);
};

// Fails to write when the event's time cannot be written.
template <>
struct Codec<SecurityEvent> {
    static Result<SecurityEvent, Error> read(Reader& r);
    static Result<Value, Error> write(const SecurityEvent& v);
};

}  // namespace vorlandmere::records::json
