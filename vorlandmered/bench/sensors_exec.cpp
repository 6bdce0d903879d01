// What the behaviour sensors cost a program start.
//
//   bench_sensors_exec [--execs N] [--runs R]
//
// Runs as root on a kernel with BTF, in a mount namespace of its own (the
// program load may mount tracefs). N fork+exec+wait of /bin/true (default
// 10,000) per case, with the sensors off and on (every switch and rule on,
// enforce off), alternating over 5 rounds. The execs are made by a driver
// process forked before anything else, so they cost what they cost any other
// program: the sensors' threads, mappings and ring buffer are not in the
// process that forks. Prints the mean time per exec
// of each case and their ratio, how many Exec events of this program's own
// children reached the policy loop (all must), and the policy thread's CPU
// time per event it handled, and the time the kernel spent in the exec
// program per call (its run-time statistics are switched on for the
// benchmark's life only). With R runs (default 1) each run is printed and
// then the mean ratio with its range.
#include <bpf/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/sensors/module_rule.hpp"
#include "vorlandmere/sensors/start.hpp"
#include "vorlandmere/service/state.hpp"
#include "vorlandmere/tuberia/pipeline_rule.hpp"
#include "vorlandmere/tuberia/ptrace_rule.hpp"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kRounds = 5;

std::atomic<uint64_t> g_exec_events{0};
std::atomic<uint64_t> g_own_exec_events{0};

double run_execs(int n) {
    const auto start = Steady::now();
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) {
            std::fprintf(stderr, "fork or wait failed: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// A child that runs the exec loops on request: it is forked while this
// program is still one thread with nothing of the sensors mapped.
struct Driver {
    pid_t pid = -1;
    int to = -1, from = -1;
};

Driver start_driver() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        int n = 0;
        while (::read(down[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0) {
            const double ms = run_execs(n);
            if (::write(up[1], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    return {pid, down[1], up[0]};
}

double drive(const Driver& d, int n) {
    double ms = 0;
    if (::write(d.to, &n, sizeof n) != static_cast<ssize_t>(sizeof n) ||
        ::read(d.from, &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) {
        std::fprintf(stderr, "the exec driver failed\n");
        std::exit(1);
    }
    return ms;
}

// The policy thread's user and system time in clock ticks, through its
// name as the kernel keeps it (15 bytes).
uint64_t policy_thread_ticks() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = vorlandmere::read_optional_text(task.path() / "comm");
        if (!comm.is_ok() || !*comm || comm->value().rfind("sensores-politi", 0) != 0) continue;
        auto stat = vorlandmere::read_optional_text(task.path() / "stat");
        if (!stat.is_ok() || !*stat) return 0;
        const std::string& s = **stat;
        const auto close = s.rfind(')');
        if (close == std::string::npos) return 0;
        // Fields after the name: state is field 3; utime 14 and stime 15.
        unsigned long long ut = 0, st = 0;
        if (std::sscanf(s.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
            return 0;
        return ut + st;
    }
    return 0;
}

// Run count and nanoseconds of the exec program this process holds.
std::pair<uint64_t, uint64_t> exec_program_stats() {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:bpf-prog") continue;
        bpf_prog_info info{};
        __u32 len = sizeof info;
        if (bpf_obj_get_info_by_fd(std::atoi(fd.path().filename().c_str()), &info, &len) == 0 &&
            std::string_view(info.name) == "vm_on_exec")
            return {info.run_cnt, info.run_time_ns};
    }
    return {0, 0};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorlandmere;
    int execs = 10000;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--execs") == 0 && i + 1 < argc)
            execs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--execs N] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    if (::geteuid() != 0 || ::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        std::fprintf(stderr, "needs root and a kernel with BTF\n");
        return 1;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "no mount namespace of its own: %s\n", std::strerror(errno));
        return 1;
    }
    const Driver driver = start_driver();
    const int per_round = execs / kRounds;
    char dir_template[] = "/tmp/bench-sensors-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;

    auto store = quarantine::store_open(dir / "q", {}, 1);
    if (!store.is_ok()) {
        std::fprintf(stderr, "quarantine store: failed\n");
        return 1;
    }
    auto state = std::make_shared<service::ServiceState>(std::move(*store), dir / "events.jsonl");
    auto cfg = std::make_shared<config::Config>();
    auto& s = cfg->sensors;
    s.enabled = s.monitor_exec = s.monitor_modules = s.monitor_ptrace = s.monitor_inline = s.monitor_pipes = true;
    s.flag_temp_exec = s.agentes_estrictos = true;
    s.enforce = false;
    state->config.store(std::shared_ptr<const config::Config>(std::move(cfg)));
    const uint32_t self = static_cast<uint32_t>(driver.pid);

    // Held open, the kernel counts the time of every BPF program; closed at
    // exit, counting stops again.
    const int stats_fd = bpf_enable_stats(BPF_STATS_RUN_TIME);
    std::vector<double> ratios;
    bool all_delivered = true;
    drive(driver, 200);  // warm-up
    for (int run = 0; run < runs; ++run) {
        double off_ms = 0, on_ms = 0;
        uint64_t own_expected = 0, events_handled = 0, ticks = 0, bpf_runs = 0, bpf_ns = 0;
        for (int round = 0; round < kRounds; ++round) {
            off_ms += drive(driver, per_round);

            sensors::StartSetup setup;
            setup.policy.rules.module = sensors::module_rule;
            setup.policy.rules.ptrace = tuberia::ptrace_rule;
            setup.policy.rules.pipeline = [self, rule = tuberia::make_pipeline_rule()](
                                              sensors::Policy& p, const ebpf::SensorEvent& e, const config::Config& c) {
                if (e.kind == ebpf::SensorEventKind::Exec) {
                    g_exec_events.fetch_add(1);
                    if (e.ppid == self && e.filename == "/bin/true") g_own_exec_events.fetch_add(1);
                }
                rule(p, e, c);
            };
            auto instance = sensors::sensors_start(state, std::move(setup));
            if (!instance || !instance->running()) {
                std::fprintf(stderr, "the sensors did not start\n");
                return 1;
            }
            const uint64_t ticks_before = policy_thread_ticks();
            const uint64_t events_before = g_exec_events.load();
            on_ms += drive(driver, per_round);
            own_expected += static_cast<uint64_t>(per_round);
            const auto until = Steady::now() + std::chrono::seconds(30);
            while (g_own_exec_events.load() < own_expected && Steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ticks += policy_thread_ticks() - ticks_before;
            events_handled += g_exec_events.load() - events_before;
            const auto [runs_now, ns_now] = exec_program_stats();
            bpf_runs += runs_now;
            bpf_ns += ns_now;
            sensors::sensors_stop(std::move(instance));
        }

        const double n = static_cast<double>(per_round) * kRounds;
        const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (runs > 1) std::printf("run %d\n", run + 1);
        std::printf("execs per case: %d (%d rounds of %d, alternating)\n", per_round * kRounds, kRounds, per_round);
        std::printf("sensors off: %.3f ms per exec\n", off_ms / n);
        std::printf("sensors on:  %.3f ms per exec\n", on_ms / n);
        std::printf("ratio on/off: %.3f\n", on_ms / off_ms);
        const uint64_t own = g_own_exec_events.exchange(0);
        std::printf("own Exec events reaching the policy loop: %llu of %llu\n", static_cast<unsigned long long>(own),
                    static_cast<unsigned long long>(own_expected));
        std::printf("Exec events handled (all processes): %llu\n", static_cast<unsigned long long>(events_handled));
        if (events_handled > 0)
            std::printf("policy thread CPU per event: %.1f us (%llu ticks of %.0f ms)\n",
                        ticks * tick_ms * 1000.0 / static_cast<double>(events_handled),
                        static_cast<unsigned long long>(ticks), tick_ms);
        if (stats_fd >= 0 && bpf_runs > 0)
            std::printf("exec program in the kernel: %.0f ns per exec (%llu runs)\n",
                        static_cast<double>(bpf_ns) / static_cast<double>(bpf_runs),
                        static_cast<unsigned long long>(bpf_runs));
        std::fflush(stdout);
        ratios.push_back(on_ms / off_ms);
        all_delivered = all_delivered && own == own_expected;
    }
    if (stats_fd >= 0) ::close(stats_fd);
    std::filesystem::remove_all(dir);
    const int stop = 0;
    (void)!::write(driver.to, &stop, sizeof stop);
    ::waitpid(driver.pid, nullptr, 0);

    if (runs > 1) {
        double sum = 0;
        for (double r : ratios) sum += r;
        std::printf("ratio on/off over %d runs: mean %.3f, range %.3f to %.3f\n", runs, sum / runs,
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
    return all_delivered ? 0 : 3;
}
