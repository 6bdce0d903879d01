// The service with the control socket on its fixed path and shorter waits,
// for tests only. Variables:
// - VORLANDMERE_TEST_IPC_RELOAD_MS, VORLANDMERE_TEST_IPC_FIREWALL_MS,
//   VORLANDMERE_TEST_IPC_INTEGRITY_MS: the limits of `reload`,
//   `firewall_apply` and `integrity_check`.
// - VORLANDMERE_TEST_IPC_GATE: a socket the test listens on (sequenced
//   packets). Every reload signal sent is told there ("signal", once sent),
//   and every reload's firewall step waits there ("reload") until the test
//   answers or closes the connection; without a listener nothing waits.
// - VORLANDMERE_TEST_IPC_FIREWALL_STILL: the firewall step changes nothing,
//   so the firewall's change counter never rises.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/transport/transport.hpp"

using namespace vorlandmere;

namespace {

void set_ms(std::chrono::milliseconds& limit, const char* name) {
    if (const char* v = std::getenv(name)) limit = std::chrono::milliseconds(std::atol(v));
}

// Tells the gate `what`; with `hold`, returns only once the test answers or
// lets go. A gate that is not there holds nothing.
void tell_gate(const std::string& gate, std::string_view what, bool hold) {
    auto c = transport::connect_control_socket(gate);
    if (c.is_err() || transport::send_packet(c->get(), what).is_err()) return;
    if (hold) (void)transport::recv_packet(c->get());
}

}  // namespace

int main(int argc, char** argv) {
    service::ModuleHooks h = service::default_hooks();
    ipc::ServerOptions o;
    o.path = transport::kControlSocketPath;
    set_ms(o.limits.reload, "VORLANDMERE_TEST_IPC_RELOAD_MS");
    set_ms(o.limits.firewall_apply, "VORLANDMERE_TEST_IPC_FIREWALL_MS");
    set_ms(o.limits.integrity, "VORLANDMERE_TEST_IPC_INTEGRITY_MS");
    const char* gate_env = std::getenv("VORLANDMERE_TEST_IPC_GATE");
    const std::string gate = gate_env ? gate_env : "";
    h.ipc_start = [o, gate](const service::StatePtr& state) {
        if (!gate.empty()) {
            state->send_reload_signal = [gate, send = state->send_reload_signal] {
                const int e = send();
                tell_gate(gate, "signal", false);
                return e;
            };
        }
        return ipc::start_server(state, o);
    };

    const bool still = std::getenv("VORLANDMERE_TEST_IPC_FIREWALL_STILL") != nullptr;
    auto reapply = h.firewall_reapply;
    h.firewall_reapply = [reapply, still, gate](const service::StatePtr& state, const config::Firewall& fw) {
        if (!gate.empty()) tell_gate(gate, "reload", true);
        if (!still) reapply(state, fw);
    };
    return service::daemon_main(argc, argv, h);
}
