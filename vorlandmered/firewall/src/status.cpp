#include "vorlandmere/firewall_service/status.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>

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

std::vector<std::string> elements_of_pair(std::string_view four, std::string_view six,
                                          const firewall::NftOptions& nft) {
    auto words = firewall::nft_list_set(four, nft);
    auto more = firewall::nft_list_set(six, nft);
    words.insert(words.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return words;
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

records::FirewallEstado collect_firewall_estado(FirewallState& state, const config::Firewall& section,
                                                const firewall::RenderHost& host) {
    const Clock& clock = state.c2.settings().clock;
    const firewall::NftOptions& nft = state.c2.settings().nft;
    // `habilitado`, `reglas` and `excepciones` come from the section alone.
    records::FirewallEstado e = service::firewall_estado_from_config(section);

    const int64_t now = clock.wall ? clock.wall().unix_seconds : utc_now().unix_seconds;
    e.c2_lista = c2_entries_for_status(state.c2.entries(), now);

    std::lock_guard serial(state.status_mu);
    const AppliedCopy applied = copy_applied(state);
    const auto mono = clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();

    // Everything below runs without the firewall lock. `nft -f` replaces
    // the table in one transaction, so a listing never shows half a change.
    e.nft_disponible = firewall::find_nft(nft).has_value();
    if (e.nft_disponible) {
        e.activo = firewall::nft_list_table(nft).has_value();
        // Without the table its sets cannot be listed either.
        if (e.activo) {
            e.castigados = elements_of_pair("castigo4", "castigo6", nft);
            e.c2 = elements_of_pair(firewall::kC2Set4, firewall::kC2Set6, nft).size();
        }
    }
    e.otros = host.other_firewalls ? host.other_firewalls() : std::vector<std::string>{};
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
    if (host.ssh_sessions)
        for (const auto& s : host.ssh_sessions()) e.sesiones_ssh.push_back(ssh_session_line(s));
    return e;
}

bool firewall_active(const FirewallState& state, const config::Firewall& section) {
    return section.enabled && firewall::nft_list_table(state.c2.settings().nft).has_value();
}

}  // namespace vorlandmere::firewall_service
