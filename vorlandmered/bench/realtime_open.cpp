// What real-time protection adds to opening a file.
//
//   bench_realtime_open [--rounds N]
//
// Runs as root. In a private mount namespace (the service tests' sandbox)
// it mounts a tmpfs of its own on a folder of the root filesystem and
// builds the real-time configuration from the mount table: every type but
// tmpfs skipped, every other tmpfs excluded, that tmpfs the one watched
// path. Before each start it checks that no other mount would be marked,
// and refuses to go on otherwise. The signature set is the generated one of
// the scan benchmarks (500 YARA rules) with EICAR in the hash list.
//
// Every open runs in a grandchild (the service lets its own children
// through unscanned), timed around open() and close(). Per round (default
// 4), alternating, with the 2,000 files of 4 KiB rewritten first (a new
// version of each, unknown to the verdict cache): no listener; a trivial
// listener in this program that allows at once (the floor); a real-time
// instance after one warm-up pass (repeat opens: ignore marks and cached
// verdicts); the same files rewritten by a grandchild under that instance,
// each found clean after its close, then reopened once; 50 new 1 MiB files opened once under that instance (each one
// scanned); and a second instance started while the verdicts are cached, as
// after a reload, on its first pass. Last, scan_file in this process on the
// same files and engine.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_signatures.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/mounts/mounts.hpp"
#include "vorlandmere/realtime/instance.hpp"
#include "vorlandmere/realtime/reader.hpp"
#include "vorlandmere/realtime/tables.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;

namespace {

constexpr std::size_t kSmallFiles = 2000;
constexpr std::size_t kSmallSize = 4096;
constexpr std::size_t kLargeSize = 1 << 20;
constexpr std::size_t kLargePerRound = 50;

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Starts `body` in a grandchild (the service lets its own children through
// unscanned), the grandchild's exit status becoming the child's; gives the
// child to wait for.
pid_t start_in_grandchild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(120);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) ::_exit(body());
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    return child;
}

bool succeeded(pid_t child) {
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// open()+close() of each path in a grandchild; nanoseconds each, -1 for a
// failed open. Everything the children touch is allocated before the fork.
std::vector<int64_t> open_in_grandchild(const std::vector<std::string>& paths) {
    std::vector<int64_t> times(paths.size(), -1);
    std::vector<const char*> names;
    for (const auto& p : paths) names.push_back(p.c_str());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return times;
    const pid_t child = start_in_grandchild([&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int64_t t0 = now_ns();
            const int fd = ::open(names[i], O_RDONLY);
            if (fd >= 0) ::close(fd);
            times[i] = fd >= 0 ? now_ns() - t0 : -1;
        }
        const char* p = reinterpret_cast<const char*>(times.data());
        std::size_t left = times.size() * sizeof(int64_t);
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], p, left);
            if (n <= 0) return 1;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return 0;
    });
    ::close(pipe_fds[1]);
    char* p = reinterpret_cast<char*>(times.data());
    std::size_t got = 0;
    const std::size_t want = times.size() * sizeof(int64_t);
    while (got < want) {
        const ssize_t n = ::read(pipe_fds[0], p + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    (void)succeeded(child);
    if (got < want) std::fill(times.begin(), times.end(), -1);
    return times;
}

// Writes contents[i] to paths[i] in a grandchild, as a program writing its
// files while real-time protection runs; false when any write failed.
bool write_in_grandchild(const std::vector<std::string>& paths, const std::vector<std::string>& contents) {
    std::vector<const char*> names;
    for (const auto& p : paths) names.push_back(p.c_str());
    return succeeded(start_in_grandchild([&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int fd = ::open(names[i], O_WRONLY | O_TRUNC | O_CREAT, 0644);
            if (fd < 0) return 1;
            const bool ok = ::write(fd, contents[i].data(), contents[i].size()) == static_cast<ssize_t>(contents[i].size());
            if (::close(fd) != 0 || !ok) return 1;
        }
        return 0;
    }));
}

// Waits until every file's current version has its clean verdict, which the
// worker gives right after marking the file; false after 60 s.
bool all_found_clean(const std::vector<std::string>& paths) {
    const int64_t until = now_ns() + 60 * int64_t{1000000000};
    for (const auto& p : paths) {
        for (;;) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 &&
                realtime::process_tables().verdicts.get(realtime::file_key_of(st)) == realtime::Verdict::Allow)
                break;
            if (now_ns() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// A listener that allows every open at once: the cost of the permission
// round trip itself.
class TrivialListener {
public:
    explicit TrivialListener(const std::string& mount_point) {
        fd_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
        if (!fd_) return;
        thread_ = std::thread([this] { run(); });
        ok_ = ::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, mount_point.c_str()) == 0;
    }
    ~TrivialListener() {
        if (fd_) ::fanotify_mark(fd_.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_) answer_all();
    }
    bool ok() const { return ok_; }

private:
    void answer_all() {
        alignas(8) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return;
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                if (m->fd < 0) continue;
                if (m->mask & FAN_OPEN_PERM) {
                    fanotify_response r{m->fd, FAN_ALLOW};
                    (void)!::write(fd_.get(), &r, sizeof r);
                }
                ::close(m->fd);
            }
        }
    }
    void run() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) answer_all();
        }
    }
    UniqueFd fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
};

struct Stats {
    double p50 = 0, p99 = 0;
    std::size_t n = 0, failed = 0;
};

Stats stats_of(std::vector<int64_t> ns) {
    Stats s;
    std::vector<int64_t> ok;
    for (auto v : ns) {
        if (v < 0) ++s.failed;
        else ok.push_back(v);
    }
    s.n = ok.size();
    if (ok.empty()) return s;
    std::sort(ok.begin(), ok.end());
    auto at = [&](double q) { return ok[std::min(ok.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ok.size())))] / 1000.0; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    return s;
}

void print(const char* label, const Stats& s) {
    std::printf("  %-36s p50 %9.1f us   p99 %9.1f us   (%zu samples%s)\n", label, s.p50, s.p99, s.n,
                s.failed ? ", some opens FAILED" : "");
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

bool isolated(const config::Config& cfg, const std::string& mnt) {
    auto excluded = cfg.realtime.excluded_paths;
    excluded.emplace_back(realtime::kServiceStateDir);
    bool own = false;
    for (const auto& e : mounts::parse_mountinfo(vorlandmere::testing::read_file("/proc/self/mountinfo"))) {
        if (!mounts::should_watch_mount(e, cfg.realtime.skip_fs_types, excluded)) continue;
        if (!path_starts_with(e.mount_point, mnt)) {
            std::fprintf(stderr, "would mark %s: refusing to run\n", e.mount_point.c_str());
            return false;
        }
        own = own || e.mount_point == mnt;
    }
    return own;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_realtime_open runs as root (a private mount namespace, fanotify)\n");
        return 2;
    }
    service::testing::Sandbox sandbox;  // before any thread
    const std::string root = sandbox.root();
    vorlandmere::testing::TempDir outer;  // on the root filesystem, not under another tmpfs
    const std::string mnt = outer / "abiertos";
    if (::mkdir(mnt.c_str(), 0755) != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("tmpfs");
        return 1;
    }

    const std::string config_path = service::testing::write_test_config(root, {{"engine", {"allow_unsigned_signatures = true"}}});
    vorlandmere::testing::write_file(root + "/signatures/bench.yar", bench::make_rules(500));
    vorlandmere::testing::write_file(root + "/signatures/bench.hdb", bench::make_hash_list(0));
    auto loaded = service::load_signatures(config_path);
    if (loaded.is_err()) {
        std::fprintf(stderr, "%s\n", loaded.error().render().c_str());
        return 1;
    }
    auto store = service::open_quarantine(*loaded->config);
    if (store.is_err()) {
        std::fprintf(stderr, "%s\n", store.error().render().c_str());
        return 1;
    }
    auto state = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
    state->engine.store(loaded->engine);
    {
        auto cfg = std::make_shared<config::Config>(*loaded->config);
        std::set<std::string> types;
        std::vector<std::string> other_tmpfs;
        for (const auto& e : mounts::parse_mountinfo(vorlandmere::testing::read_file("/proc/self/mountinfo"))) {
            if (e.fs_type != "tmpfs") types.insert(e.fs_type);
            else if (e.mount_point != mnt) other_tmpfs.push_back(e.mount_point);
        }
        cfg->realtime.enabled = cfg->realtime.block_exec = cfg->realtime.scan_on_open = cfg->realtime.scan_on_write = true;
        cfg->realtime.watched_paths = {mnt};
        cfg->realtime.skip_fs_types.assign(types.begin(), types.end());
        cfg->realtime.excluded_paths = other_tmpfs;
        state->config.store(cfg);
    }
    const core::ScanEngine& engine = *loaded->engine;

    std::mt19937_64 rng(11);
    std::vector<std::string> small;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
        small.push_back(mnt + "/pequeno-" + std::to_string(i));
        vorlandmere::testing::write_file(small.back(), random_bytes(rng, kSmallSize));
    }

    char load[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) load[0] = 0;
        std::fclose(f);
    }
    std::printf("bench_realtime_open: %d rounds, %zu files of 4 KiB, %zu new files of 1 MiB, %u cores, load average %s",
                rounds, kSmallFiles, kLargePerRound * static_cast<std::size_t>(rounds), std::thread::hardware_concurrency(),
                load);
    std::printf("engine: %zu rules, %zu hashes\n", static_cast<std::size_t>(engine.rule_count()),
                static_cast<std::size_t>(engine.hash_signatures()));

    std::vector<int64_t> none, floor, cached, written, reloaded, fresh, scan_small, scan_large;
    auto append = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) { to.insert(to.end(), from.begin(), from.end()); };
    auto start = [&]() -> std::optional<service::RealtimeHandle> {
        if (!isolated(*state->current_config(), mnt)) return std::nullopt;
        auto handle = realtime::realtime_start(state);
        if (handle.is_err()) {
            std::fprintf(stderr, "%s\n", handle.error().render().c_str());
            return std::nullopt;
        }
        return std::move(handle).value();
    };
    for (int round = 0; round < rounds; ++round) {
        for (const auto& p : small) vorlandmere::testing::write_file(p, random_bytes(rng, kSmallSize));
        (void)open_in_grandchild(small);
        std::vector<std::string> large;
        for (std::size_t i = 0; i < kLargePerRound; ++i) {
            large.push_back(mnt + "/grande-" + std::to_string(round) + "-" + std::to_string(i));
            vorlandmere::testing::write_file(large.back(), random_bytes(rng, kLargeSize));
        }

        append(none, open_in_grandchild(small));
        {
            TrivialListener listener(mnt);
            if (!listener.ok()) {
                std::fprintf(stderr, "trivial listener: %s\n", std::strerror(errno));
                return 1;
            }
            append(floor, open_in_grandchild(small));
        }
        auto handle = start();
        if (!handle) return 1;
        (void)open_in_grandchild(small);  // warm-up: scanned, marked, cached
        append(cached, open_in_grandchild(small));
        append(fresh, open_in_grandchild(large));
        {
            std::vector<std::string> contents;
            for (std::size_t i = 0; i < small.size(); ++i) contents.push_back(random_bytes(rng, kSmallSize));
            if (!write_in_grandchild(small, contents) || !all_found_clean(small)) {
                std::fprintf(stderr, "files written under the instance were not all found clean\n");
                return 1;
            }
            append(written, open_in_grandchild(small));
        }
        realtime::realtime_stop(std::move(*handle));
        handle = start();
        if (!handle) return 1;
        append(reloaded, open_in_grandchild(small));
        realtime::realtime_stop(std::move(*handle));

        auto time_scans = [&](const std::vector<std::string>& paths, std::vector<int64_t>& out) {
            for (const auto& p : paths) {
                UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
                const int64_t t0 = now_ns();
                auto r = core::scan_file(engine, fd.get(), p, engine.limits.timeout, engine.limits);
                out.push_back(r.is_ok() ? now_ns() - t0 : -1);
            }
        };
        time_scans(large, scan_large);
        if (round == 0) time_scans(small, scan_small);
        for (const auto& p : large) ::unlink(p.c_str());
    }

    const Stats s_none = stats_of(none), s_floor = stats_of(floor), s_cached = stats_of(cached),
                s_reloaded = stats_of(reloaded), s_fresh = stats_of(fresh), s_written = stats_of(written),
                s_scan_small = stats_of(scan_small), s_scan_large = stats_of(scan_large);
    std::printf("open()+close() of a 4 KiB file, by a grandchild\n");
    print("no listener", s_none);
    print("trivial listener allowing at once", s_floor);
    print("real-time, repeat open", s_cached);
    print("file written while running, reopened", s_written);
    print("real-time, first open after a restart", s_reloaded);
    std::printf("open()+close() of a new 1 MiB file, by a grandchild\n");
    print("real-time, scanned at open", s_fresh);
    std::printf("scan_file in this process, same engine\n");
    print("4 KiB file", s_scan_small);
    print("1 MiB file", s_scan_large);

    const double added = s_cached.p50 - s_none.p50;
    const double budget = s_scan_large.p50 + 2 * s_floor.p50;
    std::printf("target: cached verdict adds %.1f us at p50 over no listener (< 20 us): %s\n", added,
                added < 20 ? "met" : "MISSED");
    std::printf("target: file written while running, reopened p50 %.1f us <= 1.5 x no-listener p50 = %.1f us: %s\n",
                s_written.p50, 1.5 * s_none.p50, s_written.p50 <= 1.5 * s_none.p50 ? "met" : "MISSED");
    std::printf("target: new 1 MiB file p50 %.1f us <= scan p50 + 2 x floor p50 = %.1f us: %s\n", s_fresh.p50, budget,
                s_fresh.p50 <= budget ? "met" : "MISSED");
    ::umount2(mnt.c_str(), MNT_DETACH);
    return 0;
}
