#include "firewall_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::ipc {

namespace {

Response estado_reply(service::ServiceState& state) {
    return firewall_estado_to_value(state.operations.collect_firewall_estado(state));
}

Response after_change(service::ServiceState& state, Result<void, std::string> changed) {
    if (changed.is_err()) return error_reply(std::move(changed).error());
    return estado_reply(state);
}

}  // namespace

std::optional<config::FwAddress> parse_ip(std::string_view text) {
    // The rule language's address reader also takes networks; a block list
    // entry is one host.
    if (text.find('/') != std::string_view::npos) return std::nullopt;
    auto a = config::parse_fw_address(text);
    if (a.is_err()) return std::nullopt;
    return a.value();
}

Response firewall_status(service::ServiceState& state, bool administrator) {
    records::FirewallEstado e = state.operations.collect_firewall_estado(state);
    if (!administrator) {
        e.castigados.clear();
        e.sesiones_ssh.clear();
    }
    return firewall_estado_to_value(e);
}

Response firewall_apply(service::ServiceState& state, const TimeLimits& limits) {
    const uint64_t seen = state.operations.firewall_generation(state);
    // The reload re-reads the configuration and applies the firewall it
    // describes; only the main thread takes the signal.
    if (int e = state.send_reload_signal(); e != 0) return error_reply(os_error_text(e));
    // Running out of time is no error: the status tells what is in force.
    state.operations.wait_firewall_generation(state, seen, std::chrono::steady_clock::now() + limits.firewall_apply);
    return estado_reply(state);
}

Response firewall_confirm(service::ServiceState& state) {
    return after_change(state, state.operations.confirm_firewall_change(state));
}

Response firewall_revert(service::ServiceState& state) {
    return after_change(state, state.operations.revert_firewall_change(state));
}

Response firewall_c2_remove(service::ServiceState& state, std::string_view ip) {
    const auto address = parse_ip(ip);
    if (!address) return error_reply(i18n::t("svc.ipc.bad_ip", {{"ip", std::string(ip)}}));
    return success(Value(state.operations.unblock_c2_address(state, *address)));
}

}  // namespace vorlandmere::ipc
