// The window's path scan against the command line's scan command, on the
// same real service: a tree of many small files (default 200,000) scanned
// through the window's worker routine and through `vorlandmere-zivize
// analizar`, each timed from start to its last outcome.
//
//   bench_gui_path_scan [--files N] [--rounds N]
//
// Runs as root in mount and network namespaces of its own (the test
// sandbox): the service, its socket and the tree live there and nothing of
// the machine is touched. Prints the median of each side and their ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/gui/path_scan.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace vorlandmere;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long files = 200000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) files = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root for the sandbox\n");
        return 2;
    }
    service::testing::Sandbox sandbox;
    ::mkdir("/run/vorlandmere-anv", 0755);
    const std::string config = service::testing::write_test_config(sandbox.root());
    const std::string tree = sandbox.root() + "/tree";
    ::mkdir(tree.c_str(), 0755);
    for (long i = 0; i < files; ++i) {
        const std::string dir = tree + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) ::mkdir(dir.c_str(), 0755);
        vorlandmere::testing::write_file(dir + "/f" + std::to_string(i), "contenido " + std::to_string(i) + "\n");
    }
    std::printf("tree: %ld files in %ld folders\n", files, (files + 999) / 1000);

    service::testing::ServiceOptions o;
    o.args = {"--config", config};
    service::testing::ServiceProcess service(VORLANDMERE_DOVA, o, sandbox.root());
    if (!service::testing::wait_until(
            [] {
                struct stat st {};
                return ::stat("/run/vorlandmere-anv/vorlandmere-dova.sock", &st) == 0;
            },
            std::chrono::seconds(20))) {
        std::fprintf(stderr, "the service did not start: %s\n", service.err().c_str());
        return 1;
    }

    std::vector<double> window, cli;
    uint64_t window_files = 0;
    for (int r = 0; r < rounds; ++r) {
        auto backend = client::abrir_backend(false, config);
        if (backend.is_err() || !std::holds_alternative<client::Daemon>(*backend)) {
            std::fprintf(stderr, "no service connection\n");
            return 1;
        }
        auto [tx, rx] = make_unbounded_channel<gui::RespuestaTrabajador>();
        const auto start = SteadyClock::now();
        gui::analizar_arbol(*backend, tx, {tree}, false);
        window.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
        tx.reset();
        while (auto reply = rx.recv())
            if (auto* done = std::get_if<gui::respuesta::AnalisisTerminado>(&*reply)) window_files = done->analizados;

        RunOptions ro;
        ro.time_limit = std::chrono::seconds(600);
        const auto cli_start = SteadyClock::now();
        auto run = run_process({VORLANDMERE_ZIVIZE, "--config", config, "analizar", "--solo-informar", tree}, ro);
        cli.push_back(std::chrono::duration<double>(SteadyClock::now() - cli_start).count());
        if (run.is_err() || run->status() != 0) {
            std::fprintf(stderr, "the command line failed\n");
            return 1;
        }
    }
    const double w = median(window), c = median(cli);
    std::printf("window path scan:      %.2f s (%llu files scanned)\n", w, static_cast<unsigned long long>(window_files));
    std::printf("command line analizar: %.2f s\n", c);
    std::printf("ratio window/command line: %.2f (goal: at most 1.50)\n", w / c);
    service.signal(SIGTERM);
    service.wait(20);
    return 0;
}
