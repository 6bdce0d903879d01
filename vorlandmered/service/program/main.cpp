// vorlandmere-dova: the protection service.
#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/sensors/start.hpp"
#include "vorlandmere/service/daemon.hpp"

int main(int argc, char** argv) {
    vorlandmere::service::ModuleHooks hooks = vorlandmere::service::default_hooks();
    hooks.ipc_start = vorlandmere::ipc::ipc_start;
    vorlandmere::sensors::install_sensor_hooks(hooks);
    return vorlandmere::service::daemon_main(argc, argv, hooks);
}
