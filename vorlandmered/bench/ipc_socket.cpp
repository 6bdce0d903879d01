// Round trips over the control socket against the real service.
//
//   bench_ipc_socket [--requests N]
//
// Runs as root. In private mount and network namespaces (the service
// tests' sandbox and configuration: real-time protection, sensors and
// network modules off) it starts vorlandmere-dova twice: once without
// signatures, once with a generated set of 500 YARA rules and 100,000
// hashes plus EICAR (the shape of bench_scan_throughput's set), each with
// an empty quarantine.
//
// Cases, each with N requests (default 20,000) after a warm-up: `status`
// (also as uid 65534; and without signatures with the firewall off and on,
// from 1 and 16 clients; and as uid 65533 quiet, then while uid 65534 floods
// the socket with 8 threads that connect, ask and hang up) and `scan_fd` with `act` false on a 4 KiB clean file
// and on EICAR, from 1 and from 16 concurrent clients; the same scans with
// scan_file in this process on the same engine (1 and 16 threads); a bare
// packet round trip over a socket pair passing a descriptor. Then the
// service's memory: idle after 5 s without and with the set (and a process
// that only loads the set), after 16 clients made 10,000 requests each and
// left, and over 100,000 `status` on one connection.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_signatures.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"

using namespace vorlandmere;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Raw string literal, so the backslash in the text reaches the file unchanged. main writes it to
// eicar.com as the sample that the signature set must detect.
const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
// Stands for an unprivileged user. The flood runs under this uid, and kNobody - 1 (65533) is the
// second user who asks for the status meanwhile, so the service sees two different peers.
constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------- timing

struct Stats {
    // Holds plain numbers only, so status_as can send a whole Stats through a pipe as raw bytes.
    // The zeros are what a case reports when its child process delivered nothing.
    double p50_us = 0, p99_us = 0, per_sec = 0;
    std::size_t n = 0;
    std::size_t failed = 0;
};

// Sorts the caller's vector in place and picks percentiles by index. With 20,000 samples p50 is
// element 10,000 and p99 element 19,800; with 16 samples p99 is element 15, the slowest one. The
// rate uses the wall time of the whole run, not the sum of the latencies, so it covers all workers
// together.
Stats stats_of(std::vector<double>& us, double wall_secs, std::size_t failed) {
    Stats s;
    s.n = us.size();
    s.failed = failed;
    // Without samples there is no element to index, so the percentiles and the rate stay 0 while
    // the failure count is kept.
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.p50_us = us[us.size() / 2];
    s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    s.per_sec = wall_secs > 0 ? static_cast<double>(us.size()) / wall_secs : 0;
    return s;
}

void print(const char* name, const Stats& s) {
    std::printf("  %-44s p50 %8.1f us  p99 %8.1f us  %9.0f req/s  (n=%zu%s)\n", name, s.p50_us, s.p99_us, s.per_sec,
                s.n, s.failed ? ", FAILURES" : "");
}

// `threads` workers each run `per_thread` timed calls of `one` after
// `warmup` untimed ones; `one(worker)` returns false on failure.
Stats measure(unsigned threads, std::size_t per_thread, std::size_t warmup,
              const std::function<std::function<bool()>(unsigned)>& make_worker) {
    // Each worker appends only to its own lat[t], and the outer vector never changes size while
    // they run, so the samples need no lock.
    std::vector<std::vector<double>> lat(threads);
    std::atomic<std::size_t> failed{0};
    // ready and go form a start gate. Workers build their state and warm up, report in through
    // ready and spin on go, so connection setup and warm-up stay out of the wall time.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    Clock::time_point start;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Runs on the worker's own thread, so make_worker may be called from several threads
            // at once and must not change shared state without protection.
            auto one = make_worker(t);
            // Results of warm-up calls are dropped: a failure here is not counted.
            for (std::size_t i = 0; i < warmup; ++i) one();
            // Reserved before the timed loop so that growing the vector never falls between
            // requests.
            lat[t].reserve(per_thread);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (std::size_t i = 0; i < per_thread; ++i) {
                const auto a = Clock::now();
                // A failed call is counted and its latency is still recorded, so n includes
                // failures and the percentiles mix both kinds.
                if (!one()) failed.fetch_add(1);
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        });
    while (ready.load() < threads) std::this_thread::sleep_for(1ms);
    // Taken before the gate opens, so no timed request can begin ahead of the clock.
    start = Clock::now();
    go.store(true);
    for (auto& t : pool) t.join();
    // Measured after the last join, so the slowest worker sets the wall time. With 16 workers of
    // 1,250 requests the rate is 20,000 divided by that time.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    return stats_of(all, wall, failed.load());
}

// ---------------------------------------------------------------- socket

bool round_trip(int conn, std::string_view payload, int pass_fd = -1) {
    // Strict request and answer: one packet goes out and the call blocks until one comes back, so
    // a connection never has more than one request in flight. A pass_fd of -1 means that no
    // descriptor goes along.
    if (transport::send_packet(conn, payload, pass_fd).is_err()) return false;
    auto r = transport::recv_packet(conn);
    // The order matters: the payload may be read only once the receive succeeded and produced a
    // packet. An answer that does not begin with the ok prefix counts as a failure, so a refusal
    // does too.
    return r.is_ok() && r.value() && r.value()->payload().starts_with(R"({"ok":true)");
}

// Any connection error becomes an empty descriptor, which callers can test as false.
UniqueFd connect_service() {
    auto c = transport::connect_control_socket(transport::kControlSocketPath);
    return c.is_ok() ? std::move(c).value() : UniqueFd();
}

// The path is placed in the JSON without escaping, so it must contain no quotes, backslashes or
// control characters. The paths used here are the sandbox root plus a fixed name.
std::string scan_request(const std::string& path) {
    return R"({"cmd":"scan_fd","path":")" + path + R"(","act":false})";
}

// One client's request loop: a connection of its own and the file it
// passes with each request.
std::function<bool()> socket_worker(const std::string& payload, const std::string& file) {
    // std::function needs a copyable callable, so the descriptors sit behind shared pointers and
    // close when the last copy of the worker is destroyed. A failed connect is not reported here;
    // it shows up as failing round trips.
    auto conn = std::make_shared<UniqueFd>(connect_service());
    // An empty file name gives -1, which round_trip takes as a request without a descriptor.
    // Otherwise the file is opened once and the same descriptor goes with every request, so
    // opening it is not part of the latency.
    auto fd = std::make_shared<UniqueFd>(file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return [conn, fd, payload] { return round_trip(conn->get(), payload, fd->get()); };
}

// Values are in KiB as /proc reports them; -1 remains when a line was not found.
struct Memory {
    long rss_kib = -1, hwm_kib = -1;
};

Memory memory_of(pid_t pid) {
    Memory m;
    const std::string text = vorlandmere::testing::read_file("/proc/" + std::to_string(pid) + "/status");
    // Pairs each key with the field it fills. For a line such as "VmRSS:   20480 kB", atol starts
    // after the colon, skips the blanks and stops at the unit, giving 20480, which print_memory
    // shows as 20.0 MiB.
    for (auto [key, out] : {std::pair{"VmRSS:", &m.rss_kib}, std::pair{"VmHWM:", &m.hwm_kib}}) {
        const auto at = text.find(key);
        if (at != std::string::npos) *out = std::atol(text.c_str() + at + std::strlen(key));
    }
    return m;
}

void print_memory(const char* name, const Memory& m) {
    std::printf("  %-44s VmRSS %7.1f MiB  VmHWM %7.1f MiB\n", name, static_cast<double>(m.rss_kib) / 1024.0,
                static_cast<double>(m.hwm_kib) / 1024.0);
}

// Only prints: a missed target does not change the exit status of the program.
void verdict(const char* what, bool met) { std::printf("  %-70s %s\n", what, met ? "met" : "MISSED"); }

// `status` as `uid`, measured in a child process; its numbers come back
// through a pipe.
Stats status_as(uid_t uid, std::size_t n) {
    int p[2];
    if (::pipe(p) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The order is required: groups and gid must be changed while the process is still root,
        // because setuid gives up the right to do so. On failure the child leaves without writing,
        // and the parent's read then meets the end of the pipe.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        // The worker connects after the switch of user, so the kernel reports the new uid to the
        // service as the peer of this connection.
        Stats s = measure(1, n, 1000, [](unsigned) { return socket_worker(R"({"cmd":"status"})", ""); });
        (void)!::write(p[1], &s, sizeof s);
        ::_exit(0);
    }
    ::close(p[1]);
    Stats s;
    // The struct is far smaller than the size up to which pipe writes are atomic, so one read gets
    // it whole. Anything shorter means that the child failed, and the result falls back to zeros.
    if (::read(p[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = {};
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return s;
}

Stats status_as_nobody(std::size_t n) { return status_as(kNobody, n); }

// A user flooding the socket from a child process: `threads` loops that
// each connect, ask for the status, read the answer and hang up, until told
// to stop; the counts of answers come back through a pipe.
struct Flood {
    // A pid that is not positive marks a flood that never started; stop_flood then returns zero
    // counts and leaves the descriptors alone.
    pid_t pid = -1;
    int stop_fd = -1, counts_fd = -1;
    struct Counts {
        uint64_t served = 0, refused = 0, failed = 0;
    };
};

Flood start_flood(uid_t uid, unsigned threads) {
    int stop[2], counts[2];
    Flood f;
    if (::pipe(stop) != 0 || ::pipe(counts) != 0) return f;
    f.pid = ::fork();
    if (f.pid == 0) {
        ::close(stop[1]);
        ::close(counts[0]);
        // Dropped before any thread exists, so every flooding connection is made as this uid.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        std::atomic<bool> done{false};
        std::atomic<uint64_t> served{0}, refused{0}, failed{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // The flag is looked at only between rounds, so a request already sent still gets
                // its answer counted. Each round's descriptor closes at the end of its scope,
                // which is the hang up.
                while (!done.load()) {
                    UniqueFd c = connect_service();
                    if (!c || transport::send_packet(c.get(), R"({"cmd":"status"})").is_err()) {
                        failed.fetch_add(1);
                        continue;
                    }
                    auto r = transport::recv_packet(c.get());
                    // Three outcomes: no packet at all is a failure, an ok answer is served, and
                    // any other answer counts as refused whatever reason it gives.
                    if (r.is_err() || !r.value()) failed.fetch_add(1);
                    else if (r.value()->payload().starts_with(R"({"ok":true)")) served.fetch_add(1);
                    else refused.fetch_add(1);
                }
            });
        // The child's main thread sleeps here while the others flood. A byte from stop_flood wakes
        // it, and so does the end of the pipe once no process holds the writing end any more.
        char b;
        (void)!::read(stop[0], &b, 1);
        done.store(true);
        // Joined before the counters are read, so the counts sent back are final.
        for (auto& t : pool) t.join();
        Flood::Counts c{served.load(), refused.load(), failed.load()};
        (void)!::write(counts[1], &c, sizeof c);
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(counts[1]);
    f.stop_fd = stop[1];
    f.counts_fd = counts[0];
    return f;
}

Flood::Counts stop_flood(Flood& f) {
    Flood::Counts c;
    // Past this point the order is: ask the child to stop, read its counts, which blocks until its
    // threads are joined, then close the pipes and reap it. SIGPIPE is ignored in main, so writing
    // to a child that already died returns an error instead of ending the benchmark.
    if (f.pid <= 0) return c;
    (void)!::write(f.stop_fd, "x", 1);
    if (::read(f.counts_fd, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) c = {};
    ::close(f.stop_fd);
    ::close(f.counts_fd);
    ::waitpid(f.pid, nullptr, 0);
    return c;
}

// The resident size of a process that only loads the engine of `config`.
Memory engine_only(const config::Engine& settings) {
    int p[2];
    if (::pipe(p) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The engine has to stay alive until memory_of has run below, since its pages are what is
        // being measured.
        auto e = core::load_engine(settings);
        // Gives the process a second to settle before it reads its own /proc entry.
        std::this_thread::sleep_for(1s);
        Memory m = memory_of(::getpid());
        (void)!::write(p[1], &m, sizeof m);
        ::_exit(e.is_ok() ? 0 : 1);
    }
    ::close(p[1]);
    Memory m;
    if (::read(p[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return m;
}

// The bare transport: a packet and a descriptor to an echo thread that
// closes the descriptor and answers.
Stats bare_round_trip(std::size_t n, int file_fd) {
    int sv[2];
    // SOCK_SEQPACKET keeps packet boundaries on a connected socket, so each receive returns
    // exactly one request or one answer.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
    UniqueFd client(sv[0]), server(sv[1]);
    std::thread echo([&] {
        for (;;) {
            auto r = transport::recv_packet(server.get());
            // The normal way out: once the client end is shut down, the receive yields no further
            // packet and the thread ends.
            if (r.is_err() || !r.value()) return;
            (void)transport::send_packet(server.get(), R"({"ok":true,"data":null})");
        }
    });
    // The fixed answer of the echo thread starts with the prefix round_trip checks for, so the
    // same client code is timed with no service work behind it.
    Stats s = measure(1, n, 1000, [&](unsigned) {
        return std::function<bool()>([&] { return round_trip(client.get(), R"({"cmd":"status"})", file_fd); });
    });
    ::shutdown(client.get(), SHUT_RDWR);
    // Must follow the shutdown. Without it the echo thread would stay blocked in its receive and
    // the join would not return.
    echo.join();
    return s;
}

struct Service {
    std::unique_ptr<service::testing::ServiceProcess> process;
    bool up = false;
};

Service start_service(const std::string& config, const std::string& out_dir) {
    fs::create_directories(out_dir);
    service::testing::ServiceOptions o;
    o.args = {"--config", config};
    o.env = {"VORLANDMERE_ANV_LOG=error"};
    Service s;
    s.process = std::make_unique<service::testing::ServiceProcess>(VORLANDMERE_DOVA, o, out_dir);
    // Readiness is tested with a real connection and a real status answer, not just the presence
    // of the socket, so a case never starts against a service that cannot answer yet. The limit of
    // 60 s leaves room for loading the large set.
    s.up = service::testing::wait_until(
        [] {
            UniqueFd c = connect_service();
            return c && round_trip(c.get(), R"({"cmd":"status"})");
        },
        60s);
    if (!s.up) std::fprintf(stderr, "the service did not come up:\n%s\n", s.process->err().c_str());
    return s;
}

// Every service here listens on the same socket path, so one has to be stopped and waited for
// before the next one starts.
void stop_service(Service& s) {
    s.process->signal(SIGTERM);
    s.process->wait(30);
}

}  // namespace

// Exit status 2 means wrong usage or not root, 1 a setup step that failed, and 0 a completed run,
// whether or not the targets were met.
int main(int argc, char** argv) {
    std::size_t n = 20'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // At least 16 requests, so that n / 16 gives each of 16 clients one or more. Text that is
        // not a number parses as 0 and is raised to 16 as well.
        if (a == "--requests" && i + 1 < argc) n = std::max<std::size_t>(16, std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s [--requests N]\n", argv[0]);
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_ipc_socket runs as root (private mount and network namespaces, a service as root)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Threads and child processes created later inherit the namespaces entered here, the services
    // and the measuring children included.
    service::testing::Sandbox sandbox;  // before any thread
    const std::string root = sandbox.root();

    // Two configurations, one signature folder each.
    fs::create_directories(root + "/bare");
    fs::create_directories(root + "/set");
    const std::string bare_config = service::testing::write_test_config(root + "/bare");
    // The generated rules and hashes carry no signature, so this configuration has to allow
    // unsigned sets.
    const std::string set_config = service::testing::write_test_config(root + "/set", {{"engine", {"allow_unsigned_signatures = true"}}});
    fs::create_directories(root + "/fw");
    // Differs from the bare configuration only in the firewall switch, so comparing the two shows
    // the cost of the firewall in a status request.
    const std::string fw_config = service::testing::write_test_config(root + "/fw", {{"firewall", {"enabled = true"}}});
    vorlandmere::testing::write_file(root + "/set/signatures/bench.yar", bench::make_rules(500));
    vorlandmere::testing::write_file(root + "/set/signatures/bench.hdb", bench::make_hash_list(100'000));
    for (const char* f : {"/set/signatures/bench.yar", "/set/signatures/bench.hdb"}) ::chmod((root + f).c_str(), 0644);

    const std::string clean = root + "/clean.bin", eicar = root + "/eicar.com";
    {
        // The fixed seed gives the same clean file on every run, which keeps results comparable.
        std::mt19937_64 rng(3);
        std::string text;
        while (text.size() < 4096) text += bench::random_token(rng, 60) + "\n";
        // The loop stops at or past 4096 bytes; this cuts the text to exactly 4 KiB.
        text.resize(4096);
        vorlandmere::testing::write_file(clean, text);
        vorlandmere::testing::write_file(eicar, kEicar);
    }

    char load[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) load[0] = 0;
        std::fclose(f);
    }
    // The format has no newline of its own because the line read from /proc/loadavg brings one.
    std::printf("bench_ipc_socket: %zu requests per case, %u cores, load average %s", n,
                std::thread::hardware_concurrency(), load);

    // --- idle without signatures
    Memory idle_bare;
    {
        // Lives in its own block and is stopped before the service with the set starts. Only the
        // memory figures outlive it.
        Service s = start_service(bare_config, root + "/out-bare");
        if (!s.up) return 1;
        std::this_thread::sleep_for(5s);
        idle_bare = memory_of(s.process->pid());
        stop_service(s);
    }

    // --- with the set
    Service s = start_service(set_config, root + "/out-set");
    if (!s.up) return 1;
    std::this_thread::sleep_for(5s);
    const Memory idle_set = memory_of(s.process->pid());
    const pid_t service_pid = s.process->pid();

    config::Engine settings;
    // The same folders and the same permission for unsigned files as in the service's
    // configuration, so the in-process scans run on an equal engine and the difference is the cost
    // of the socket.
    settings.signatures_dir = root + "/set/signatures";
    settings.local_rules_dir = root + "/set/rules.d";
    settings.allow_unsigned_signatures = true;
    // Has to come before this process loads the engine itself. A child forked afterwards would
    // inherit those pages and its resident size would be too high.
    const Memory loader = engine_only(settings);
    auto loaded = core::load_engine(settings);
    if (loaded.is_err()) {
        std::fprintf(stderr, "engine: %s\n", core::engine_error_text(loaded.error()).c_str());
        return 1;
    }
    const core::ScanEngine& engine = *loaded;
    std::printf("engine: %zu rules, %zu hashes\n", static_cast<std::size_t>(engine.rule_count()),
                static_cast<std::size_t>(engine.hash_signatures()));

    // A twentieth of the requests, but at least 100. For 20,000 requests that is 1,000, and with
    // 16 clients each one makes 1,000 / 16 + 1 = 63 warm-up calls and 1,250 timed ones.
    const std::size_t warm = std::max<std::size_t>(n / 20, 100);
    auto socket_case = [&](unsigned clients, const std::string& payload, const std::string& file) {
        return measure(clients, n / clients, warm / clients + 1,
                       [&](unsigned) { return socket_worker(payload, file); });
    };
    auto in_process = [&](unsigned threads, const std::string& file) {
        // Each thread opens the file once and scans through that descriptor repeatedly, while all
        // threads share the one engine. This mirrors socket_worker, which also opens its file
        // outside the timing.
        return measure(threads, n / threads, warm / threads + 1, [&](unsigned) {
            auto fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            return std::function<bool()>([&engine, fd, file] {
                return core::scan_file(engine, fd->get(), file, engine.limits.timeout, engine.limits).is_ok();
            });
        });
    };

    std::printf("\nround trips (1 client)\n");
    const Stats status1 = socket_case(1, R"({"cmd":"status"})", "");
    print("status", status1);
    const Stats status_nobody = status_as_nobody(n);
    print("status as uid 65534", status_nobody);
    const Stats scan_clean1 = socket_case(1, scan_request(clean), clean);
    print("scan_fd 4 KiB clean", scan_clean1);
    const Stats scan_eicar1 = socket_case(1, scan_request(eicar), eicar);
    print("scan_fd EICAR", scan_eicar1);
    const Stats local_clean1 = in_process(1, clean);
    print("scan_file in process, 4 KiB clean", local_clean1);
    const Stats local_eicar1 = in_process(1, eicar);
    print("scan_file in process, EICAR", local_eicar1);
    UniqueFd passed(::open(clean.c_str(), O_RDONLY | O_CLOEXEC));
    // main keeps ownership of the descriptor; every packet hands the echo thread a duplicate.
    const Stats bare = bare_round_trip(n, passed.get());
    print("bare packet round trip with a descriptor", bare);

    std::printf("\n16 concurrent clients\n");
    const Stats status16 = socket_case(16, R"({"cmd":"status"})", "");
    print("status", status16);
    const Stats scan_clean16 = socket_case(16, scan_request(clean), clean);
    print("scan_fd 4 KiB clean", scan_clean16);
    const Stats scan_eicar16 = socket_case(16, scan_request(eicar), eicar);
    print("scan_fd EICAR", scan_eicar16);
    const Stats local_clean16 = in_process(16, clean);
    print("scan_file in process, 16 threads, 4 KiB clean", local_clean16);
    const Stats local_eicar16 = in_process(16, eicar);
    print("scan_file in process, 16 threads, EICAR", local_eicar16);

    std::printf("\nmemory of the service\n");
    print_memory("idle 5 s, no signatures", idle_bare);
    print_memory("idle 5 s, with the set", idle_set);
    print_memory("a process that only loads the set", loader);
    // 16 clients with 10,000 requests each, then gone.
    measure(16, 10'000, 0, [&](unsigned t) {
        // Odd workers ask for the status and even ones scan, eight of each. Their connections
        // close when the worker functions are destroyed at the end of the threads, so every client
        // is gone once measure returns.
        return t % 2 ? socket_worker(R"({"cmd":"status"})", "") : socket_worker(scan_request(clean), clean);
    });
    // Gives the service time to notice the closed connections and release what it held for them.
    std::this_thread::sleep_for(2s);
    const Memory after_clients = memory_of(service_pid);
    print_memory("after 16 clients x 10,000 requests left", after_clients);
    // A fresh baseline right before the long run, so the growth target does not include what the
    // 16 clients left behind.
    const Memory before_many = memory_of(service_pid);
    // One worker means one connection, and with no warm-up the service gets exactly 100,000
    // requests between the two readings.
    measure(1, 100'000, 0, [&](unsigned) { return socket_worker(R"({"cmd":"status"})", ""); });
    const Memory after_many = memory_of(service_pid);
    print_memory("after 100,000 status on one connection", after_many);
    stop_service(s);

    // --- the status with the firewall off and on (no signatures), and one
    // user flooding the socket while another asks for the status
    std::printf("\nfirewall off and on, no signatures\n");
    auto status_case = [&](unsigned clients) {
        return measure(clients, n / clients, warm / clients + 1,
                       [&](unsigned) { return socket_worker(R"({"cmd":"status"})", ""); });
    };
    // Declared outside the blocks because the results are printed only after both services have
    // stopped.
    Stats fw_off1, fw_off16, fw_on1, fw_on16, quiet, flooded;
    Flood::Counts flood_counts;
    {
        Service off = start_service(bare_config, root + "/out-fw-off");
        if (!off.up) return 1;
        fw_off1 = status_case(1);
        fw_off16 = status_case(16);
        stop_service(off);
    }
    {
        Service on = start_service(fw_config, root + "/out-fw-on");
        if (!on.up) return 1;
        fw_on1 = status_case(1);
        fw_on16 = status_case(16);
        // Same uid, same service and same number of requests as the flooded run below, so the
        // flood is the only intended difference between the two.
        quiet = status_as(kNobody - 1, n);
        Flood flood = start_flood(kNobody, 8);
        // Lets the flooding threads get going before the second measurement starts.
        std::this_thread::sleep_for(300ms);
        flooded = status_as(kNobody - 1, n);
        // Stopped only after the measurement, so the flood covers all of it. The counts also
        // include the 300 ms lead.
        flood_counts = stop_flood(flood);
        stop_service(on);
    }
    print("status, firewall off", fw_off1);
    print("status, firewall off, 16 clients", fw_off16);
    print("status, firewall on", fw_on1);
    print("status, firewall on, 16 clients", fw_on16);
    print("status as uid 65533, quiet", quiet);
    print("status as uid 65533, uid 65534 flooding", flooded);
    std::printf("  %-44s %llu served  %llu refused busy  %llu failed\n", "the flood (8 threads connecting)",
                static_cast<unsigned long long>(flood_counts.served),
                static_cast<unsigned long long>(flood_counts.refused),
                static_cast<unsigned long long>(flood_counts.failed));

    std::printf("\ntargets\n");
    verdict("1 client status p50 <= 100 us", status1.p50_us <= 100);
    verdict("1 client status as uid 65534 p50 <= 150 us", status_nobody.p50_us <= 150);
    verdict("1 client status p99 <= 500 us", status1.p99_us <= 500);
    // The allowance is absolute: if the scan in process takes 80 us at p50, the same scan over the
    // socket may take up to 130 us.
    verdict("scan_fd clean p50 <= in-process p50 + 50 us", scan_clean1.p50_us <= local_clean1.p50_us + 50);
    verdict("scan_fd EICAR p50 <= in-process p50 + 50 us", scan_eicar1.p50_us <= local_eicar1.p50_us + 50);
    verdict("scan_fd clean p99 <= in-process p99 + 250 us", scan_clean1.p99_us <= local_clean1.p99_us + 250);
    verdict("scan_fd EICAR p99 <= in-process p99 + 250 us", scan_eicar1.p99_us <= local_eicar1.p99_us + 250);
    // Throughput is compared as a ratio: with 10,000 scans per second in process, the socket has
    // to reach 8,000.
    verdict("16 clients scan_fd clean req/s >= 80 % of 16 threads in process",
            scan_clean16.per_sec >= 0.8 * local_clean16.per_sec);
    verdict("16 clients scan_fd EICAR req/s >= 80 % of 16 threads in process",
            scan_eicar16.per_sec >= 0.8 * local_eicar16.per_sec);
    verdict("16 clients status p99 <= 2 ms", status16.p99_us <= 2000);
    // Resident sizes are in KiB, so 32 MiB is 32 * 1024 = 32768.
    verdict("idle RSS without signatures <= 32 MiB", idle_bare.rss_kib <= 32 * 1024);
    verdict("idle RSS with the set <= engine-only process + 32 MiB", idle_set.rss_kib <= loader.rss_kib + 32 * 1024);
    // Compared with the idle reading of the same service process, taken before any of the socket
    // cases ran.
    verdict("RSS after the clients left within 8 MiB of idle", after_clients.rss_kib <= idle_set.rss_kib + 8 * 1024);
    verdict("growth over 100,000 status < 1 MiB", after_many.rss_kib - before_many.rss_kib < 1024);
    verdict("status p50 with the firewall on <= 1.5 x firewall off", fw_on1.p50_us <= 1.5 * fw_off1.p50_us);
    verdict("16 clients status with the firewall on >= 50,000 req/s", fw_on16.per_sec >= 50'000);
    verdict("another uid's status p99 under a flood <= 2 x quiet", flooded.p99_us <= 2 * quiet.p99_us);
    // Both parts are needed: without a single refusal the flood never reached the service's limit,
    // and a failure means that a client got no answer at all.
    verdict("the flood got busy refusals, no failures", flood_counts.refused > 0 && flood_counts.failed == 0);
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fgets(load, sizeof load, f)) std::printf("load average at the end %s", load);
        std::fclose(f);
    }
    return 0;
}
