// The nftables script of the firewall's one table, `inet vorlandmere_anv`,
// rendered from the `[firewall]` section. The script deletes and declares
// the table anew, so one application replaces the whole previous state.
// Rendering is pure: the host facts it needs (other firewalls,
// the time) come in from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/firewall/ssh_sessions.hpp"

namespace vorlandmere::firewall {

// The longest timeout a set element is given: older kernels keep element
// timeouts in 32-bit milliseconds (49.7 days). New exceptions longer than
// this are refused; one written by hand leaves the set after this time
// unless the table is rendered again before.
inline constexpr std::chrono::seconds kMaxTemporaryTimeout{config::kFwTemporaryMaxSeconds};

struct RenderContext {
    std::vector<config::FwAddress> c2_addresses;  // single hosts
    int64_t now = 0;                              // Unix seconds, UTC
    bool complementario = false;
};

// What the renderer and the status ask of the host; the service passes the
// real probes, tests their own. The SSH sessions are the status's only: open
// connections keep passing by their connection state, so the rule set names
// none.
struct RenderHost {
    std::function<std::vector<std::string>()> other_firewalls;  // active firewall services
    std::function<std::vector<SshSession>()> ssh_sessions;
    std::function<int64_t()> now;
};

// The service's host: `other_firewalls` with its time limit, the SSH
// sessions under /proc, and the system clock.
RenderHost default_render_host();

// One element of a temporary set as the kernel holds it: its piece and the
// moment (Unix seconds) its timeout ends.
struct TimedElement {
    std::string set;
    std::string piece;
    int64_t end = 0;
    bool operator==(const TimedElement&) const = default;
};

struct RenderedRuleset {
    std::string text;
    bool complementario = false;
    // The text without the temporary sets' elements, and those elements with
    // their ends: the elements carry the time left, so the same section
    // renders another text every second.
    std::string fixed;
    std::vector<TimedElement> timed;
    int64_t now = 0;  // when it was rendered (Unix seconds)
};

// Whether putting `next` in force would change nothing
// but the timers of what `before` put in force: the same rules and sets,
// and the same temporary elements with the same ends, once those whose time
// ran out are left aside, as the kernel has already dropped them. Applying
// it anyway would re-create the table and empty the ban sets.
bool same_but_timers(const RenderedRuleset& before, const RenderedRuleset& next);

// Decides the mode, gathers the context and renders. `c2_addresses` is
// ignored when `bloquear_c2` is off. The error is the message of the first
// entry that does not parse.
Result<RenderedRuleset, std::string> render_ruleset(const config::Firewall& fw,
                                                    const std::vector<config::FwAddress>& c2_addresses,
                                                    const RenderHost& host);

Result<std::string, std::string> render_ruleset_text(const config::Firewall& fw, const RenderContext& ctx);

// Steps of the renderer, each appending to `text`.
// With `prefixes` the sets take address ranges (merged where they touch);
// without, single hosts only.
void render_set_pair(std::string& text, std::string_view base_name, const std::vector<config::FwAddress>& entries,
                     bool prefixes = true);
// `temporal4` and `temporal6`: the temporary exceptions still running at
// `now`, as disjoint pieces whose kernel timeout is the time left, so each
// ends on time without another rendering.
void render_temporary_sets(std::string& text, const std::vector<config::FwTemporary>& entries, int64_t now);
void render_rule(std::string& text, const config::FwRule& rule);
void render_chain_tail(std::string& text, bool registrar, bool strict, std::string_view policy);

// Attempts per minute for the brute-force meter: ceil(attempts * 60 /
// window), at least 1; a window of 0 counts as 1.
uint64_t brute_force_rate(uint32_t attempts, uint32_t window_secs);

}  // namespace vorlandmere::firewall
