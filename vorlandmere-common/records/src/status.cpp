/*
 * Maps Status and BundleStatus to JSON objects through tables built on first use. Both take the
 * object form only, so members are found by key and the order of the entries cannot shift a value
 * to another field. The last three Status members may be absent when read, which lets a client
 * understand a service that does not send them.
 */
#include "vorlandmere/records/status.hpp"

namespace vorlandmere::records::json {

template <>
const Record<BundleStatus>& table_of<BundleStatus>() {
    // The strings are the keys in the JSON and the member pointers pick the fields, so renaming a
    // field in C++ leaves the JSON unchanged, while editing a string breaks whoever still uses the
    // old key.
    static const Record<BundleStatus> table{"bundle status",
                                            Form::Object,
                                            {
                                                member<&BundleStatus::file>("file"),
                                                member<&BundleStatus::serial>("serial"),
                                                member<&BundleStatus::created>("created"),
                                            },
                                            "BundleStatus"};
    return table;
}

template <>
const Record<Status>& table_of<Status>() {
    // A member added later needs IfAbsent::Default like the last three, or a reply from a service
    // that predates it is refused for a missing key. Presence::Required is spelled out there
    // because the IfAbsent argument follows it.
    static const Record<Status> table{"status",
                                      Form::Object,
                                      {
                                          member<&Status::version>("version"),
                                          member<&Status::uptime_secs>("uptime_secs"),
                                          member<&Status::realtime_enabled>("realtime_enabled"),
                                          member<&Status::watched_filesystems>("watched_filesystems"),
                                          member<&Status::hash_signatures>("hash_signatures"),
                                          member<&Status::rules>("rules"),
                                          member<&Status::bundles>("bundles"),
                                          member<&Status::warnings>("warnings"),
                                          member<&Status::quarantine_items>("quarantine_items"),
                                          member<&Status::quarantine_bytes>("quarantine_bytes"),
                                          member<&Status::rootkit_last_run_secs>("rootkit_last_run_secs"),
                                          member<&Status::rootkit_findings>("rootkit_findings"),
                                          // Older services sent no sensors or firewall.
                                          member<&Status::sensors_active>("sensors_active", Presence::Required,
                                                                          IfAbsent::Default),
                                          member<&Status::sensor_alerts>("sensor_alerts", Presence::Required, IfAbsent::Default),
                                          member<&Status::firewall_active>("firewall_active", Presence::Required,
                                                                           IfAbsent::Default),
                                      },
                                      "Status"};
    return table;
}

}  // namespace vorlandmere::records::json
