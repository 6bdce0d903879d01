// Benchmark: the running tray against the fake service. Resident memory at
// the first reading (1 minute) and at the end (10 minutes), its growth in
// between, and the CPU time the tray spent per poll cycle between the two.
// Targets: under 15 MB resident, at most 256 KB growth, under 2 ms per cycle.
//
// Usage (as root; it makes a mount namespace of its own for the service's
// socket): bench_bandeja [total seconds, default 600] [first reading, default 60]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bus_privado.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"

namespace ct = vorlandmere::client::testing;
using namespace std::chrono_literals;

namespace {

// VmRSS of `pid` in KiB.
long residente_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
    return -1;
}

// User and system time of every thread of `pid`, in seconds.
double cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string todo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')'.
    std::istringstream resto(todo.substr(todo.rfind(')') + 2));
    std::string campo;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && resto >> campo; ++i) {
        if (i == 14) utime = std::stoull(campo);
        if (i == 15) stime = std::stoull(campo);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string status_json() {
    return R"({"version":"9.1.0","uptime_secs":1,"realtime_enabled":true,"watched_filesystems":1,"hash_signatures":5,)"
           R"("rules":12,"bundles":[],"warnings":[],"quarantine_items":3,"quarantine_bytes":0,)"
           R"("rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,"sensor_alerts":0,)"
           R"("firewall_active":false})";
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 600;
    const long primera = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 60;
    if (total <= primera || primera <= 0) {
        std::fprintf(stderr, "usage: bench_bandeja [total seconds] [first reading seconds]\n");
        return 2;
    }
    // The service's socket path is fixed: a fresh /run of this process's own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mkdir("/run/vorlandmere-anv", 0755) != 0) {
        std::perror("bench_bandeja: a private /run needs root");
        return 1;
    }
    vorlandmere::bandeja::prueba::BusPrivado bus;
    bus.iniciar_vigilante(true);
    auto para = [](std::string cmd, std::string bytes) {
        return ct::ScriptedReply::reply(std::move(bytes)).for_cmd(std::move(cmd)).repeated();
    };
    ct::FakeService servicio({vorlandmere::client::kSocketPath,
                              {para("status", ct::ok_reply(status_json())),
                               para("recent_events", ct::ok_reply(R"({"last":0,"events":[]})"))},
                              0});

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int nulo = ::open("/dev/null", O_RDWR);
        ::dup2(nulo, 0);
        ::dup2(nulo, 1);
        ::execl(VORLANDMERE_BANDEJA, VORLANDMERE_BANDEJA, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto inicio = std::chrono::steady_clock::now();
    std::printf("tray %d against the fake service for %ld s\n", pid, total);
    std::fflush(stdout);

    std::this_thread::sleep_until(inicio + std::chrono::seconds(primera));
    const long rss1 = residente_kib(pid);
    const double cpu1 = cpu_s(pid);
    const int ciclos1 = servicio.connections();
    std::printf("resident at %ld s: %ld KiB\n", primera, rss1);
    std::fflush(stdout);

    std::this_thread::sleep_until(inicio + std::chrono::seconds(total));
    const long rss2 = residente_kib(pid);
    const double cpu2 = cpu_s(pid);
    const int ciclos2 = servicio.connections();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    const int ciclos = ciclos2 - ciclos1;
    const double ms_por_ciclo = ciclos > 0 ? (cpu2 - cpu1) * 1000.0 / ciclos : 0.0;
    std::printf("resident at %ld s: %ld KiB (target under 15360 KiB)\n", total, rss2);
    std::printf("growth: %ld KiB (target at most 256 KiB)\n", rss2 - rss1);
    std::printf("poll cycles between the readings: %d, CPU %.3f s, %.3f ms per cycle (target under 2 ms)\n", ciclos,
                cpu2 - cpu1, ms_por_ciclo);
    const bool bien = rss1 > 0 && rss2 > 0 && rss2 < 15360 && rss2 - rss1 <= 256 && ciclos > 0 && ms_por_ciclo < 2.0;
    std::printf("%s\n", bien ? "within targets" : "OUTSIDE TARGETS");
    return bien ? 0 : 1;
}
