// Control-socket requests: one JSON object per packet, tagged by its `cmd`
// member, and the strict reader that turns a packet's bytes into a Request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::ipc {

// The request kinds; the value is the kind's index and its place wherever the
// kinds are listed together.
enum class RequestKind : uint8_t {
    Status = 0,
    RecentEvents,
    ScanFd,
    QuarantineList,
    QuarantineRestore,
    QuarantineDelete,
    Events,
    RootkitScan,
    IntegrityCheck,
    UpdateNow,
    TelemetryPreview,
    TelemetrySend,
    Reload,
    FirewallStatus,
    FirewallApply,
    FirewallConfirm,
    FirewallRevert,
    FirewallC2Remove,
};
inline constexpr std::size_t kRequestKindCount = 18;

// The `cmd` text of a kind ("status", "recent_events", ...).
std::string_view request_kind_name(RequestKind kind);

struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};
struct RecentEventsRequest {
    uint64_t after = 0;  // sequence number of the newest event the client holds
    bool operator==(const RecentEventsRequest&) const = default;
};
struct ScanFdRequest {
    std::string path;  // path of the file whose descriptor travels with the packet
    bool act = false;  // whether the service is to respond to what it finds
    bool operator==(const ScanFdRequest&) const = default;
};
struct QuarantineListRequest {
    bool operator==(const QuarantineListRequest&) const = default;
};
struct QuarantineRestoreRequest {
    std::string id;
    std::optional<std::string> dest;  // none: the place the file came from
    bool overwrite = false;
    bool operator==(const QuarantineRestoreRequest&) const = default;
};
struct QuarantineDeleteRequest {
    std::string id;
    bool operator==(const QuarantineDeleteRequest&) const = default;
};
struct EventsRequest {
    uint64_t last = 0;  // how many of the newest event-log entries
    bool operator==(const EventsRequest&) const = default;
};
struct RootkitScanRequest {
    bool operator==(const RootkitScanRequest&) const = default;
};
struct IntegrityCheckRequest {
    bool operator==(const IntegrityCheckRequest&) const = default;
};
struct UpdateNowRequest {
    bool operator==(const UpdateNowRequest&) const = default;
};
struct TelemetryPreviewRequest {
    bool operator==(const TelemetryPreviewRequest&) const = default;
};
struct TelemetrySendRequest {
    bool operator==(const TelemetrySendRequest&) const = default;
};
struct ReloadRequest {
    bool operator==(const ReloadRequest&) const = default;
};
struct FirewallStatusRequest {
    bool operator==(const FirewallStatusRequest&) const = default;
};
struct FirewallApplyRequest {
    bool operator==(const FirewallApplyRequest&) const = default;
};
struct FirewallConfirmRequest {
    bool operator==(const FirewallConfirmRequest&) const = default;
};
struct FirewallRevertRequest {
    bool operator==(const FirewallRevertRequest&) const = default;
};
struct FirewallC2RemoveRequest {
    std::string ip;
    bool operator==(const FirewallC2RemoveRequest&) const = default;
};

// One alternative per kind, in kind order: index() is the RequestKind.
using Request = std::variant<StatusRequest, RecentEventsRequest, ScanFdRequest, QuarantineListRequest,
                             QuarantineRestoreRequest, QuarantineDeleteRequest, EventsRequest, RootkitScanRequest,
                             IntegrityCheckRequest, UpdateNowRequest, TelemetryPreviewRequest, TelemetrySendRequest,
                             ReloadRequest, FirewallStatusRequest, FirewallApplyRequest, FirewallConfirmRequest,
                             FirewallRevertRequest, FirewallC2RemoveRequest>;
static_assert(std::variant_size_v<Request> == kRequestKindCount);

inline RequestKind kind_of(const Request& r) { return static_cast<RequestKind>(r.index()); }

// Where reading stopped: the line counted from 1, and the column, the number
// of bytes of that line read so far (0 before its first byte).
struct Place {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Place&) const = default;
};

// Why a document was refused, as the records' reading errors say it (no
// words: the service words it in its language for its refusal), and where.
struct ReaderError {
    records::json::Error error;
    std::optional<Place> place;
    bool operator==(const ReaderError&) const = default;
};

// Reads one packet's bytes as a Request: a JSON object tagged by `cmd`, with
// the members of its kind; unknown members are ignored, values are checked
// for their JSON type only. A wrong or repeated `cmd` is refused as soon as it
// is read; every other member is judged when the object has ended, so a
// syntax error anywhere in the text wins over a member error. Nesting deeper
// than 127 levels (the request object counting as the first) is refused, and
// only space, tab, LF and CR may follow the object.
Result<Request, ReaderError> request_from_json(std::string_view bytes);

// The kind whose `cmd` text equals `text` byte for byte; otherwise the
// unknown-variant error listing every kind (without a place).
Result<RequestKind, ReaderError> request_variant_from_str(std::string_view text);

}  // namespace vorlandmere::ipc
