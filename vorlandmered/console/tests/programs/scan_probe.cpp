// Runs one console scan command in a thread named "consola" over the
// service's state loaded from a configuration file, so that a system-call
// trace can tell that thread's opens from the loading's. Prints the
// thread's id, then the number of regular files the scan reached.
//
// Usage: scan_probe CONFIG PATH...
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/console/commands.hpp"
#include "vorlandmere/service/daemon.hpp"

using namespace vorlandmere;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto loaded = service::load_signatures(argv[1]);
    if (loaded.is_err()) return 3;
    auto store = service::open_quarantine(*loaded->config);
    if (store.is_err()) return 4;
    auto state = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
    state->config.store(loaded->config);
    state->engine.store(loaded->engine);
    state->config_path = argv[1];

    std::vector<std::string> paths(argv + 2, argv + argc);
    std::atomic<bool> stop{false};
    console::ConsoleScanOutcome outcome;
    spawn_named("consola", [&] {
        std::printf("tid %ld\n", static_cast<long>(::syscall(SYS_gettid)));
        std::fflush(stdout);
        outcome = console::console_scan(*state, paths, stop);
    }).join();
    std::printf("reached %llu\n", static_cast<unsigned long long>(outcome.reached));
    return 0;
}
