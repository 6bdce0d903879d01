// The protection service with the console client, trusting the build's
// test authority: what the end-to-end tests start. Never installed.
#include "vorlandmere/console/client.hpp"
#include "vorlandmere/service/daemon.hpp"

int main(int argc, char** argv) {
    vorlandmere::service::ModuleHooks hooks = vorlandmere::service::default_hooks();
    hooks.console_start = vorlandmere::console::console_start;
    return vorlandmere::service::daemon_main(argc, argv, hooks);
}
