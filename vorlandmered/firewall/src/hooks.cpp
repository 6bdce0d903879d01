#include "vorlandmere/firewall_service/hooks.hpp"

#include <atomic>
#include <utility>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/firewall_service/apply.hpp"
#include "vorlandmere/firewall_service/status.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/notify.hpp"

namespace vorlandmere::firewall_service {

void start_c2_blocks(const std::shared_ptr<FirewallState>& state, std::chrono::nanoseconds interval) {
    if (!state) return;
    state->c2.load();
    state->c2.expire();
    // The service never stops this thread: it ends with the process.
    static const std::atomic<bool> never{false};
    try {
        spawn_named("firewall-c2", [state, interval] { firewall::c2_expiry_loop(state->c2, never, interval); })
            .detach();
    } catch (const std::system_error&) {
        // Without the thread, expired blocks stay until the next start.
    }
}

void start_figures_refresh(const std::shared_ptr<FirewallState>& state) {
    if (!state) return;
    static const std::atomic<bool> never{false};
    try {
        spawn_named("firewall-estado", [state] { figures_refresh_loop(*state, never); }).detach();
    } catch (const std::system_error&) {
        // Without the thread the figures change only with the firewall.
    }
}

namespace {

// What the rest of the start may take after the firewall's step.
constexpr std::chrono::seconds kStartMargin{15};

}  // namespace

void install_firewall_hooks(service::ModuleHooks& hooks, FirewallSetup setup) {
    hooks.make_firewall_shared = [c2 = setup.c2, others = setup.apply.host.other_firewalls] {
        return std::make_shared<FirewallState>(c2, others);
    };
    hooks.firewall_restore = [interval = setup.c2_expiry_interval, apply = setup.apply, budget = setup.start_budget](
                                 const service::StatePtr& state, const config::Config& cfg) {
        if (!state->firewall) return;
        // A hung nft may hold the start for the whole budget: the service
        // manager is told to wait that long (and a margin for what follows)
        // from here, and the budget ends every run of this step together.
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(budget + kStartMargin);
        service::notify_service_manager("EXTEND_TIMEOUT_USEC=" + std::to_string(wait.count()));
        firewall::RunBudget runs(budget);
        state->firewall->config_path = state->config_path;
        start_c2_blocks(state->firewall, interval);
        firewall_start(state->firewall, cfg.firewall, apply);
        // The other firewalls, which the change itself did not ask for; a
        // firewall that is off has asked for none so far.
        if (cfg.firewall.enabled) measure_firewall(*state->firewall, true);
        start_figures_refresh(state->firewall);
    };
    hooks.firewall_reapply = [apply = setup.apply](const service::StatePtr& state, const config::Firewall& section) {
        if (state->firewall) firewall_reload(state->firewall, section, apply);
    };
    hooks.firewall_stop = [](service::ServiceState& state) {
        if (state.firewall) firewall_stop(*state.firewall);
    };
    hooks.firewall_restore_confirmed = [c2 = setup.c2, apply = setup.apply] {
        return restore_confirmed_firewall(c2, apply);
    };
    hooks.firewall_active = [](const service::ServiceState& state) {
        const auto cfg = state.current_config();
        return state.firewall && cfg && firewall_active(*state.firewall, cfg->firewall);
    };
    hooks.operations.collect_firewall_estado = [host = setup.apply.host](service::ServiceState& state) {
        const auto cfg = state.current_config();
        const config::Firewall section = cfg ? cfg->firewall : config::Firewall{};
        if (!state.firewall) return service::firewall_estado_from_config(section);
        return collect_firewall_estado(*state.firewall, section, host);
    };
    hooks.block_c2_from_file = [](service::ServiceState& state, const config::Firewall& section,
                                  config::ResponseMode mode, int fd, const records::ScanReport& report) {
        if (state.firewall) firewall::block_c2_from_file(state.firewall->c2, section, mode, fd, report);
    };
    hooks.operations.unblock_c2_address = [](service::ServiceState& state, const config::FwAddress& address) {
        return state.firewall && state.firewall->c2.unblock(address);
    };
    hooks.operations.confirm_firewall_change = [](service::ServiceState& state) -> Result<void, std::string> {
        if (!state.firewall) return err(i18n::t("svc.fw.nothing_to_confirm"));
        return confirm_firewall_change(*state.firewall);
    };
    hooks.operations.revert_firewall_change = [](service::ServiceState& state) -> Result<void, std::string> {
        if (!state.firewall) return err(i18n::t("svc.fw.nothing_pending"));
        return revert_firewall_change(*state.firewall);
    };
    hooks.operations.firewall_generation = [](service::ServiceState& state) -> uint64_t {
        return state.firewall ? state.firewall->generation.value() : 0;
    };
    hooks.operations.wait_firewall_generation = [](service::ServiceState& state, uint64_t seen,
                                                   std::chrono::steady_clock::time_point until) {
        if (state.firewall) (void)state.firewall->generation.wait_beyond(seen, until);
    };
}

}  // namespace vorlandmere::firewall_service
