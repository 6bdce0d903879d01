// Maintenance requests: rootkit and integrity runs, signature update,
// telemetry, reload; the firewall requests are in firewall_requests.cpp.
#include "vorlandmere/ipc/maintenance.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/rootkit/integrity.hpp"
#include "vorlandmere/service/rootkit.hpp"
#include "firewall_requests.hpp"

namespace vorlandmere::ipc {

namespace {

using service::ServiceState;

Response rootkit_scan(ServiceState& state) { return report_reply(service::run_rootkit_scan(state)); }

Response integrity_check(const TimeLimits& limits) {
    auto findings = rootkit::run_integrity_check(limits.integrity);
    if (findings.is_err()) return error_reply(std::move(findings).error());
    return findings_reply(findings.value());
}

// An outcome without a serial is still a success: nothing newer was installed.
Response update_now(ServiceState& state, const std::atomic<bool>& stop) {
    auto outcome = state.operations.check_updates(state, stop);
    if (outcome.is_err()) return error_reply(std::move(outcome).error());
    if (const auto serial = outcome.value())
        return text_reply(i18n::t("updates.done", {{"serial", std::to_string(*serial)}}));
    return text_reply(i18n::t("updates.up_to_date"));
}

// The two halves of the reply are filled independently: the settings from one configuration
// snapshot, the pending data from the collector. If either is missing, its fields keep their
// initial values and the reply is still a record.
Response telemetry_preview(ServiceState& state) {
    const auto cfg = state.current_config();
    records::Vista v;
    if (cfg) {
        v.datos_activados = cfg->telemetria.enabled;
        v.muestras_activadas = cfg->telemetria.enviar_muestras;
        // Never a password or a query written into the address.
        v.destino = red::url_para_mostrar(cfg->telemetria.url);
        v.intervalo_minutos = cfg->telemetria.interval_minutes;
    }
    // A batch that cannot be read is shown as nothing pending; the settings
    // alone are still worth showing.
    if (auto pending = state.operations.telemetry_collect(state); pending.is_ok()) {
        v.pendiente = std::move(pending.value().lote);
        v.muestras_pendientes = std::move(pending.value().muestras);
    }
    return record_reply(v);
}

// Unlike the preview, a failure here becomes an error reply, since nothing else is left to show.
Response telemetry_send(ServiceState& state, const std::atomic<bool>& stop) {
    auto sent = state.operations.send_telemetry(state, stop);
    if (sent.is_err()) return error_reply(std::move(sent).error());
    return envio_to_value(sent.value().detecciones, sent.value().muestras);
}

Response reload(ServiceState& state, const TimeLimits& limits) {
    uint64_t target = 0;
    {
        std::lock_guard lk(state.reload_mu);
        // The target is read before the signal is sent; read afterwards, it could already include
        // the reload asked for and wait for one more. With started at 4 the wait is for finished
        // to reach 5. If the fifth is already running, started is 5 and the target is 6, so a
        // reload that may have read the old configuration does not count. The lock ends with this
        // block because wait_reload takes the same mutex.
        target = state.reload.started + 1;
    }
    // Only the main thread takes SIGHUP; it reloads and raises the counts.
    if (int e = state.send_reload_signal(); e != 0) return error_reply(os_error_text(e));
    const ReloadWait outcome = wait_reload(state, target, limits.reload);
    switch (outcome.kind) {
        case ReloadWait::Kind::Success: return text_reply(i18n::t("svc.ipc.reloaded"));
        case ReloadWait::Kind::Failure: return error_reply(i18n::t("ipc.recarga_fallida", {{"error", outcome.error}}));
        case ReloadWait::Kind::Running: break;
    }
    // Running out of time is answered as an error, but the signal is not withdrawn, so the reload
    // may still complete later.
    return error_reply(i18n::t("ipc.recarga_en_curso"));
}

}  // namespace

// Waits on reload_done until the finished count reaches the target or the limit passes. The
// deadline is fixed once on the steady clock, so early wake-ups do not extend it and changes to
// the system time do not move it.
ReloadWait wait_reload(ServiceState& state, uint64_t target, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(state.reload_mu);
    // The test is "at least", so a waiter for 5 that wakes when 6 have finished does not go on
    // waiting.
    state.reload_done.wait_until(lk, until, [&] { return state.reload.finished >= target; });
    ReloadWait out;
    // The lock is held again after the wait, so the count, the outcome and the error text are read
    // together, with no reload changing them in between.
    if (state.reload.finished < target) return out;
    switch (state.reload.last) {
        case service::ReloadStatus::Outcome::None: break;
        case service::ReloadStatus::Outcome::Success: out.kind = ReloadWait::Kind::Success; break;
        case service::ReloadStatus::Outcome::Failure:
            out.kind = ReloadWait::Kind::Failure;
            out.error = state.reload.error;
            break;
    }
    return out;
}

// True means the request was one of these kinds and `reply` was set, even if to an error; false
// leaves `reply` untouched for the caller to handle. `administrator` only affects what
// firewall_status shows, and no other case looks at it.
bool dispatch_maintenance(Response& reply, ServiceState& state, bool administrator, const Request& request,
                          const TimeLimits& limits, const std::atomic<bool>& stop) {
    switch (kind_of(request)) {
        case RequestKind::RootkitScan: reply = rootkit_scan(state); return true;
        case RequestKind::IntegrityCheck: reply = integrity_check(limits); return true;
        case RequestKind::UpdateNow: reply = update_now(state, stop); return true;
        case RequestKind::TelemetryPreview: reply = telemetry_preview(state); return true;
        case RequestKind::TelemetrySend: reply = telemetry_send(state, stop); return true;
        case RequestKind::Reload: reply = reload(state, limits); return true;
        case RequestKind::FirewallStatus: reply = firewall_status(state, administrator); return true;
        case RequestKind::FirewallApply: reply = firewall_apply(state, limits); return true;
        case RequestKind::FirewallConfirm: reply = firewall_confirm(state); return true;
        case RequestKind::FirewallRevert: reply = firewall_revert(state); return true;
        case RequestKind::FirewallC2Remove:
            // std::get throws if the request holds another type, so kind_of must report this kind
            // only for a FirewallC2RemoveRequest.
            reply = firewall_c2_remove(state, std::get<FirewallC2RemoveRequest>(request).ip);
            return true;
        default: return false;
    }
}

}  // namespace vorlandmere::ipc
