// vorlandmere-dova: the protection service.
#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/service/daemon.hpp"

int main(int argc, char** argv) {
    vorlandmere::service::ModuleHooks hooks = vorlandmere::service::default_hooks();
    hooks.ipc_start = vorlandmere::ipc::ipc_start;
    return vorlandmere::service::daemon_main(argc, argv, hooks);
}
