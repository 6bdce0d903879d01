// A whole instance against the kernel: a fanotify group of the test's own
// marks a fresh tmpfs, the instance's threads answer its events, and every
// access runs in a child or grandchild of the test. Scans are slowed or
// counted through the workers' test hook; every gate the hook waits on is
// opened at tear-down, and stopping the instance lets everything through.
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/pools.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

// This clock is shared by all processes, so times taken in a forked child can be compared with
// times taken in the test itself.
int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What a grandchild reports of its access.
struct Outcome {
    // Stays -1 when no report arrives, which no test accepts as a result.
    int error = -1;  // 0, or the errno of the failed open or execution
    int64_t started_ns = 0, ended_ns = 0;
    int64_t ms() const { return (ended_ns - started_ns) / 1000000; }
};

// A child that starts a grandchild doing the access, waiting for it.
struct Access {
    pid_t child = -1;
    // Read end of the report pipe; finish() closes it and reaps the child, so each Access must be
    // finished exactly once.
    int pipe = -1;
};

// SetUp prepares the mount, the configuration and the hook but starts nothing: a test calls
// start(), makes accesses with begin() and collects them with finish(). mu_ guards open_gate_ and
// scanned_, which the worker threads share with the test.
class InstanceTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mnt_ = *sandbox_ / "marcado";
        ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        // Set only once the mount has succeeded, so that TearDown never unmounts something that is
        // not there.
        mounted_ = true;
        for (const char* name : {"lento", "tapon0", "tapon1", "espera0", "espera1", "espera2"})
            vorlandmere::testing::write_file(mnt_ + "/" + name, "nothing to see\n");
        vorlandmere::testing::write_file(mnt_ + "/programa", vorlandmere::testing::read_file("/bin/true"));
        ASSERT_EQ(::chmod((mnt_ + "/programa").c_str(), 0755), 0);

        const std::string mnt = mnt_;
        set_config([mnt](config::Config& c) {
            c.realtime.workers = 2;
            c.realtime.scan_timeout_secs = 1;
            c.realtime.watched_paths = {mnt};
            c.realtime.timeout_action = config::LimitAction::Deny;
        });
        options_.tables = &tables_;
        // Runs on a worker thread just before the scan, so an event answered from a cached verdict
        // never shows up in scanned_. Waiting on the gate releases mu_, which lets the other
        // worker record its own path meanwhile. The waits are bounded so that a failed test still
        // ends.
        options_.before_scan = [this](const RealtimeEvent& e) {
            std::unique_lock lk(mu_);
            scanned_.push_back(e.path);
            const auto name = e.path.substr(e.path.rfind('/') + 1);
            if (name == "lento")
                gate_cv_.wait_for(lk, 3s, [&] { return open_gate_; });
            else if (name.starts_with("tapon"))
                gate_cv_.wait_for(lk, 10s, [&] { return open_gate_; });
        };
    }

    void start() {
        const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        auto group = std::make_shared<FanotifyGroup>();
        group->fd.reset(fd);
        kernel_group_ = group;
        auto n = realtime_workers(threads_, state_, kernel_group_, options_);
        ASSERT_TRUE(n.is_ok()) << n.error().render();
        // The mark comes after the workers are running: from here on every open on the mount
        // blocks until somebody answers it.
        ASSERT_EQ(::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                  mnt_.c_str()),
                  0)
            << std::strerror(errno);
    }

    // The instance's stop: marks flushed, the flag set, every thread joined.
    void stop() {
        // Makes a second call harmless: tests stop the instance themselves and TearDown stops it
        // again.
        if (!kernel_group_) return;
        ::fanotify_mark(kernel_group_->fd.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, mnt_.c_str());
        // The flag goes up before the gate opens, so a released worker finds it set when it takes
        // its next event and allows that one unscanned. Opening the gate must in turn come before
        // the joins, or a held worker would delay them until its wait runs out.
        threads_.stop->store(true);
        open_gate();
        for (auto& t : threads_.threads) t.join();
        threads_.threads.clear();
        kernel_group_.reset();
    }

    void TearDown() override {
        // The threads use the tables and the hook of this fixture, so they must be gone before
        // anything is torn down.
        stop();
        WorkerTest::TearDown();
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }

    void open_gate() {
        std::lock_guard lk(mu_);
        open_gate_ = true;
        gate_cv_.notify_all();
    }

    std::vector<std::string> scanned() {
        std::lock_guard lk(mu_);
        return scanned_;
    }

    // Opens `path` for reading, or executes it, in a grandchild.
    Access begin(const std::string& path, bool execute = false) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        const pid_t child = children_.fork({p[1]});
        if (child == 0) {
            ::alarm(15);
            // A second pipe carries the errno from grandchild to child. The child has to close its
            // own write end, or the read below would never see the end of the pipe after a
            // successful execution.
            int report[2];
            if (::pipe(report) != 0) ::_exit(1);
            Outcome o;
            o.started_ns = monotonic_ns();
            // The access is made one generation further down because a program started by a direct
            // child of the instance's process is let through unscanned, as a test below shows.
            const pid_t grandchild = TestChildren::fork_grandchild();
            if (grandchild == 0) {
                int error = 0;
                if (execute) {
                    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
                    ::execv(path.c_str(), argv);
                    error = errno;
                } else {
                    const int fd = ::open(path.c_str(), O_RDONLY);
                    if (fd < 0) error = errno;
                }
                (void)!::write(report[1], &error, sizeof error);
                ::_exit(0);
            }
            ::close(report[1]);
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            // Taken after the grandchild has ended, so for an execution the time includes the run
            // of the program as well as the wait for the answer.
            o.ended_ns = monotonic_ns();
            // Nothing reported: the program ran, so the execution succeeded.
            o.error = ::read(report[0], &o.error, sizeof o.error) == sizeof o.error ? o.error : (WIFEXITED(status) ? 0 : -1);
            (void)!::write(p[1], &o, sizeof o);
            ::_exit(0);
        }
        ::close(p[1]);
        return {child, p[0]};
    }

    Outcome finish(Access a) {
        Outcome o;
        pollfd pf{a.pipe, POLLIN, 0};
        // A timeout here leaves error at -1. The kill then ends a child that is still blocked and
        // does nothing to one that has already exited, so the waitpid cannot hang on a child that
        // never reports.
        if (::poll(&pf, 1, 15000) == 1) (void)!::read(a.pipe, &o, sizeof o);
        ::close(a.pipe);
        ::kill(a.child, SIGKILL);
        ::waitpid(a.child, nullptr, 0);
        return o;
    }

    std::string mnt_;
    bool mounted_ = false;
    std::shared_ptr<FanotifyGroup> kernel_group_;
    RealtimeThreads threads_;
    PoolOptions options_;
    std::mutex mu_;
    std::condition_variable gate_cv_;
    bool open_gate_ = false;
    std::vector<std::string> scanned_;
};

TEST_F(InstanceTest, AScanPastItsDeadlineIsAnsweredByTheTimeoutAction) {
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allow" : "deny");
        set_config([&](config::Config& c) {
            c.realtime.workers = 2;
            c.realtime.scan_timeout_secs = 1;
            c.realtime.watched_paths = {mnt_};
            c.realtime.timeout_action = allow ? config::LimitAction::Allow : config::LimitAction::Deny;
        });
        {
            // stop() left the gate open in the round before; without this the second scan would
            // not be held at all.
            std::lock_guard lk(mu_);
            open_gate_ = false;
        }
        // A new version of the file, so that no verdict of the round before applies.
        vorlandmere::testing::write_file(mnt_ + "/lento", allow ? "second round\n" : "first round\n");
        start();
        log::Capture capture;
        const auto o = finish(begin(mnt_ + "/lento"));
        EXPECT_EQ(o.error, allow ? 0 : EPERM);
        // The deadline is 1 s and the hook holds the scan for 3 s, so an answer between 1 and 2.5
        // s can only come from the deadline keeper, not from the worker.
        EXPECT_GE(o.ms(), 1000);
        EXPECT_LE(o.ms(), 2500);  // short of the end of the scan itself (3 s)

        std::vector<log::Capture::Record> late;
        for (const auto& r : capture.records())
            if (r.message == "plazo de análisis vencido") late.push_back(r);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].level, log::Level::Warn);
        const auto& f = late[0].fields;
        std::vector<std::string> names;
        for (const auto& [k, v] : f) names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"ruta", "tipo", "permitido", "espera_cola_ms", "analisis_ms", "ocupados",
                                                   "analizando"}));
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[0].second, mnt_ + "/lento");
        EXPECT_EQ(f[1].second, "Open");
        EXPECT_EQ(f[2].second, allow ? "true" : "false");
        // One busy slot out of two workers: the held scan is the only one running.
        EXPECT_EQ(f[5].second, "1/2");
        EXPECT_TRUE(f[6].second.starts_with(mnt_ + "/lento (") && f[6].second.ends_with(" ms)")) << f[6].second;
        stop();
        // stop() leaves the flag true, and workers started with it would allow everything
        // unscanned. All threads are joined by now, so replacing it is seen by no one else.
        threads_.stop = std::make_shared<std::atomic<bool>>(false);
    }
}

TEST_F(InstanceTest, ProgramsTheServiceStartsRunUnscannedButNotTheirChildren) {
    start();
    const std::string program = mnt_ + "/programa";
    // Forked straight from the test process, which is also the process the instance's threads run
    // in.
    const pid_t child = children_.fork();
    if (child == 0) {
        ::alarm(10);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(scanned().empty()) << "a direct child's execution is not scanned";

    EXPECT_EQ(finish(begin(program, true)).error, 0);
    const auto paths = scanned();
    EXPECT_FALSE(paths.empty());
    // One execution may raise both an open and an execution event, so the count is left open. The
    // loader and the libraries lie outside the marked mount and cannot appear.
    EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return p == program; }));
}

TEST_F(InstanceTest, WhileOneWorkerIsHeldTheOtherScansEachFurtherOpenAtOnce) {
    start();
    auto held = begin(mnt_ + "/tapon0");
    // Once the hook has recorded the path, one worker is known to be inside its wait; opening
    // further files earlier would prove nothing about the other.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (scanned().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(scanned(), std::vector<std::string>{mnt_ + "/tapon0"});

    // One after another, so that the free worker has gone back to waiting
    // each time: every open must reach it, not wait for its deadline (1 s,
    // refused by the time-out action).
    log::Capture capture;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string path = mnt_ + "/espera" + std::to_string(round);
        const auto o = finish(begin(path));
        EXPECT_EQ(o.error, 0);
        EXPECT_LT(o.ms(), 1000);
        // Rules out an open that was allowed without a scan, which the error and the time alone
        // would not show.
        EXPECT_EQ(scanned().back(), path);
    }
    for (const auto& r : capture.records()) EXPECT_NE(r.message, "plazo de análisis vencido") << r.fields[0].second;

    // Let go before or after its deadline, depending on how long the rounds took.
    open_gate();
    // Released in time, the worker scans the file and allows it; past 1 s the deadline keeper has
    // already refused it with EPERM.
    const int held_error = finish(held).error;
    EXPECT_TRUE(held_error == 0 || held_error == EPERM) << held_error;
}

TEST_F(InstanceTest, StopLetsWaitingOpenersThroughUnscannedAndJoinsEveryThread) {
    start();
    auto a = begin(mnt_ + "/tapon0");
    auto b = begin(mnt_ + "/tapon1");
    // Both workers are held before they scan.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (scanned().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(scanned().size(), 2u);
    std::vector<Access> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(begin(mnt_ + "/espera" + std::to_string(i)));
    // These opens are never scanned, so the hook cannot tell when they have arrived; the pause
    // gives them time to reach the queue.
    std::this_thread::sleep_for(200ms);

    const int64_t stop_ns = monotonic_ns();
    stop();
    EXPECT_LT((monotonic_ns() - stop_ns) / 1000000, 2000) << "every thread joined";
    for (auto& w : waiting) {
        const auto o = finish(w);
        EXPECT_EQ(o.error, 0);
        // Measured from the stop and not from the start of the open. A refusal at the deadline
        // would have shown as EPERM above.
        EXPECT_LT((o.ended_ns - stop_ns) / 1000000, 1000);
    }
    EXPECT_EQ(finish(a).error, 0);
    EXPECT_EQ(finish(b).error, 0);
    auto paths = scanned();
    // The two workers reach the hook in either order.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{mnt_ + "/tapon0", mnt_ + "/tapon1"})) << "none of the waiting scanned";
}

}  // namespace
}  // namespace vorlandmere::realtime::testing

namespace vorlandmere::realtime::testing {
namespace {

// Runs a helper program whose reader hangs and expects the process to end by itself. The 20 s
// limit only keeps a helper that never ends from blocking the test; the real bound is the 10 s
// below.
TEST_F(WorkerTest, AHungReaderEndsTheProcessAndReleasesTheWaitingOpen) {
    const auto config = service::testing::write_test_config(sandbox_->root(), {{"engine", {"allow_unsigned_signatures = true"}}});
    RunOptions options;
    options.time_limit = 20s;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_process({VORLANDMERE_RT_STALLED, config, dir()}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.is_ok());
    EXPECT_EQ(run->status(), 70) << run->err;
    EXPECT_LT(took, 10s);
    const std::string head = "ERROR protección en tiempo real trabada: el hilo «rt-lector» no responde hace ";
    const std::string tail = " s; se reinicia el servicio para liberar el sistema\n";
    // Whole seconds are cut, not rounded, and the check runs only once per cycle: a heartbeat 8990
    // ms old is reported as 8 and one 9010 ms old as 9.
    EXPECT_TRUE(run->err == head + "8" + tail || run->err == head + "9" + tail) << run->err;
    EXPECT_EQ(run->out, "abierto 0\n") << "the grandchild's open was let through";
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
