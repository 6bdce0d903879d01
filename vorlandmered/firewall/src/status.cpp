#include "vorlandmere/firewall_service/status.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/service/operations.hpp"

namespace vorlandmere::firewall_service {

namespace {

std::string utc_date(int64_t unix_seconds) {
    const CivilTime c = to_civil(DateTime{unix_seconds, 0, 0});
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u", c.year, c.month, c.day);
    return buf;
}

// What a status needs of the state behind the firewall lock.
struct AppliedCopy {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::string> error;
    bool reverted = false;
    bool unconfirmed = false;
    FirewallMode mode = FirewallMode::None;
};

AppliedCopy copy_applied(FirewallState& state) {
    std::lock_guard lk(state.mu);
    const AppliedState& a = state.applied;
    AppliedCopy c;
    if (a.pending) c.deadline = a.pending->deadline;
    c.error = a.error;
    c.reverted = a.reverted;
    c.unconfirmed = a.unconfirmed;
    c.mode = a.mode;
    return c;
}

using Steady = std::chrono::steady_clock;
constexpr std::chrono::seconds kFiguresFresh{1};

int64_t steady_ns(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The state's monotonic clock: what the figures' ages are counted on.
Steady::time_point mono_now(const FirewallState& state) {
    const auto& clock = state.c2.settings().clock;
    return clock.monotonic ? clock.monotonic() : Steady::now();
}

bool fresh(FirewallState& state, FiguresWanted what) {
    const int64_t at = (what == kWantAll ? state.full_at_ns : state.table_at_ns).load(std::memory_order_relaxed);
    return at != std::numeric_limits<int64_t>::min() &&
           steady_ns(mono_now(state)) - at < std::chrono::nanoseconds(kFiguresFresh).count();
}

std::atomic<int64_t>& measured_at(FirewallState& state, FiguresWanted what) {
    return what == kWantAll ? state.full_at_ns : state.table_at_ns;
}

// A reader's request for figures newer than a second; the refresh thread is
// woken only by the first of a burst.
void want_fresh(FirewallState& state, FiguresWanted what) {
    if (fresh(state, what)) return;
    if (state.wanted.fetch_or(what) != kWantNothing) return;
    { std::lock_guard lk(state.figures_mu); }
    state.figures_wake.notify_one();
}

std::vector<std::string> elements_of_pair(std::string_view listing, std::string_view four, std::string_view six) {
    auto words = firewall::table_set_element_words(listing, four);
    auto more = firewall::table_set_element_words(listing, six);
    words.insert(words.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return words;
}

// What cuts even open connections in the section in force: its blocked
// entries and, with C2 blocking on, the C2 addresses in force. A session
// from one of them is not kept, whatever its state.
std::vector<config::FwAddress> blocking_entries(FirewallState& state, const config::Firewall& section) {
    std::vector<config::FwAddress> out;
    for (const auto& text : section.bloqueadas)
        if (auto a = config::parse_fw_address(text); a.is_ok()) out.push_back(*a);
    if (section.bloquear_c2)
        for (auto a : state.c2.active_addresses()) {
            a.prefix = a.family == config::FwAddress::Family::V4 ? 32 : 128;
            out.push_back(a);
        }
    return out;
}

}  // namespace

std::vector<std::string> c2_entries_for_status(const std::vector<firewall::C2Entry>& entries, int64_t now) {
    std::vector<std::string> lines;
    for (const auto& e : entries) {
        if (e.expiry <= now) continue;
        lines.push_back(e.address.to_string() + "  " + utc_date(e.expiry) + "  (" + e.name + ")");
    }
    return lines;
}

std::string ssh_session_line(const firewall::SshSession& session) {
    return session.remote.to_string() + " \u2192 :" + std::to_string(session.local_port);
}

namespace {

// The measure itself; the caller holds the measuring lock.
// The figures of a table listing (or rendering) into `f`.
void table_figures(FirewallFigures& f, const std::optional<std::string>& listing) {
    f.table = listing.has_value();
    // One listing holds every set; without the table there are none.
    f.castigados.clear();
    f.c2 = 0;
    if (listing) {
        f.castigados = elements_of_pair(*listing, "castigo4", "castigo6");
        f.c2 = elements_of_pair(*listing, firewall::kC2Set4, firewall::kC2Set6).size();
    }
}

void store_figures(FirewallState& state, const FirewallFigures& f, bool all) {
    state.table_present.store(f.table, std::memory_order_relaxed);
    state.table_at_ns.store(steady_ns(f.table_at), std::memory_order_relaxed);
    if (all) state.full_at_ns.store(steady_ns(f.full_at), std::memory_order_relaxed);
}

void measure_locked(FirewallState& state, bool all) {
    const firewall::NftOptions& nft = state.c2.settings().nft;
    const uint64_t serial = state.figures_serial.load();
    FirewallFigures f;
    {
        std::lock_guard lk(state.figures_mu);
        f = state.figures;
    }
    // `nft -f` replaces the table in one transaction, so a listing never
    // shows half a change.
    f.nft_disponible = firewall::find_nft(nft).has_value();
    const std::optional<std::string> listing =
        f.nft_disponible ? firewall::nft_list_table(nft) : std::optional<std::string>();
    table_figures(f, listing);
    if (all) f.otros = state.other_firewalls ? state.other_firewalls() : std::vector<std::string>{};
    const auto now = mono_now(state);
    f.measured = true;
    f.table_at = now;
    if (all) f.full_at = now;
    std::lock_guard lk(state.figures_mu);
    // A change noted newer figures while this one listed: its table stands,
    // and only the other firewalls are taken from here.
    if (state.figures_serial.load() != serial) {
        if (!all) return;
        state.figures.otros = f.otros;
        state.figures.full_at = now;
        state.full_at_ns.store(steady_ns(now), std::memory_order_relaxed);
        return;
    }
    state.figures = f;
    store_figures(state, f, all);
}

}  // namespace

void measure_firewall(FirewallState& state, bool all) {
    std::lock_guard measuring(state.status_mu);
    measure_locked(state, all);
}

void notify_firewall_change(FirewallState& state) {
    // The other firewalls do not change with ours: they are asked for at
    // start and by the background refresh.
    if (!state.figures_noted.exchange(false)) measure_firewall(state, false);
    state.generation.raise();
}

void note_table_figures(FirewallState& state, const std::optional<std::string>& table) {
    std::lock_guard lk(state.figures_mu);
    FirewallFigures f = state.figures;
    table_figures(f, table);
    f.nft_disponible = true;
    f.measured = true;
    f.table_at = mono_now(state);
    state.figures = f;
    store_figures(state, f, false);
    state.figures_serial.fetch_add(1);
    state.figures_noted.store(true);
}

void figures_refresh_loop(FirewallState& state, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        uint8_t what = kWantNothing;
        {
            std::unique_lock lk(state.figures_mu);
            state.figures_wake.wait_for(lk, std::chrono::milliseconds(500),
                                        [&] { return stop.load() || state.wanted.load() != kWantNothing; });
            what = state.wanted.exchange(kWantNothing);
        }
        if (what == kWantNothing) continue;
        const bool all = (what & kWantAll) != 0;
        // At most once a second, counting the measures after changes too.
        const int64_t next = measured_at(state, all ? kWantAll : kWantTable).load() +
                             std::chrono::nanoseconds(kFiguresFresh).count();
        const int64_t now = steady_ns(mono_now(state));
        if (next > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        if (stop.load()) return;
        measure_firewall(state, all);
    }
}

records::FirewallEstado collect_firewall_estado(FirewallState& state, const config::Firewall& section,
                                                const firewall::RenderHost& host) {
    const Clock& clock = state.c2.settings().clock;
    // `habilitado`, `reglas` and `excepciones` come from the section alone.
    records::FirewallEstado e = service::firewall_estado_from_config(section);

    const int64_t now = clock.wall ? clock.wall().unix_seconds : utc_now().unix_seconds;
    e.c2_lista = c2_entries_for_status(state.c2.entries(), now);

    const AppliedCopy applied = copy_applied(state);
    const auto mono = clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();
    // What the kernel holds is measured here when the figures are older than
    // a second (one listing; a request that waited for another's measure
    // takes that one); the other firewalls stay the background's.
    if (!fresh(state, kWantTable)) {
        std::lock_guard measuring(state.status_mu);
        if (!fresh(state, kWantTable)) measure_locked(state, false);
    }
    FirewallFigures f;
    {
        std::lock_guard lk(state.figures_mu);
        f = state.figures;
    }
    want_fresh(state, kWantAll);
    e.nft_disponible = f.nft_disponible;
    e.activo = f.table;
    e.castigados = std::move(f.castigados);
    e.c2 = f.c2;
    e.otros = std::move(f.otros);
    switch (applied.mode) {
        case FirewallMode::Principal: e.modo = "principal"; break;
        case FirewallMode::Complementario: e.modo = "complementario"; break;
        case FirewallMode::None:
            if (section.modo == "principal" || section.modo == "complementario")
                e.modo = section.modo;
            else
                e.modo = e.otros.empty() ? "principal" : "complementario";
            break;
    }
    if (applied.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*applied.deadline - mono).count();
        e.pendiente_segundos = left > 0 ? static_cast<uint64_t>(left) : 0;
    }
    e.sin_confirmar = applied.unconfirmed;
    e.revertido = applied.reverted;
    if (applied.error) e.error = firewall::summarize_nft_error(*applied.error);
    if (host.ssh_sessions) {
        const auto blocked = blocking_entries(state, section);
        for (const auto& s : host.ssh_sessions())
            if (std::none_of(blocked.begin(), blocked.end(),
                             [&](const config::FwAddress& b) { return b.contains(s.remote); }))
                e.sesiones_ssh.push_back(ssh_session_line(s));
    }
    return e;
}

bool firewall_active(FirewallState& state, const config::Firewall& section) {
    if (!section.enabled) return false;
    want_fresh(state, kWantTable);
    return state.table_present.load(std::memory_order_relaxed);
}

}  // namespace vorlandmere::firewall_service
