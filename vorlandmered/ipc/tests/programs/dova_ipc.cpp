// The service with the control socket on its fixed path and shorter waits,
// for tests only. Variables:
// - VORLANDMERE_TEST_IPC_RELOAD_MS, VORLANDMERE_TEST_IPC_FIREWALL_MS,
//   VORLANDMERE_TEST_IPC_INTEGRITY_MS: the limits of `reload`,
//   `firewall_apply` and `integrity_check`.
// - VORLANDMERE_TEST_IPC_HOLD_SECS: seconds a reload's firewall step takes.
// - VORLANDMERE_TEST_IPC_FIREWALL_STILL: the firewall step changes nothing,
//   so the firewall's change counter never rises.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/transport/transport.hpp"

using namespace vorlandmere;

namespace {

void set_ms(std::chrono::milliseconds& limit, const char* name) {
    if (const char* v = std::getenv(name)) limit = std::chrono::milliseconds(std::atol(v));
}

}  // namespace

int main(int argc, char** argv) {
    service::ModuleHooks h = service::default_hooks();
    ipc::ServerOptions o;
    o.path = transport::kControlSocketPath;
    set_ms(o.limits.reload, "VORLANDMERE_TEST_IPC_RELOAD_MS");
    set_ms(o.limits.firewall_apply, "VORLANDMERE_TEST_IPC_FIREWALL_MS");
    set_ms(o.limits.integrity, "VORLANDMERE_TEST_IPC_INTEGRITY_MS");
    h.ipc_start = [o](const service::StatePtr& state) { return ipc::start_server(state, o); };

    const bool still = std::getenv("VORLANDMERE_TEST_IPC_FIREWALL_STILL") != nullptr;
    const char* hold = std::getenv("VORLANDMERE_TEST_IPC_HOLD_SECS");
    const int hold_secs = hold ? std::atoi(hold) : 0;
    auto reapply = h.firewall_reapply;
    h.firewall_reapply = [reapply, still, hold_secs](const service::StatePtr& state, const config::Firewall& fw) {
        if (hold_secs > 0) ::sleep(static_cast<unsigned>(hold_secs));
        if (!still) reapply(state, fw);
    };
    return service::daemon_main(argc, argv, h);
}
