// vorlandmere-dova: the protection service.
#include "vorlandmere/console/client.hpp"
#include "vorlandmere/firewall_service/hooks.hpp"
#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/realtime/instance.hpp"
#include "vorlandmere/sensors/module_rule.hpp"
#include "vorlandmere/sensors/start.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/telemetria/telemetria.hpp"
#include "vorlandmere/tuberia/pipeline_rule.hpp"
#include "vorlandmere/tuberia/ptrace_rule.hpp"
#include "vorlandmere/updates/updates.hpp"
#ifdef VORLANDMERE_TEST_BUNDLE_KEYS
#include "vorlandmere/updates/testing/test_bundle_key.hpp"
#endif

// Fills one hook record and hands it to the service. `default_hooks()` comes first because the
// later steps replace entries in its result; assigning it afterwards would put the defaults back
// over the installed modules.
int main(int argc, char** argv) {
    vorlandmere::service::ModuleHooks hooks = vorlandmere::service::default_hooks();
    vorlandmere::realtime::install_realtime_hooks(hooks);
    hooks.ipc_start = vorlandmere::ipc::ipc_start;
    hooks.console_start = vorlandmere::console::console_start;
    vorlandmere::sensors::StartSetup sensors;
    // The rules have to be in place before `sensors` is moved into the hooks below; a change made
    // after that would not reach them.
    sensors.policy.rules.module = vorlandmere::sensors::module_rule;
    sensors.policy.rules.ptrace = vorlandmere::tuberia::ptrace_rule;
    sensors.policy.rules.pipeline = vorlandmere::tuberia::make_pipeline_rule();
    vorlandmere::sensors::install_sensor_hooks(hooks, std::move(sensors));
    vorlandmere::firewall_service::install_firewall_hooks(hooks);
    vorlandmere::telemetria::install_telemetry_hooks(hooks);
    vorlandmere::updates::install_update_hooks(hooks);
#ifdef VORLANDMERE_TEST_BUNDLE_KEYS
    // The test build: bundles signed with the build's throw-away key.
    hooks.bundle_keys = vorlandmere::updates::testing::test_bundle_keys();
#endif
    // The record is passed by const reference and lives in this frame. `daemon_main` ends the
    // process itself, so `hooks` stays valid while module threads are still running.
    return vorlandmere::service::daemon_main(argc, argv, hooks);
}
