// The service's one firewall state, shared by reference count between the
// core, the control socket and the firewall's own threads. It holds five
// locks, always taken in this order when more than one is needed: the
// measuring lock, the firewall lock, the C2 lock, then the figures lock; the
// change counter's lock stands alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/firewall/render.hpp"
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
    // The rule set last rendered and applied; none after a revert or with
    // the firewall off. A section that renders the same but for the timers
    // is not applied again, which would empty the ban sets.
    std::optional<firewall::RenderedRuleset> applied_rules;
    bool reverted = false;
    bool unconfirmed = false;
    FirewallMode mode = FirewallMode::None;
};

// What the status requests show of the kernel and the host. Measuring takes
// an nft run and a systemctl run per other firewall: the nft part is done
// when the firewall changes and by a status request whose figures are older
// than a second, the systemctl part in the background.
struct FirewallFigures {
    bool measured = false;        // once at least
    bool nft_disponible = false;  // nft found
    bool table = false;           // nft lists the table
    std::vector<std::string> castigados;
    uint64_t c2 = 0;  // elements of the two C2 sets
    std::vector<std::string> otros;
    std::chrono::steady_clock::time_point table_at{}, full_at{};  // when measured
};

// What a request that read stale figures asks the background refresh for.
enum FiguresWanted : uint8_t { kWantNothing = 0, kWantTable = 1, kWantAll = 2 };

}  // namespace vorlandmere::firewall_service

namespace vorlandmere::service {

// Defined here, held by the core only through a pointer.
struct FirewallShared {
    explicit FirewallShared(firewall::C2Settings c2_settings = {},
                            std::function<std::vector<std::string>()> other_firewalls_check = {})
        : c2(std::move(c2_settings)), other_firewalls(std::move(other_firewalls_check)) {}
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
    // The measuring lock: serialises the nft and systemctl runs that measure
    // the figures. It is never held with the firewall lock across a run, so
    // a confirmation timer that falls due is not kept waiting behind them.
    std::mutex status_mu;
    // Which other firewalls run; none asked when empty.
    std::function<std::vector<std::string>()> other_firewalls;
    // The configuration file, whose firewall section a revert puts back to
    // the confirmed one; none when empty. Set once at start.
    std::string config_path;

    // The figures lock and its data, with the background refresh's wake-up.
    std::mutex figures_mu;
    firewall_service::FirewallFigures figures;
    std::condition_variable figures_wake;
    // Read by every `status` without a lock: the table as last measured,
    // when (the state clock's monotonic time, nanoseconds), and what
    // requests asked to refresh.
    std::atomic<bool> table_present{false};
    // (state clock; the lowest value: never measured)
    std::atomic<int64_t> table_at_ns{std::numeric_limits<int64_t>::min()},
        full_at_ns{std::numeric_limits<int64_t>::min()};
    std::atomic<uint8_t> wanted{firewall_service::kWantNothing};
    // Set when a change took its figures from the table it put in force, so
    // the change's own listing is spared; the serial tells a measure that
    // listed before such figures to drop its older result.
    std::atomic<bool> figures_noted{false};
    std::atomic<uint64_t> figures_serial{0};
};

}  // namespace vorlandmere::service

namespace vorlandmere::firewall_service {

using FirewallState = service::FirewallShared;

// What every path that changes the firewall (apply, confirm, revert, the
// timer's revert, start and reload) calls once the firewall lock is
// released: lists the table again for the figures unless the change noted
// them itself, then raises the generation and wakes its waiters, so whoever
// waited sees the new state. In status.cpp.
void notify_firewall_change(FirewallState& state);

// The figures of the table the caller has just put in force or listed: a
// rendered rule set or a listing (its sets' elements; the ban sets of a
// table just made are empty), or none when there is no table. Called with
// the firewall lock held; the next notify_firewall_change lists nothing.
void note_table_figures(FirewallState& state, const std::optional<std::string>& table);

}  // namespace vorlandmere::firewall_service
