// vorlandmere-dova: the protection service.
#include "vorlandmere/service/daemon.hpp"

int main(int argc, char** argv) {
    return vorlandmere::service::daemon_main(argc, argv, vorlandmere::service::default_hooks());
}
