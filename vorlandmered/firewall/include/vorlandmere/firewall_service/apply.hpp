// Applying the `[firewall]` section: directly, or on probation with a
// countdown that puts the previous table back unless someone confirms the
// change; the confirmed section kept in `confirmado.toml`; and the firewall
// steps of the service's start and reload.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/firewall_service/state.hpp"

namespace vorlandmere::firewall_service {

inline constexpr std::string_view kConfirmedFileName = "confirmado.toml";
// Present in the state folder exactly while a change is on probation.
inline constexpr std::string_view kPendingMarkerName = "pendiente";

// What applying needs besides the state: the host the renderer asks, and,
// for tests, a countdown shorter than `confirmar_segundos`. The state
// folder, clocks and nft options come from the state's C2 settings.
struct ApplySettings {
    firewall::RenderHost host = firewall::default_render_host();
    std::optional<std::chrono::nanoseconds> countdown;
};

// The confirmed section: none when the file is missing; the reason when it
// exists but cannot be read or read as a section.
Result<std::optional<config::Firewall>, std::string> read_confirmed_state(const std::string& folder);
// Creates the folder when missing and replaces the file atomically; errors
// are ignored (the next start writes the section in force again).
void write_confirmed_state(const std::string& folder, const config::Firewall& section);

// Applies a section now, without probation; the caller holds the firewall
// lock. True when the table is in the state the section asks for.
bool apply_firewall(FirewallState& state, const config::Firewall& section,
                    const std::vector<config::FwAddress>& c2_addresses, const ApplySettings& settings);

// The firewall steps of the service: once at start, after every reload.
void firewall_start(const std::shared_ptr<FirewallState>& state, const config::Firewall& configured,
                    const ApplySettings& settings);
void firewall_reload(const std::shared_ptr<FirewallState>& state, const config::Firewall& section,
                     const ApplySettings& settings);

// The error is the text shown to whoever asked. A revert also puts the
// configuration file's firewall section back to the confirmed one (logged);
// `unconfirmed` then stays false.
Result<void, std::string> confirm_firewall_change(FirewallState& state);
Result<void, std::string> revert_firewall_change(FirewallState& state);

// Body of the thread "firewall-confirmar": waits out the countdown, then
// reverts the change `serial` if it is still the pending one, the file's
// section with it.
void confirmation_timer(FirewallState& state, uint64_t serial, std::chrono::nanoseconds countdown);

// The service's stop: a change still on probation is reverted as its
// countdown would, so it never outlives the process.
void firewall_stop(FirewallState& state);

// After the service ended, whatever way (the unit's stop-post step): when
// the probation mark is there, the confirmed section is rendered, with the
// C2 blocks of `c2.tsv` in force, and applied; without the mark nothing is
// done. The error is the text to show.
Result<void, std::string> restore_confirmed_firewall(const firewall::C2Settings& c2, const ApplySettings& settings);

}  // namespace vorlandmere::firewall_service
