// The firewall's status record for the control socket: the configured and
// the effective state, the probation countdown, what the kernel's sets hold
// and the SSH sessions the anti-lockout rules protect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/firewall/ssh_sessions.hpp"
#include "vorlandmere/firewall_service/state.hpp"
#include "vorlandmere/records/firewall_estado.hpp"

namespace vorlandmere::firewall_service {

// "198.18.0.5  2026-03-01  (Trojan.X)" for each entry still in force at
// `now` (Unix seconds), in list order; the date is the expiry's in UTC.
std::vector<std::string> c2_entries_for_status(const std::vector<firewall::C2Entry>& entries, int64_t now);

// "192.0.2.10 → :22".
std::string ssh_session_line(const firewall::SshSession& session);

// Lists the table once (the table's presence and its sets' elements) and,
// with `all`, asks which other firewalls run; stores what they say as the
// state's figures. An nft that is missing or fails gives empty or false
// values. Serialised by the measuring lock.
void measure_firewall(FirewallState& state, bool all);

// Never fails. What the kernel holds (the table, the ban and C2 sets) is
// measured first, with one nft listing, when its figures are older than a
// second, so a ban or a table removed by hand shows at once; which other
// firewalls run comes from the background refresh, asked for here when
// older than a second. `section` is the configuration in
// force; the host supplies the SSH sessions, the state's clock the time.
records::FirewallEstado collect_firewall_estado(FirewallState& state, const config::Firewall& section,
                                                const firewall::RenderHost& host);

// Whether the table is in force: the section is enabled and the table was
// there when last measured (asking for a new measure when that is more than a
// second ago). Cheap enough for every `status`.
bool firewall_active(FirewallState& state, const config::Firewall& section);

// The background refresh: measures what requests asked for, at most once a
// second for each kind, until `stop` is set (seen within half a second).
void figures_refresh_loop(FirewallState& state, const std::atomic<bool>& stop);

}  // namespace vorlandmere::firewall_service
