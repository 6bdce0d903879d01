// The ptrace rule against the running kernel: a child of this test seizes
// its own child, once in this pid namespace and once as pid 1 of a new one.
// The programs see the whole machine, so only events of this test's own
// tracers are checked, and every process is ended by its own parent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "sensors_fixture.hpp"
#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/words.hpp"
#include "vorlandmere/sensors/start.hpp"
#include "vorlandmere/tuberia/ptrace_rule.hpp"

namespace vorlandmere::tuberia {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ptrace_only(config::Sensors& s) {
    s.monitor_exec = s.monitor_modules = s.monitor_pipes = s.monitor_inline = false;
    s.monitor_ptrace = true;
    s.enforce = true;  // a ptrace report never kills, whatever enforce says
}

std::unique_ptr<sensors::SensorsInstance> start_ptrace_sensor(sensors::testenv::LocalState& local) {
    sensors::StartSetup setup;
    setup.policy.may_kill = sensors::testenv::descends_from_us;
    setup.policy.rules.ptrace = ptrace_rule;
    return sensors::sensors_start(local.state, std::move(setup));
}

// Writes all of `v` or ends the process.
template <typename T>
void put(int fd, T v) {
    if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) ::_exit(120);
}
template <typename T>
std::optional<T> get(int fd) {
    T v{};
    return ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? std::optional<T>(v) : std::nullopt;
}

// In a child: forks a child that waits, seizes it, reports the child's
// pid as this process sees it, and waits until `hold` closes; then ends
// its child and itself.
[[noreturn]] void seize_own_child(int report, int hold) {
    pid_t victim = ::fork();
    if (victim == 0) {
        ::close(report);
        char c;
        (void)!::read(hold, &c, 1);  // ends when the test closes its end
        ::_exit(0);
    }
    if (victim < 0 || ::ptrace(PTRACE_SEIZE, victim, nullptr, nullptr) != 0) ::_exit(121);
    put<int32_t>(report, victim);
    char c;
    (void)!::read(hold, &c, 1);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    ::_exit(0);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

std::vector<nlohmann::json> events_of(const sensors::testenv::LocalState& local, pid_t pid) {
    std::vector<nlohmann::json> out;
    for (auto& ev : local.events())
        if (ev.contains("pid") && ev["pid"] == pid) out.push_back(ev);
    return out;
}

std::vector<nlohmann::json> wait_events(const sensors::testenv::LocalState& local, pid_t pid) {
    const auto end = Clock::now() + 15s;
    while (events_of(local, pid).empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // a second report would be here by now
    return events_of(local, pid);
}

// A forked tracer keeps this process's command name.
std::string own_comm() { return process_name("/proc", static_cast<int32_t>(::getpid())); }

std::string expected_path(pid_t tracer, const std::string& target, const std::string& comm = own_comm()) {
    return i18n::tr_args(i18n::detect_language(), "svc.sens.ptrace",
                         {{"request", "SEIZE"},
                          {"pid", std::to_string(tracer)},
                          {"target", target},
                          {"comm", comm}});
}

// A tracer seizing its own child, under its own name and under a listed
// debugger's (the command name is its own to set): reported either way.
TEST(PtraceKernel, SeizingOwnChildIsReported) {
    SKIP_WITHOUT_KERNEL();
    sensors::testenv::LocalState local([](config::Sensors& s) {
        ptrace_only(s);
        s.debugger_allowlist = {"gdb", "strace"};
    });
    auto instance = start_ptrace_sensor(local);
    ASSERT_TRUE(instance->running());

    for (const std::string rename : {"", "gdb"}) {
        SCOPED_TRACE(rename);
        Pipe report, hold;
        const pid_t tracer = ::fork();
        if (tracer == 0) {
            ::close(report.fd[0]);
            ::close(hold.fd[1]);
            if (!rename.empty()) ::prctl(PR_SET_NAME, rename.c_str(), 0, 0, 0);
            seize_own_child(report.fd[1], hold.fd[0]);
        }
        ASSERT_GT(tracer, 0);
        report.close_end(1);
        hold.close_end(0);
        const auto victim = get<int32_t>(report.fd[0]);
        ASSERT_TRUE(victim.has_value()) << "the child could not seize its child";

        const auto evs = wait_events(local, tracer);
        const std::string comm = rename.empty() ? own_comm() : rename;
        const std::string path = expected_path(
            tracer, std::to_string(*victim) + i18n::tr(i18n::detect_language(), "svc.sens.own_child"), comm);
        int status = 0;
        EXPECT_EQ(::waitpid(tracer, &status, WNOHANG), 0) << "the tracer must live";
        hold.close_end(1);
        ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0]["source"], "sensor");
        EXPECT_EQ(evs[0]["path"], path);
        if (i18n::detect_language() == i18n::Lang::Es) {
            EXPECT_EQ(evs[0]["path"], "ptrace SEIZE de " + comm + " (pid " + std::to_string(tracer) +
                                          ") hacia el pid " + std::to_string(*victim) + ", un proceso hijo suyo");
        }
        EXPECT_EQ(evs[0]["detections"][0]["name"], "Comportamiento.InyeccionDeCodigo");
        EXPECT_EQ(evs[0]["detections"][0]["severity"], "high");
        EXPECT_EQ(evs[0]["detections"][0]["category"], "behavior");
        EXPECT_EQ(evs[0]["action"], "alerted");
    }
    sensors::sensors_stop(std::move(instance));
}

TEST(PtraceKernel, TracerInAnotherPidNamespaceNamesTheHostPid) {
    SKIP_WITHOUT_KERNEL();
    sensors::testenv::LocalState local(ptrace_only);
    auto instance = start_ptrace_sensor(local);
    ASSERT_TRUE(instance->running());

    // A child that makes a pid namespace; its child is pid 1 there and
    // seizes its own child, pid 2 there.
    Pipe report, hold;
    const pid_t maker = ::fork();
    if (maker == 0) {
        ::close(report.fd[0]);
        ::close(hold.fd[1]);
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(122);
        pid_t init = ::fork();
        if (init == 0) seize_own_child(report.fd[1], hold.fd[0]);
        if (init < 0) ::_exit(123);
        put<int32_t>(report.fd[1], init);  // as the test sees it
        int st = 0;
        ::waitpid(init, &st, 0);
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 124);
    }
    ASSERT_GT(maker, 0);
    report.close_end(1);
    hold.close_end(0);
    const auto first = get<int32_t>(report.fd[0]);
    const auto second = get<int32_t>(report.fd[0]);
    ASSERT_TRUE(first && second) << "no pid namespace, or the seize failed";
    // The maker may write before or after its child does; the inner victim
    // is the small one.
    const pid_t tracer = *first == 2 ? *second : *first;
    ASSERT_EQ(*first == 2 ? *first : *second, 2);
    // The victim's host pid: the one child of the tracer.
    std::optional<uint32_t> victim;
    if (auto text = read_optional_text("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                       "/children");
        text.is_ok() && *text)
        for (std::string_view piece : split_words(**text)) victim = parse_decimal<uint32_t>(piece);

    const auto evs = wait_events(local, tracer);
    hold.close_end(1);
    int status = 0;
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sensors::sensors_stop(std::move(instance));

    ASSERT_TRUE(victim.has_value());
    ASSERT_EQ(evs.size(), 1u);
    const auto lang = i18n::detect_language();
    const std::string target =
        i18n::tr_args(lang, "svc.sens.ns_victim", {{"real", std::to_string(*victim)}, {"inner", "2"}}) +
        i18n::tr(lang, "svc.sens.own_child");
    EXPECT_EQ(evs[0]["path"], expected_path(tracer, target));
    EXPECT_EQ(evs[0]["action"], "alerted");
}

// A tracer that joins a pid namespace from outside (its parent stays in
// this one), seizes a process there that is not its child, and exits at
// once: the report names the victim's pid here and its pid there, though
// neither the tracer nor anything of its namespace but the victim is left.
TEST(PtraceKernel, TracerGoneFromAPidNamespaceNamesTheHostPid) {
    SKIP_WITHOUT_KERNEL();
    sensors::testenv::LocalState local(ptrace_only);
    // The policy judges the call only once the tracer has been reaped, as a
    // busy policy thread would.
    auto reaped = std::make_shared<std::atomic<bool>>(false);
    sensors::StartSetup setup;
    setup.policy.may_kill = sensors::testenv::descends_from_us;
    setup.policy.rules.ptrace = [reaped](sensors::Policy& p, const ebpf::SensorEvent& e, const config::Config& c) {
        const auto until = Clock::now() + 5s;
        while (!reaped->load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        ptrace_rule(p, e, c);
    };
    auto instance = sensors::sensors_start(local.state, std::move(setup));
    ASSERT_TRUE(instance->running());

    Pipe report, go, hold;
    const pid_t maker = ::fork();
    if (maker == 0) {
        ::close(report.fd[0]);
        ::close(go.fd[1]);
        ::close(hold.fd[1]);
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(122);
        const pid_t init = ::fork();  // pid 1 there
        if (init == 0) {
            const pid_t victim = ::fork();  // pid 2 there
            if (victim == 0) {
                char c;
                (void)!::read(hold.fd[0], &c, 1);
                ::_exit(0);
            }
            ::waitpid(victim, nullptr, 0);
            ::_exit(0);
        }
        if (init < 0) ::_exit(123);
        put<int32_t>(report.fd[1], init);
        char c;
        if (::read(go.fd[0], &c, 1) != 1) ::_exit(124);
        const pid_t tracer = ::fork();  // pid 3 there, a child of this process
        if (tracer == 0) ::_exit(::ptrace(PTRACE_SEIZE, 2, nullptr, nullptr) == 0 ? 0 : 125);
        put<int32_t>(report.fd[1], tracer);
        int st = 0;
        ::waitpid(tracer, &st, 0);
        put<int32_t>(report.fd[1], WIFEXITED(st) ? WEXITSTATUS(st) : 126);
        ::waitpid(init, &st, 0);
        ::_exit(0);
    }
    ASSERT_GT(maker, 0);
    report.close_end(1);
    go.close_end(0);
    hold.close_end(0);
    const auto init = get<int32_t>(report.fd[0]);
    ASSERT_TRUE(init.has_value()) << "no pid namespace";
    // The victim's pid here: the one child of the namespace's init.
    std::optional<uint32_t> victim;
    const auto until = Clock::now() + 5s;
    while (!victim && Clock::now() < until) {
        if (auto text = read_optional_text("/proc/" + std::to_string(*init) + "/task/" + std::to_string(*init) +
                                           "/children");
            text.is_ok() && *text)
            for (std::string_view piece : split_words(**text)) victim = parse_decimal<uint32_t>(piece);
        if (!victim) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(victim.has_value());
    ASSERT_EQ(::write(go.fd[1], "g", 1), 1);
    const auto tracer = get<int32_t>(report.fd[0]);
    const auto tracer_status = get<int32_t>(report.fd[0]);  // sent once reaped
    reaped->store(true);
    ASSERT_TRUE(tracer && tracer_status);
    EXPECT_EQ(*tracer_status, 0) << "the seize failed";

    const auto evs = wait_events(local, *tracer);
    hold.close_end(1);
    int status = 0;
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    sensors::sensors_stop(std::move(instance));

    ASSERT_EQ(evs.size(), 1u);
    const std::string target =
        i18n::tr_args(i18n::detect_language(), "svc.sens.ns_victim", {{"real", std::to_string(*victim)}, {"inner", "2"}});
    EXPECT_EQ(evs[0]["path"], expected_path(*tracer, target));
}

// Real debuggers at a process of this test: gdb, installed and listed,
// attaches unreported; strace, not listed, first tries ptrace on a child of
// its own and is still reported against the process it was given.
TEST(PtraceKernel, DebuggersAtAVictim) {
    SKIP_WITHOUT_KERNEL();
    if (::access("/usr/bin/gdb", X_OK) != 0 || ::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs gdb and strace";
    sensors::testenv::LocalState local([](config::Sensors& s) {
        ptrace_only(s);
        s.debugger_allowlist = {"gdb"};
    });
    auto instance = start_ptrace_sensor(local);
    ASSERT_TRUE(instance->running());
    const pid_t victim = ::fork();
    if (victim == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(victim, 0);
    const std::string v = std::to_string(victim);
    const auto quietly = [](const std::vector<std::string>& argv) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    };
    const pid_t gdb = quietly({"/usr/bin/gdb", "-nx", "-batch", "-p", v, "-ex", "detach"});
    int status = 0;
    ASSERT_EQ(::waitpid(gdb, &status, 0), gdb);
    const pid_t strace = quietly({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-p", v});
    const auto lang = i18n::detect_language();
    const auto names_victim = [&](const nlohmann::json& ev) {
        for (const char* request : {"SEIZE", "ATTACH"})
            if (ev["path"] == i18n::tr_args(lang, "svc.sens.ptrace",
                                            {{"request", request}, {"pid", std::to_string(strace)}, {"target", v},
                                             {"comm", "strace"}}))
                return true;
        return false;
    };
    std::vector<nlohmann::json> evs;
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
        evs = events_of(local, strace);
        if (std::any_of(evs.begin(), evs.end(), names_victim)) break;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(strace, SIGTERM);
    ::waitpid(strace, nullptr, 0);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    sensors::sensors_stop(std::move(instance));
    EXPECT_TRUE(events_of(local, gdb).empty()) << events_of(local, gdb)[0]["path"];
    EXPECT_TRUE(std::any_of(evs.begin(), evs.end(), names_victim)) << (evs.empty() ? "no report" : evs[0]["path"]);
}

}  // namespace
}  // namespace vorlandmere::tuberia
