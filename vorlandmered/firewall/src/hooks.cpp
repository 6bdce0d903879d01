#include "vorlandmere/firewall_service/hooks.hpp"

#include <atomic>
#include <utility>

#include "vorlandmere/base/thread.hpp"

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

void install_firewall_hooks(service::ModuleHooks& hooks, FirewallSetup setup) {
    hooks.make_firewall_shared = [c2 = setup.c2] { return std::make_shared<FirewallState>(c2); };
    auto restore = std::move(hooks.firewall_restore);
    hooks.firewall_restore = [restore = std::move(restore), interval = setup.c2_expiry_interval](
                                 const service::StatePtr& state, const config::Config& cfg) {
        start_c2_blocks(state->firewall, interval);
        if (restore) restore(state, cfg);
    };
    hooks.block_c2_from_file = [](service::ServiceState& state, const config::Firewall& section,
                                  config::ResponseMode mode, int fd, const records::ScanReport& report) {
        if (state.firewall) firewall::block_c2_from_file(state.firewall->c2, section, mode, fd, report);
    };
    hooks.operations.unblock_c2_address = [](service::ServiceState& state, const config::FwAddress& address) {
        return state.firewall && state.firewall->c2.unblock(address);
    };
}

}  // namespace vorlandmere::firewall_service
