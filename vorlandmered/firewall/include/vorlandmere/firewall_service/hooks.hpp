// The firewall's entries in the core's module hooks.
#pragma once

#include <chrono>
#include <memory>

#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/firewall_service/apply.hpp"
#include "vorlandmere/firewall_service/state.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::firewall_service {

struct FirewallSetup {
    firewall::C2Settings c2;  // state folder, clocks, nft
    std::chrono::nanoseconds c2_expiry_interval = firewall::kC2ExpiryInterval;
    ApplySettings apply;  // render host, countdown
    // What the start may spend on nft and systemctl in all.
    std::chrono::nanoseconds start_budget = firewall::kStartBudget;
};

// The C2 part of the start: the list from `c2.tsv`, one expiry pass, then
// the thread "firewall-c2" holding the state (never joined).
void start_c2_blocks(const std::shared_ptr<FirewallState>& state,
                     std::chrono::nanoseconds interval = firewall::kC2ExpiryInterval);

// The thread "firewall-estado" running the background refresh of the
// figures the status requests show (never joined).
void start_figures_refresh(const std::shared_ptr<FirewallState>& state);

// Fills `make_firewall_shared`, the restore at start (the C2 part above,
// then the confirmed or configured section, then the figures' refresh), the re-apply on reload,
// `firewall_active`, `block_c2_from_file`, and the operations status, C2
// removal, confirm, revert and change counter.
void install_firewall_hooks(service::ModuleHooks& hooks, FirewallSetup setup = {});

}  // namespace vorlandmere::firewall_service
