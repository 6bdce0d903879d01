/*
 * Fills one status record from the live service state: configuration, engine, quarantine store,
 * last rootkit run and atomic counters. The sources are read one after another with no common
 * lock, so the record can mix values from slightly different moments. A missing engine, or a store
 * that cannot be listed, leaves its fields at their defaults and does not fail the call.
 */
#include "vorlandmere/service/status.hpp"

#include "vorlandmere/service/daemon.hpp"

namespace vorlandmere::service {

namespace {

uint64_t whole_seconds_since(std::chrono::steady_clock::time_point then) {
    const auto now = std::chrono::steady_clock::now();
    // A time point later than now gives 0, because a negative count cast to unsigned would wrap to
    // a huge number.
    if (now < then) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

records::Status collect_status(ServiceState& state) {
    records::Status s;
    const auto cfg = state.current_config();

    // Only the instant and the count are kept, so the lock is short.
    std::optional<std::chrono::steady_clock::time_point> rootkit_at;
    uint64_t rootkit_findings = 0;
    {
        std::lock_guard lock(state.rootkit_mu);
        if (state.last_rootkit_run) {
            rootkit_at = state.last_rootkit_run->first;
            rootkit_findings = state.last_rootkit_run->second.findings.size();
        }
    }

    s.version = std::string(kVersion);
    // The engine is fetched once, so the counts, bundles and warnings all describe the same one.
    if (const auto engine = state.current_engine()) {
        s.hash_signatures = engine->hash_signatures();
        s.rules = engine->rule_count();
        for (const auto& b : engine->bundles) s.bundles.push_back({b.file, b.serial, b.created});
        s.warnings = engine->warnings;
    }
    if (auto items = quarantine::store_list(state.quarantine); items.is_ok()) {
        for (const auto& item : items.value()) {
            ++s.quarantine_items;
            // This sum remains only as the fallback for when the folder cannot be measured below.
            s.quarantine_bytes += item.size;
        }
        // The folder's own size: leftovers of interrupted additions take
        // room as well.
        if (auto bytes = quarantine::store_disk_bytes(state.quarantine); bytes.is_ok()) s.quarantine_bytes = *bytes;
    }
    s.uptime_secs = whole_seconds_since(state.started_at);
    if (rootkit_at) s.rootkit_last_run_secs = whole_seconds_since(*rootkit_at);
    s.rootkit_findings = rootkit_findings;
    s.realtime_enabled = cfg && cfg->realtime.enabled;
    s.watched_filesystems = state.watched_filesystems.load();
    s.sensors_active = state.sensors_active.load();
    s.sensor_alerts = state.sensor_alerts.load();
    // An unset hook reads as inactive.
    s.firewall_active = state.firewall_active && state.firewall_active(state);
    return s;
}

}  // namespace vorlandmere::service
