// The sensors against the running kernel. Every test keeps only the events
// of processes it started itself: the programs see the whole machine.
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sensor_test_env.hpp"
#include "vorlandmere/ebpf/log_targets.hpp"
#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/testing/testsupport.hpp"

extern char** environ;

namespace vorlandmere::ebpf {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_KERNEL()                                                                        \
    do {                                                                                             \
        if (!testenv::g_private_mounts || ::geteuid() != 0)                                          \
            GTEST_SKIP() << "needs root and a mount namespace of the test's own";                    \
        if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "kernel without BTF"; \
    } while (0)

// Names of the BPF programs whose descriptors this process holds.
std::vector<std::string> held_programs() {
    std::vector<std::string> names;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string link = "/proc/self/fd/" + std::string(e->d_name);
        char target[64] = {};
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        if (std::string_view(target) != "anon_inode:bpf-prog") continue;
        bpf_prog_info info{};
        __u32 len = sizeof info;
        if (bpf_obj_get_info_by_fd(std::atoi(e->d_name), &info, &len) == 0) names.emplace_back(info.name);
    }
    ::closedir(d);
    return names;
}

std::vector<std::string> held_sensor_programs() {
    std::vector<std::string> out;
    for (auto& n : held_programs())
        if (n.starts_with("vm_on_")) out.push_back(n);
    return out;
}

// Forks a child that runs `body` (only async-signal-safe calls: the test
// process has threads) and ends with its status.
pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Execs argv quietly (standard streams on /dev/null).
pid_t spawn_exec(const char* path, std::vector<const char*> argv) {
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(path, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

// Receives until `done` holds for the kept events or the limit passes; only
// events of `pids` are kept.
std::vector<SensorEvent> collect(Receiver<SensorEvent>& rx, const std::set<uint32_t>& pids,
                                 const std::function<bool(const std::vector<SensorEvent>&)>& done,
                                 std::chrono::milliseconds limit = 10s) {
    std::vector<SensorEvent> kept;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !done(kept)) {
        auto r = rx.recv_timeout(100ms);
        if (r.value && pids.count(r.value->pid)) kept.push_back(std::move(*r.value));
        if (r.error == RecvError::Closed && !r.value) break;
    }
    return kept;
}

// Whether a thread of this process bears `name`.
bool has_thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

bool has(const std::vector<SensorEvent>& evs, SensorEventKind kind) {
    for (auto& e : evs)
        if (e.kind == kind) return true;
    return false;
}

// Waits for the Exec event of a fresh /bin/true: every record of an exec or
// ptrace call made before it has been delivered by then.
void drain_with_sentinel(Receiver<SensorEvent>& rx, std::vector<SensorEvent>& into, const std::set<uint32_t>& pids) {
    pid_t s = spawn_exec("/bin/true", {"true"});
    std::set<uint32_t> all = pids;
    all.insert(static_cast<uint32_t>(s));
    auto evs = collect(rx, all, [&](const std::vector<SensorEvent>& v) {
        for (auto& e : v)
            if (e.pid == static_cast<uint32_t>(s)) return true;
        return false;
    });
    wait_child(s);
    bool seen = false;
    for (auto& e : evs) {
        if (e.pid == static_cast<uint32_t>(s)) {
            seen = true;
            continue;
        }
        into.push_back(std::move(e));
    }
    ASSERT_TRUE(seen) << "the sentinel exec was not reported";
}

struct Running {
    Receiver<SensorEvent> rx;
    SensorHandle handle;
};

Running start(SensorSelection sel) {
    sel.own_pid = static_cast<uint32_t>(::getpid());
    auto [tx, rx] = make_sensor_channel();
    auto r = ebpf_sensors_load(sel, std::move(tx));
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
    if (!r.is_ok()) return {std::move(rx), SensorHandle()};
    return {std::move(rx), std::move(r).value()};
}

const SensorSelection kDefaults{0, true, true, true};

TEST(SensorsLive, DefaultSwitchesWarnForAMissingTracepointAndRunTheOthers) {
    SKIP_WITHOUT_KERNEL();
    log::Capture capture;
    Running s = start(kDefaults);
    ASSERT_TRUE(s.handle.joinable());
    const bool module_tp = ::access("/sys/kernel/tracing/events/module/module_load", F_OK) == 0;
    int warns = 0;
    for (auto& rec : capture.records()) {
        if (rec.level != log::Level::Warn || rec.target != log_target::kEbpf) continue;
        ++warns;
        EXPECT_NE(rec.message.find("module/module_load"), std::string::npos) << rec.message;
        EXPECT_EQ(rec.fields, (log::Fields{{"programa", "vm_on_module"}, {"tracepoint", "module/module_load"}}));
    }
    EXPECT_EQ(warns, module_tp ? 0 : 1);
    auto held = held_sensor_programs();
    EXPECT_EQ(std::count(held.begin(), held.end(), "vm_on_exec"), 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), "vm_on_ptrace"), 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), "vm_on_module"), module_tp ? 1 : 0);
}

TEST(SensorsLive, PythonWithInlineCodeGivesExecThenArgs) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(kDefaults);
    ASSERT_TRUE(s.handle.joinable());
    pid_t child = spawn_exec("/usr/bin/python3", {"python3", "-c", "print(1)"});
    auto evs = collect(s.rx, {static_cast<uint32_t>(child)},
                       [](const std::vector<SensorEvent>& v) { return has(v, SensorEventKind::Args); });
    EXPECT_EQ(wait_child(child), 0);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].kind, SensorEventKind::Exec);
    EXPECT_EQ(evs[0].filename, "/usr/bin/python3");
    EXPECT_EQ(evs[0].comm, "python3");
    EXPECT_EQ(evs[0].ppid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(evs[0].uid, ::getuid());
    EXPECT_EQ(evs[0].arg, 0u);
    EXPECT_EQ(evs[1].kind, SensorEventKind::Args);
    EXPECT_EQ(evs[1].comm, "python3");
    EXPECT_EQ(evs[1].args, (std::vector<std::string>{"python3", "-c", "print(1)"}));
}

TEST(SensorsLive, ShellOptionScan) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(kDefaults);
    ASSERT_TRUE(s.handle.joinable());
    testing::TempDir dir;
    testing::write_file(dir / "rc", "true\n");
    const std::string rc = dir / "rc";

    // -lc: the c of a combined short option.
    pid_t lc = spawn_exec("/bin/bash", {"bash", "-lc", "true"});
    auto evs = collect(s.rx, {static_cast<uint32_t>(lc)},
                       [](const std::vector<SensorEvent>& v) { return has(v, SensorEventKind::Args); });
    wait_child(lc);
    ASSERT_TRUE(has(evs, SensorEventKind::Args));
    EXPECT_EQ(evs.back().args, (std::vector<std::string>{"bash", "-lc", "true"}));

    // A long option is not inline code; neither is a name that only starts
    // like a shell.
    pid_t rcfile = spawn_exec("/bin/bash", {"bash", "--rcfile", rc.c_str()});
    wait_child(rcfile);
    const std::string shx = dir / "shx";
    ASSERT_EQ(::symlink("/bin/true", shx.c_str()), 0);
    pid_t named = spawn_exec(shx.c_str(), {"shx", "-c", "x"});
    wait_child(named);
    std::vector<SensorEvent> rest;
    drain_with_sentinel(s.rx, rest, {static_cast<uint32_t>(rcfile), static_cast<uint32_t>(named)});
    int execs = 0;
    for (auto& e : rest) {
        EXPECT_NE(e.kind, SensorEventKind::Args) << e.comm;
        execs += e.kind == SensorEventKind::Exec;
    }
    EXPECT_EQ(execs, 2);
}

// A child that makes the given ptrace requests on a fresh child of its own
// (the victim), then waits to be released, so that it is alive while the
// test looks at its events.
struct Tracer {
    pid_t pid = -1;
    pid_t victim = -1;
    int release = -1;

    explicit Tracer(std::vector<long> requests) {
        int report[2], rel[2];
        if (::pipe(report) != 0 || ::pipe(rel) != 0) return;
        pid = fork_child([&] {
            pid_t v = ::fork();
            if (v == 0) {
                for (;;) ::pause();
            }
            for (long req : requests) ::ptrace(static_cast<__ptrace_request>(req), v, nullptr, nullptr);
            ssize_t w = ::write(report[1], &v, sizeof v);
            char c;
            ssize_t r = ::read(rel[0], &c, 1);
            ::kill(v, SIGKILL);
            ::waitpid(v, nullptr, 0);
            return w == sizeof v && r == 1 ? 0 : 1;
        });
        ::close(report[1]);
        ::close(rel[0]);
        if (::read(report[0], &victim, sizeof victim) != static_cast<ssize_t>(sizeof victim)) victim = -1;
        ::close(report[0]);
        release = rel[1];
    }
    // Lets the tracer end; its status.
    int finish() {
        if (release >= 0) {
            ssize_t w = ::write(release, "x", 1);
            (void)w;
            ::close(release);
            release = -1;
        }
        return pid > 0 ? wait_child(pid) : -1;
    }
    ~Tracer() { finish(); }
};

constexpr long kPeekData = 2, kAttach = 16, kSeize = 0x4206;

TEST(SensorsLive, PtraceSeizeIsReportedAndPeekIsNot) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(kDefaults);
    ASSERT_TRUE(s.handle.joinable());
    Tracer t({kPeekData, kSeize});
    ASSERT_GT(t.victim, 0);
    auto evs = collect(s.rx, {static_cast<uint32_t>(t.pid)},
                       [](const std::vector<SensorEvent>& v) { return has(v, SensorEventKind::Ptrace); });

    ASSERT_EQ(evs.size(), 1u) << "PTRACE_PEEKDATA must give no event";
    const SensorEvent& e = evs[0];
    EXPECT_EQ(e.kind, SensorEventKind::Ptrace);
    EXPECT_EQ(e.arg, 16902u);
    EXPECT_EQ(e.target_pid, t.victim);
    EXPECT_EQ(e.ppid, static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(e.filename.empty());
    // The event carries a pidfd of the tracer, taken while it was alive.
    ASSERT_TRUE(e.pidfd.valid());
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(e.pidfd.get()));
    std::string line, pid_line;
    while (std::getline(fdinfo, line))
        if (line.starts_with("Pid:")) pid_line = line;
    EXPECT_EQ(pid_line, "Pid:\t" + std::to_string(t.pid));
    EXPECT_EQ(t.finish(), 0);
}

TEST(SensorsLive, OnlyPtraceLoadsOnlyItsProgramAndStopsPromptly) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, false, false, true});
    ASSERT_TRUE(s.handle.joinable());
    EXPECT_EQ(held_sensor_programs(), std::vector<std::string>{"vm_on_ptrace"});

    // An exec gives no record; the ptrace call after it does.
    pid_t ex = spawn_exec("/bin/true", {"true"});
    wait_child(ex);
    Tracer t({kAttach});
    auto evs = collect(s.rx, {static_cast<uint32_t>(ex), static_cast<uint32_t>(t.pid)},
                       [](const std::vector<SensorEvent>& v) { return has(v, SensorEventKind::Ptrace); });
    EXPECT_EQ(t.finish(), 0);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, SensorEventKind::Ptrace);
    EXPECT_EQ(evs[0].arg, 16u);
    EXPECT_EQ(evs[0].target_pid, t.victim);

    std::this_thread::sleep_for(100ms);
    // The stop is seen when the reader's current poll ends: half a second
    // when idle, or longer on a busy machine. A reader that waits for a
    // record or ignores the flag never ends; one far longer poll ends later
    // than this generous bound.
    const auto t0 = Clock::now();
    stop_sensors(std::move(s.handle));
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(held_sensor_programs().empty());
    // The reader released its sender: the channel is closed and drained.
    auto r = s.rx.recv_timeout(1s);
    while (r.value) r = s.rx.recv_timeout(1s);
    EXPECT_EQ(r.error, RecvError::Closed);
}

TEST(SensorsLive, ReaderEndsWhenTheReceiverIsGone) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, true, false, false});
    ASSERT_TRUE(s.handle.joinable());
    s.rx.close();
    // The next record sent ends the reader, which detaches the programs.
    const auto deadline = Clock::now() + 5s;
    while (!held_sensor_programs().empty() && Clock::now() < deadline) {
        wait_child(spawn_exec("/bin/true", {"true"}));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(held_sensor_programs().empty());
    // The reader's thread ends by itself, before anything sets the stop flag.
    EXPECT_TRUE(testing::wait_until([] { return !has_thread_named("ebpf-sensores"); }, 5s));
    s.handle = SensorHandle();  // releasing the handle joins the ended reader
}

TEST(SensorsLive, InterpreterNamesAndOptions) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, true, false, false});
    ASSERT_TRUE(s.handle.joinable());
    testing::TempDir dir;
    // Links to /bin/true under the names to test: the kernel takes the
    // command name from the executed path, and nothing real runs.
    const std::string long_arg(300, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        bool args_record;
    };
    const std::vector<Case> cases = {
        {"python3.12", {"python3.12", "-c", "x"}, true},
        {"perl5.36", {"perl5.36", "-e", "1"}, true},
        {"sh", {"sh", "-xc", "x"}, true},
        {"busybox", {"busybox", "sh", "-c", "x"}, true},
        {"pwsh", {"pwsh", "-c", "x"}, true},
        {"luajit", {"luajit", "-E", "x"}, true},
        {"ruby", {"ruby", "-r", "x"}, true},
        {"sh", {"sh", "script.sh"}, false},
        {"bashful", {"bashful", "-c", "x"}, false},
        {"pwshx", {"pwshx", "-c", "x"}, false},
        {"node", {"node", "--eval", "1"}, false},
        {"lua", {"lua", "-", "c"}, false},
        {"bash", {"bash", long_arg, "-c", "x"}, false},  // option beyond the first 256 bytes
        {"tool", {"tool", "-c", "x"}, false},
    };
    std::map<uint32_t, const Case*> by_pid;
    for (const auto& c : cases) {
        std::string sub = dir / std::to_string(by_pid.size());
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        std::string path = sub + "/" + c.name;
        ASSERT_EQ(::symlink("/bin/true", path.c_str()), 0);
        std::vector<const char*> argv;
        for (auto& a : c.argv) argv.push_back(a.c_str());
        pid_t pid = spawn_exec(path.c_str(), argv);
        wait_child(pid);
        by_pid[static_cast<uint32_t>(pid)] = &c;
    }
    // A path longer than the record's field keeps its first 255 bytes.
    std::string deep = dir.path();
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string long_path = deep + "/t";
    ASSERT_EQ(::symlink("/bin/true", long_path.c_str()), 0);
    pid_t long_pid = spawn_exec(long_path.c_str(), {"t"});
    wait_child(long_pid);

    std::set<uint32_t> pids{static_cast<uint32_t>(long_pid)};
    for (auto& [pid, c] : by_pid) pids.insert(pid);
    std::vector<SensorEvent> evs;
    drain_with_sentinel(s.rx, evs, pids);
    std::map<uint32_t, int> execs;
    std::map<uint32_t, std::vector<std::string>> args;
    for (auto& e : evs) {
        if (e.kind == SensorEventKind::Exec) {
            ++execs[e.pid];
            if (e.pid == static_cast<uint32_t>(long_pid)) {
                EXPECT_EQ(e.filename, long_path.substr(0, 255));
            }
        }
        if (e.kind == SensorEventKind::Args) args[e.pid] = e.args;
    }
    EXPECT_EQ(execs[static_cast<uint32_t>(long_pid)], 1);
    for (auto& [pid, c] : by_pid) {
        EXPECT_EQ(execs[pid], 1) << c->name;
        EXPECT_EQ(args.count(pid), c->args_record ? 1u : 0u) << c->name << " " << c->argv[1];
        if (c->args_record && args.count(pid)) {
            EXPECT_EQ(args[pid], c->argv) << c->name;
        }
    }
}

// The programs wake the reader for a record after a quiet spell, and only
// now and then during a burst; after each wake-up the reader keeps reading
// for a short while. Either way the last record of a burst, and a lone one,
// arrive long before the reader's idle wait (half a second) would end.
// Each round starts shortly after the reader began an idle wait, so a
// reader that is not woken keeps every record until that wait ends. A busy
// machine may delay a woken reader as long in a round, not in most.
TEST(SensorsLive, RecordsArriveWithoutWaitingOutTheIdlePoll) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, true, false, false});
    ASSERT_TRUE(s.handle.joinable());
    std::vector<SensorEvent> before;
    drain_with_sentinel(s.rx, before, {});
    std::map<int, int> prompt, rounds;
    std::string late;
    for (int round = 0; round < 6; ++round) {
        for (int burst : {1, 30}) {
            std::this_thread::sleep_for(50ms);
            pid_t last = 0;
            for (int i = 0; i < burst; ++i) wait_child(last = spawn_exec("/bin/true", {"true"}));
            const auto t0 = Clock::now();
            auto evs = collect(
                s.rx, {static_cast<uint32_t>(last)}, [](const std::vector<SensorEvent>& v) { return !v.empty(); }, 5s);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            ASSERT_FALSE(evs.empty()) << "burst of " << burst;
            ++rounds[burst];
            if (waited < 250ms)
                ++prompt[burst];
            else
                late += " " + std::to_string(waited.count()) + " ms (burst of " + std::to_string(burst) + ")";
        }
    }
    for (int burst : {1, 30})
        EXPECT_GT(prompt[burst] * 2, rounds[burst]) << "burst of " << burst << "; late:" << late;
}

// The Exec record names the program the process runs, as /proc/<pid>/exe
// would: a link is resolved, a script runs its interpreter, and a long
// name keeps its first 63 bytes.
TEST(SensorsLive, ExecNamesTheProgramThatRuns) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, true, false, false});
    ASSERT_TRUE(s.handle.joinable());
    testing::TempDir dir;
    const std::string link = dir / "curl";
    ASSERT_EQ(::symlink("/bin/true", link.c_str()), 0);
    const std::string script = dir / "script";
    testing::write_file(script, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    // A program whose own name is longer than the record's field.
    const std::string long_name = dir / std::string(100, 'p');
    std::filesystem::copy_file("/bin/true", long_name);
    ASSERT_EQ(::chmod(long_name.c_str(), 0700), 0);
    auto name_of = [](const char* path) { return std::filesystem::canonical(path).filename().string(); };
    struct Case {
        std::string path;
        std::string exe_name;
    };
    const std::vector<Case> cases = {
        {link, name_of("/bin/true")},
        {script, name_of("/bin/sh")},
        {"/bin/true", name_of("/bin/true")},
        {long_name, std::string(63, 'p')},
    };
    std::map<uint32_t, const Case*> by_pid;
    for (const auto& c : cases) {
        pid_t pid = spawn_exec(c.path.c_str(), {"x"});
        wait_child(pid);
        by_pid[static_cast<uint32_t>(pid)] = &c;
    }
    std::set<uint32_t> pids;
    for (auto& [pid, c] : by_pid) pids.insert(pid);
    std::vector<SensorEvent> evs;
    drain_with_sentinel(s.rx, evs, pids);
    std::set<uint32_t> seen;
    for (auto& e : evs) {
        if (e.kind != SensorEventKind::Exec) continue;
        seen.insert(e.pid);
        EXPECT_EQ(e.exe_name, by_pid.at(e.pid)->exe_name) << by_pid.at(e.pid)->path;
    }
    EXPECT_EQ(seen, pids);
}

// What the exec record says of the file behind the program, as the kernel
// holds it at the exec: compared with stat of the same files, of a memory
// file, of a deleted file and of the pipes on standard input and output.
TEST(SensorsLive, ExecRecordCarriesTheFilesFacts) {
    SKIP_WITHOUT_KERNEL();
    Running s = start(SensorSelection{0, true, false, false});
    ASSERT_TRUE(s.handle.joinable());
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "a/b");
    // Named like a downloader, whose pipes the kernel looks up.
    const std::string prog = dir / "a/b/curl";
    std::filesystem::copy_file("/bin/true", prog);
    ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
    struct stat prog_st {}, a_st {}, b_st {}, dir_st {};
    ASSERT_EQ(::stat(prog.c_str(), &prog_st), 0);
    ASSERT_EQ(::stat((dir / "a").c_str(), &a_st), 0);
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &b_st), 0);
    ASSERT_EQ(::stat(dir.path().c_str(), &dir_st), 0);

    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    struct stat in_st {}, out_st {};
    ASSERT_EQ(::fstat(in[0], &in_st), 0);
    ASSERT_EQ(::fstat(out[1], &out_st), 0);
    const pid_t piped = fork_child([&] {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(prog.c_str(), "curl", static_cast<char*>(nullptr));
        return 127;
    });
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    wait_child(piped);

    // The same program deleted, run through a descriptor.
    const int held = ::open(prog.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::unlink(prog.c_str()), 0);
    const std::string through = "/proc/self/fd/" + std::to_string(held);
    const pid_t deleted = spawn_exec(through.c_str(), {"curl"});
    wait_child(deleted);
    ::close(held);

    const int memfd = ::memfd_create("payload", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    {
        const std::string bytes = testing::read_file("/bin/true");
        ASSERT_EQ(::write(memfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const pid_t mem = fork_child([&] {
        char arg0[] = "payload";
        char* argv[] = {arg0, nullptr};
        ::fexecve(memfd, argv, environ);
        return 127;
    });
    wait_child(mem);
    ::close(memfd);

    std::vector<SensorEvent> evs;
    drain_with_sentinel(s.rx, evs, {static_cast<uint32_t>(piped), static_cast<uint32_t>(deleted),
                                    static_cast<uint32_t>(mem)});
    std::map<uint32_t, const SensorEvent*> by_pid;
    for (auto& e : evs)
        if (e.kind == SensorEventKind::Exec) by_pid[e.pid] = &e;
    ASSERT_EQ(by_pid.size(), 3u);
    const auto has_dir = [](const ExecFile& f, ino_t ino) {
        return std::find(f.dirs.begin(), f.dirs.end(), static_cast<uint64_t>(ino)) != f.dirs.end();
    };
    for (const pid_t pid : {piped, deleted}) {
        const SensorEvent& e = *by_pid.at(static_cast<uint32_t>(pid));
        SCOPED_TRACE(e.filename);
        EXPECT_EQ(e.file.ino, prog_st.st_ino);
        EXPECT_EQ(e.file.dev, prog_st.st_dev);
        EXPECT_EQ(e.file.nlink, pid == piped ? 1u : 0u);
        EXPECT_GE(e.file.depth, 3u);
        EXPECT_TRUE(has_dir(e.file, b_st.st_ino) && has_dir(e.file, a_st.st_ino) && has_dir(e.file, dir_st.st_ino));
        EXPECT_EQ(e.exe_name, "curl");
    }
    const SensorEvent& p = *by_pid.at(static_cast<uint32_t>(piped));
    EXPECT_EQ(p.stdin_pipe, in_st.st_ino);
    EXPECT_EQ(p.stdout_pipe, out_st.st_ino);
    EXPECT_EQ(by_pid.at(static_cast<uint32_t>(deleted))->stdin_pipe, 0u) << "/dev/null is no pipe";
    const SensorEvent& m = *by_pid.at(static_cast<uint32_t>(mem));
    EXPECT_TRUE(m.file.known());
    EXPECT_EQ(m.file.depth, 0u) << "a memory file lies in no folder";
    EXPECT_EQ(m.file.nlink, 0u);
    EXPECT_EQ(m.file.magic, 0x01021994u);  // shared memory (tmpfs)
    EXPECT_EQ(m.exe_name, "memfd:payload");
}

TEST(SensorsLive, LoaderErrorsLeaveNothingBehind) {
    SKIP_WITHOUT_KERNEL();
    struct Case {
        const char* object;
        const char* key;
        i18n::Args args;
        bool has_cause;
    };
    const std::vector<Case> cases = {
        {"missing", "ebpf.program_missing", {{"prog", "vm_on_ptrace"}}, false},
        {"kprobe", "ebpf.not_tracepoint", {{"prog", "vm_on_ptrace"}}, true},
        {"rejected", "ebpf.loading_program", {{"prog", "vm_on_ptrace"}}, true},
        {"no_map", "ebpf.map_missing", {{"map", "eventos"}}, false},
    };
    for (const auto& c : cases) {
        std::string bytes =
            testing::read_file(std::string(VORLANDMERE_BPF_FAULTY_DIR) + "/faulty_" + c.object + ".bpf.o");
        ASSERT_FALSE(bytes.empty()) << c.object;
        auto [tx, rx] = make_sensor_channel();
        auto r = ebpf_sensors_load_object(
            std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
            SensorSelection{static_cast<uint32_t>(::getpid()), true, false, true}, std::move(tx));
        ASSERT_TRUE(r.is_err()) << c.object;
        EXPECT_EQ(r.error().key, c.key) << c.object;
        EXPECT_EQ(r.error().message, i18n::t(c.key, c.args)) << c.object;
        EXPECT_EQ(!r.error().cause.empty(), c.has_cause) << c.object << ": " << r.error().display();
        EXPECT_TRUE(held_sensor_programs().empty()) << c.object;
        EXPECT_EQ(rx.try_recv().error, RecvError::Closed) << c.object;
    }
}

TEST(SensorsLoad, NoSensorEnabledTouchesNothing) {
    // Needs no privileges: nothing reaches the kernel.
    auto [tx, rx] = make_sensor_channel();
    auto r = ebpf_sensors_load(SensorSelection{static_cast<uint32_t>(::getpid()), false, false, false}, std::move(tx));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().key, "ebpf.no_sensor_enabled");
    EXPECT_EQ(r.error().message, i18n::t("ebpf.no_sensor_enabled"));
    EXPECT_EQ(i18n::tr(i18n::Lang::Es, "ebpf.no_sensor_enabled"), "ningún sensor habilitado");
    EXPECT_TRUE(r.error().cause.empty());
    EXPECT_TRUE(held_sensor_programs().empty());
    // The sender was released with the error.
    EXPECT_EQ(rx.try_recv().error, RecvError::Closed);
}

}  // namespace
}  // namespace vorlandmere::ebpf
