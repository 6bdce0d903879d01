// The service's one firewall state, shared by reference count between the
// core, the control socket and the firewall's own threads. It holds four
// locks, always taken in this order when more than one is needed: the
// status lock, the firewall lock, then the C2 lock; the change counter's
// lock stands alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/service/operations.hpp"

namespace vorlandmere::firewall_service {

enum class FirewallMode : uint8_t { Principal = 0, Complementario = 1, None = 2 };

// A change that is live but not yet confirmed.
struct PendingChange {
    std::string toml;  // the `[firewall]` section of the change
    // The table as listed before the first unconfirmed change of a series;
    // none when it did not exist then.
    std::optional<std::string> previous_listing;
    // When that listing was taken: a revert ages its element timeouts by the
    // time since.
    std::chrono::steady_clock::time_point listed_at;
    std::chrono::steady_clock::time_point deadline;
    uint64_t serial = 0;  // tells a confirmation timer whether its change is still the pending one
};

// What the firewall lock guards.
struct AppliedState {
    std::optional<PendingChange> pending;
    std::optional<std::string> error;         // of the last application or automatic revert
    std::optional<std::string> applied_text;  // the rule set last applied, or the listing a revert restored
    bool reverted = false;
    bool unconfirmed = false;
    FirewallMode mode = FirewallMode::None;
};

}  // namespace vorlandmere::firewall_service

namespace vorlandmere::service {

// Defined here, held by the core only through a pointer.
struct FirewallShared {
    explicit FirewallShared(firewall::C2Settings c2_settings = {}) : c2(std::move(c2_settings)) {}
    FirewallShared(const FirewallShared&) = delete;
    FirewallShared& operator=(const FirewallShared&) = delete;

    // The C2 block list, behind its own lock.
    firewall::C2BlockList c2;
    // The firewall generation: raised with a wake-up after every apply
    // decision, confirm and revert.
    Generation generation;
    // The firewall lock and its data.
    std::mutex mu;
    firewall_service::AppliedState applied;
    // Serialises status collections among themselves. They hold the
    // firewall lock only to copy `applied`, never across an nft run, so a
    // confirmation timer that falls due is not kept waiting behind them.
    std::mutex status_mu;
};

}  // namespace vorlandmere::service

namespace vorlandmere::firewall_service {

using FirewallState = service::FirewallShared;

// Raises the generation and wakes its waiters; called after the firewall
// lock is released.
inline void notify_firewall_change(FirewallState& state) { state.generation.raise(); }

}  // namespace vorlandmere::firewall_service
