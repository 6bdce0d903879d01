// The service's status record, as the control socket sends it and the
// console heartbeat carries it, with the signature bundles it lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::records {

// One loaded signature bundle.
struct BundleStatus {
    std::string file;     // the bundle's file name
    uint32_t serial = 0;
    uint64_t created = 0;  // the creation value the bundle carries

    bool operator==(const BundleStatus&) const = default;
};

struct Status {
    std::string version;
    uint64_t uptime_secs = 0;  // monotonic, since the service started
    bool realtime_enabled = false;
    uint64_t watched_filesystems = 0;
    uint64_t hash_signatures = 0;
    uint64_t rules = 0;
    std::vector<BundleStatus> bundles;
    std::vector<std::string> warnings;  // of the engine load
    uint64_t quarantine_items = 0;
    uint64_t quarantine_bytes = 0;
    std::optional<uint64_t> rootkit_last_run_secs;  // none until a rootkit run has ended
    uint64_t rootkit_findings = 0;
    bool sensors_active = false;
    uint64_t sensor_alerts = 0;
    bool firewall_active = false;
    // Local mode only, never on the wire: why the store could not be
    // counted (the count above then means nothing).
    std::optional<std::string> quarantine_unavailable;

    bool operator==(const Status&) const = default;
};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

// Every member required and written, in declared order; nothing fails to write.
template <> const Record<BundleStatus>& table_of<BundleStatus>();
template <> const Record<Status>& table_of<Status>();
template <> struct Codec<BundleStatus> : TableCodec<BundleStatus> {};

}  // namespace vorlandmere::records::json
