/*
 * Supplies a counter that threads can wait on, and placeholder operations for the firewall,
 * updates and telemetry. Raising a Generation wakes its waiters; the placeholder hooks read and
 * wait on the one passed in, so whoever else holds that counter can signal them. The firewall
 * state they report is computed from the current configuration, not from rules in the kernel.
 */
#include "vorlandmere/service/operations.hpp"

#include <algorithm>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::service {

uint64_t Generation::value() const {
    std::lock_guard lk(mu_);
    return value_;
}

void Generation::raise() {
    std::lock_guard lk(mu_);
    ++value_;
    grown_.notify_all();
}

uint64_t Generation::wait_beyond(uint64_t seen, std::chrono::steady_clock::time_point until) const {
    std::unique_lock lk(mu_);
    // The predicate is tested before sleeping and after each wake-up, so a raise that came before
    // the call returns at once and a spurious wake-up does not end the wait. On a timeout the
    // returned count is not above `seen`.
    grown_.wait_until(lk, until, [&] { return value_ > seen; });
    return value_;
}

records::FirewallEstado firewall_estado_from_config(const config::Firewall& section) {
    records::FirewallEstado e;
    e.habilitado = section.enabled;
    // Nothing has been applied, so the mode is the configured one; with no
    // other firewall known, anything but "complementario" means principal.
    e.modo = section.modo == "complementario" ? "complementario" : "principal";
    e.reglas = section.reglas.size();
    // Temporary exceptions whose end has passed are gone from the kernel.
    const int64_t now = utc_now().unix_seconds;
    const auto running = std::count_if(section.excepciones_temporales.begin(), section.excepciones_temporales.end(),
                                       [&](const std::string& t) { return config::fw_temporary_running(t, now); });
    // Two lasting exceptions, three temporary ones of which one still runs, and one entry in
    // interfaces_confianza make 2 + 1 + 1 = 4.
    e.excepciones = section.excepciones.size() + static_cast<uint64_t>(running) + section.interfaces_confianza.size();
    return e;
}

OperationHooks placeholder_operations(std::shared_ptr<Generation> generation) {
    OperationHooks h;
    h.collect_firewall_estado = [](ServiceState& state) {
        const auto cfg = state.current_config();
        // With no configuration published, a default record is returned instead of reading through
        // null.
        return cfg ? firewall_estado_from_config(cfg->firewall) : records::FirewallEstado{};
    };
    h.confirm_firewall_change = [](ServiceState&) -> Result<void, std::string> {
        return err(i18n::t("svc.fw.nothing_to_confirm"));
    };
    h.revert_firewall_change = [](ServiceState&) -> Result<void, std::string> {
        return err(i18n::t("svc.fw.nothing_pending"));
    };
    h.unblock_c2_address = [](ServiceState&, const config::FwAddress&) { return false; };
    // The lambda shares ownership, so the counter lives at least as long as this hook.
    h.firewall_generation = [generation](ServiceState&) { return generation->value(); };
    h.wait_firewall_generation = [generation](ServiceState&, uint64_t seen,
                                              std::chrono::steady_clock::time_point until) {
        (void)generation->wait_beyond(seen, until);
    };
    h.check_updates = [](ServiceState&, const std::atomic<bool>&) -> Result<std::optional<uint32_t>, std::string> {
        return err(i18n::t("updates.disabled"));
    };
    h.telemetry_collect = [](ServiceState&) -> Result<TelemetryPending, std::string> {
        return err(i18n::t("svc.tel.deliver_failed"));
    };
    h.send_telemetry = [](ServiceState&, const std::atomic<bool>&) -> Result<records::Entrega, std::string> {
        return err(i18n::t("svc.tel.deliver_failed"));
    };
    return h;
}

}  // namespace vorlandmere::service
