#include "vorlandmere/ipc/dispatch.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/status.hpp"
#include "requests.hpp"

namespace vorlandmere::ipc {

namespace {

// The reentrant lookups fill `buf`, which the found entry points into; they
// say ERANGE when it is short.
template <class Lookup>
bool with_growing_buffer(std::vector<char>& buf, Lookup lookup) {
    buf.resize(1024);
    for (;;) {
        const int rc = lookup(buf);
        if (rc == 0) return true;
        if (rc != ERANGE || buf.size() >= (1u << 20)) return false;
        buf.resize(buf.size() * 4);
    }
}

enum class Rule : uint8_t { Everyone, Administrator, Root };

// The access rule of each kind, in the kinds' order. Requests whose rule
// depends on what they touch (the file, the item) pass here as everyone's
// and are judged where they are carried out.
constexpr Rule kRules[kRequestKindCount] = {
    Rule::Everyone,       // status
    Rule::Everyone,       // recent_events
    Rule::Everyone,       // scan_fd
    Rule::Everyone,       // quarantine_list
    Rule::Everyone,       // quarantine_restore
    Rule::Everyone,       // quarantine_delete
    Rule::Everyone,       // events
    Rule::Administrator,  // rootkit_scan
    Rule::Administrator,  // integrity_check
    Rule::Administrator,  // update_now
    Rule::Administrator,  // telemetry_preview
    Rule::Root,           // telemetry_send
    Rule::Root,           // reload
    Rule::Everyone,       // firewall_status
    Rule::Root,           // firewall_apply
    Rule::Root,           // firewall_confirm
    Rule::Root,           // firewall_revert
    Rule::Root,           // firewall_c2_remove
};

bool allowed(Rule rule, Standing standing) {
    switch (rule) {
        case Rule::Everyone: return true;
        case Rule::Administrator: return standing != Standing::Other;
        case Rule::Root: return standing == Standing::Root;
    }
    return false;
}

}  // namespace

Standing caller_standing(uid_t uid, const std::vector<std::string>& admin_groups) {
    if (uid == 0) return Standing::Root;
    if (admin_groups.empty()) return Standing::Other;

    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> pw_buf;
    const bool looked_up = with_growing_buffer(
        pw_buf, [&](std::vector<char>& buf) { return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); });
    if (!looked_up || found == nullptr) return Standing::Other;
    const std::string name = pw.pw_name;
    const gid_t primary = pw.pw_gid;

    std::vector<gid_t> groups(64);
    for (;;) {
        int n = static_cast<int>(groups.size());
        const int rc = ::getgrouplist(name.c_str(), primary, groups.data(), &n);
        if (rc >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            break;
        }
        if (n <= static_cast<int>(groups.size()) || n > 65536) return Standing::Other;
        groups.resize(static_cast<std::size_t>(n));
    }

    for (const auto& admin : admin_groups) {
        group gr{};
        group* g = nullptr;
        std::vector<char> gr_buf;
        const bool ok = with_growing_buffer(
            gr_buf, [&](std::vector<char>& buf) { return ::getgrnam_r(admin.c_str(), &gr, buf.data(), buf.size(), &g); });
        if (!ok || g == nullptr) continue;
        if (std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end()) return Standing::Administrator;
    }
    return Standing::Other;
}

void dispatch_request(Response& reply, service::ServiceState& state, const Caller& caller, Request request,
                      UniqueFd fd, std::size_t reply_limit, const std::atomic<bool>& stop, const TimeLimits& limits) {
    // Whatever happens below, the descriptor is closed when this returns.
    const UniqueFd passed = std::move(fd);
    const RequestKind kind = kind_of(request);

    // The status and a scan are the same for every caller: no user or group
    // lookup for them, which keeps the requests that clients poll cheap.
    const bool needs_standing = kind != RequestKind::Status && kind != RequestKind::ScanFd;
    Standing standing = caller.uid == 0 ? Standing::Root : Standing::Other;
    if (caller.uid != 0 && needs_standing) {
        const auto cfg = state.current_config();
        standing = caller_standing(caller.uid, cfg ? cfg->general.grupos_administradores : std::vector<std::string>{});
    }
    if (!allowed(kRules[static_cast<std::size_t>(kind)], standing)) {
        reply = error_reply(i18n::t("svc.ipc.admin_required"));
        return;
    }

    switch (kind) {
        case RequestKind::Status: reply = record_reply(service::collect_status(state)); return;
        case RequestKind::RecentEvents:
            reply = recent_events(state, caller, standing, std::get<RecentEventsRequest>(request));
            return;
        case RequestKind::ScanFd: reply = scan_fd(state, caller, std::get<ScanFdRequest>(request), passed.get()); return;
        case RequestKind::QuarantineList: reply = quarantine_list(state, caller, standing); return;
        case RequestKind::QuarantineRestore:
            reply = quarantine_restore(state, caller, std::get<QuarantineRestoreRequest>(request));
            return;
        case RequestKind::QuarantineDelete:
            reply = quarantine_delete(state, caller, std::get<QuarantineDeleteRequest>(request));
            return;
        case RequestKind::Events:
            reply = events(state, caller, standing, std::get<EventsRequest>(request), reply_limit);
            return;
        default: break;
    }
    // The maintenance and firewall requests: every kind left.
    (void)dispatch_maintenance(reply, state, standing != Standing::Other, request, limits, stop);
}

}  // namespace vorlandmere::ipc
