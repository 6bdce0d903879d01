#include "requests.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/ipc/events.hpp"
#include "vorlandmere/ipc/log_targets.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/respond.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/scan_result.hpp"

namespace vorlandmere::ipc {

namespace {

Response quarantine_error(const quarantine::QuarantineError& e) { return error_reply(quarantine::to_string(e)); }

// A request that arrives before the service has published its snapshots.
Response not_ready(RequestKind kind) { return error_reply(std::string(request_kind_name(kind))); }

}  // namespace

Response scan_fd(service::ServiceState& state, const Caller& caller, const ScanFdRequest& request, int fd) {
    if (fd < 0) return error_reply(i18n::t("svc.ipc.no_fd"));
    const auto cfg = state.current_config();
    const auto engine = state.current_engine();
    if (!cfg || !engine) return not_ready(RequestKind::ScanFd);

    auto scanned = core::scan_file(*engine, fd, request.path, engine->limits.timeout, engine->limits);
    if (scanned.is_err()) return error_reply(core::engine_error_text(scanned.error()));
    records::ScanResult result{std::move(scanned).value(), std::nullopt};
    // Content the administrator declared legitimate is no threat to any
    // scan: it is neither acted on nor reported.
    if (config::is_excepted_sha256(*cfg, result.report.sha256)) result.report.detections.clear();

    if (!request.act || result.report.detections.empty()) return record_reply(result);

    // Only the owner of the file, or root, may have it acted on; the owner
    // is the one of the file behind the descriptor, whatever the path says.
    // Anyone else still learns what the file holds: the report comes back
    // with the refusal as the reason nothing was done.
    if (caller.uid != 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != caller.uid) {
            result.action = records::Action::quarantine_failed(i18n::t("svc.ipc.owner_only"));
            return record_reply(result);
        }
    }

    const config::ResponseMode mode =
        quarantine::decide_response_mode(*cfg, request.path, result.report.detections, fd, false);
    quarantine::ResponseContext context;
    context.pid = static_cast<int32_t>(caller.pid);
    context.exe = read_link_lossy("/proc/" + std::to_string(caller.pid) + "/exe");
    // The client's own open has already succeeded: a block becomes an alert.
    result.action = quarantine::apply_response(&state.quarantine, state.events, *cfg, mode, fd, request.path,
                                               result.report, records::Source::OnDemand, context, false);
    // The block list takes addresses only from scans root asked for: another
    // user could otherwise have any address blocked by scanning a file that
    // names it.
    if (caller.uid == 0 && state.block_c2_from_file)
        state.block_c2_from_file(state, cfg->firewall, mode, fd, result.report);
    return record_reply(result);
}

Response quarantine_list(service::ServiceState& state, const Caller& caller, Standing standing) {
    auto listed = quarantine::store_list(state.quarantine);
    if (listed.is_err()) return quarantine_error(listed.error());
    std::vector<records::Item> items = std::move(listed).value();
    if (standing == Standing::Other)
        std::erase_if(items, [&](const records::Item& item) { return item.uid != caller.uid; });
    return quarantine_item_to_value(items);
}

Response quarantine_restore(service::ServiceState& state, const Caller& caller,
                            const QuarantineRestoreRequest& request) {
    const auto cfg = state.current_config();
    if (!cfg) return not_ready(RequestKind::QuarantineRestore);
    auto item = quarantine::store_get(state.quarantine, request.id);
    if (item.is_err()) return quarantine_error(item.error());

    const bool root = caller.uid == 0;
    if (!root && (!cfg->quarantine.users_can_restore || item->uid != caller.uid || request.dest))
        return error_reply(i18n::t("svc.ipc.restore_admin"));

    // Anyone but root writes as themselves, through no symbolic link, and
    // never over an existing file.
    std::optional<quarantine::RestoreIdentity> as;
    if (!root) as = quarantine::RestoreIdentity{caller.uid, caller.gid, caller.groups};
    auto restored = quarantine::store_restore(state.quarantine, request.id, request.dest, root && request.overwrite, as);
    if (restored.is_err()) return quarantine_error(restored.error());
    log::event_key(log::Level::Warn, log_target::kIpc, "svc.ipc.restored",
                   {{"id", request.id}, {"ruta", *restored}, {"uid", std::to_string(caller.uid)}});
    return path_text_reply(*restored);
}

Response quarantine_delete(service::ServiceState& state, const Caller& caller, const QuarantineDeleteRequest& request) {
    auto item = quarantine::store_get(state.quarantine, request.id);
    if (item.is_err()) return quarantine_error(item.error());
    if (caller.uid != 0 && item->uid != caller.uid) return error_reply(i18n::t("svc.ipc.other_user"));
    auto deleted = quarantine::store_delete(state.quarantine, request.id);
    if (deleted.is_err()) return quarantine_error(deleted.error());
    return text_reply(request.id);
}

Response recent_events(service::ServiceState& state, const Caller& caller, Standing standing,
                       const RecentEventsRequest& request) {
    const uint32_t filter = standing == Standing::Other ? caller.uid : 0;
    auto found = state.events.events_after(request.after, filter);
    records::RecentEvents reply;
    reply.last = found.last;
    reply.events.reserve(found.events.size());
    for (auto& [seq, event] : found.events) reply.events.push_back({seq, std::move(event)});
    return record_reply(reply);
}

Response events(service::ServiceState& state, const Caller& caller, Standing standing, const EventsRequest& request,
                std::size_t reply_limit) {
    const uint64_t count = events_requested(request.last);
    std::vector<Value> entries;
    if (standing != Standing::Other) {
        // The snapshot is not held while the file is read.
        std::string path;
        if (const auto cfg = state.current_config()) path = cfg->logging.events_file;
        entries = read_events_file(path, count, unreadable_memory()).entries;
    } else {
        for (const auto& event : state.events.last_events(caller.uid, static_cast<std::size_t>(count))) {
            auto v = records::security_event_to_value(event);
            if (v.is_ok()) entries.push_back(std::move(v).value());
        }
    }
    const auto cfg = state.current_config();
    if (!cfg) return not_ready(RequestKind::Events);
    return events_reply_fit(*cfg, entries, request.last, reply_limit);
}

}  // namespace vorlandmere::ipc
