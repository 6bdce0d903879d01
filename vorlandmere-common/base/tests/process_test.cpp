// The child-process runner: both streams at once, standard input, limits,
// the kill at the time limit, statuses, start failures, what the child
// inherits, and the PATH lookup.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Stage = ProcessError::Stage;

// Runs a script through /bin/sh and returns its output. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value; after a failed start the caller goes on with
// a default RunOutput.
RunOutput run_sh(const std::string& script, const RunOptions& options = {}) {
    auto r = run_process({"/bin/sh", "-c", script}, options);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? 0 : r.error().code);
    return r.is_ok() ? std::move(r).value() : RunOutput{};
}

RunOptions within(std::chrono::nanoseconds limit, bool search_path = false) {
    RunOptions o;
    o.time_limit = limit;
    o.search_path = search_path;
    return o;
}

// No child of this process is left, not even a zombie.
void expect_no_child() {
    // waitpid sets errno only when it fails, so an old value must be cleared first. A running
    // child would give 0 and a zombie its process id; -1 with ECHILD is left for the case of no
    // children at all.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Signal 0 delivers nothing and just tells whether the process id exists. A grandchild cannot be
// waited for from here, and its id stays in use after the kill until its new parent reaps it,
// hence the polling instead of a single look.
bool gone_within_five_seconds(pid_t pid) {
    const auto end = Clock::now() + seconds(5);
    while (Clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// Sets an environment variable for the life of the guard.
class EnvGuard {
public:
    // The name is kept as a pointer, so it must outlive the guard, as string literals do. The old
    // value is copied before setenv runs, because that call may invalidate what getenv returned.
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set, which the destructor must tell apart from one set to an
    // empty text: the first is unset again, the second written back.
    std::optional<std::string> saved_;
};

TEST(RunProcess, BothStreamsLargerThanAPipeWithInputFedMeanwhile) {
    // The child copies its input to both streams as it reads: a runner that
    // wrote all input first, or read one stream to its end first, would stall.
    std::string input;
    // 3 MiB is far more than a pipe holds. The numbered lines make a lost, repeated or swapped
    // block show up in the comparison, which a run of equal bytes would hide.
    for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    RunOptions o;
    o.input = input;
    const auto start = Clock::now();
    const RunOutput r = run_sh("tee /dev/stderr", o);
    EXPECT_LT(Clock::now() - start, seconds(15));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), input.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes of them, on
    // a mismatch.
    EXPECT_TRUE(r.out == input);
    EXPECT_TRUE(r.err == input);
    expect_no_child();
}

TEST(RunProcess, LimitsKeepTheStartAndTheChildRunsToItsEnd) {
    RunOptions o;
    // The child writes 1000000 bytes to one stream and over 300000 to the other, more than the
    // pipes hold. The runner therefore has to go on reading and throw away what lies beyond the
    // limits; if it stopped at 1000 bytes, the child would block and never reach exit 4. A limit
    // of 0 keeps nothing but still reports the cut.
    o.stdout_limit = 1000;
    o.stderr_limit = 0;
    const RunOutput r = run_sh("yes abc | head -c 1000000; yes e | head -c 300000 >&2; echo done >&2; exit 4", o);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.out.substr(0, 8), "abc\nabc\n");
    EXPECT_TRUE(r.out_cut);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.err_cut);

    RunOptions five;
    // Output of exactly the limit is not cut: the flag means that at least one byte was dropped.
    five.stdout_limit = 5;
    const RunOutput exact = run_sh("printf 12345", five);
    EXPECT_EQ(exact.out, "12345");
    EXPECT_FALSE(exact.out_cut);
}

TEST(RunProcess, StandardInput) {
    // Without input text the child reads the null device.
    const RunOutput none = run_sh("readlink /proc/self/fd/0; cat");
    // The link shows what descriptor 0 is, and cat adds nothing because the null device is at its
    // end at once.
    EXPECT_EQ(none.out, "/dev/null\n");

    RunOptions empty;
    // An empty text is still given input, unlike an absent one: cat has to see the end of its
    // input, or the script would not reach echo.
    empty.input = "";
    EXPECT_EQ(run_sh("cat; echo end", empty).out, "end\n");

    // A child that stops reading early ends the feeding, not this process.
    RunOptions big;
    // 4 MiB cannot fit into the pipe, so the runner is still writing when head leaves after 10
    // bytes. Writing to a pipe without a reader raises SIGPIPE, whose default action would end the
    // test program.
    big.input = std::string(4u << 20, 'x');
    const RunOutput partial = run_sh("head -c 10", big);
    EXPECT_EQ(partial.exit_code, 0);
    EXPECT_EQ(partial.out, std::string(10, 'x'));
    // Here the child closes its input but lives on for 0.2 seconds, so the failed write comes
    // before its output. The runner must give up the input alone and keep reading until "ok"
    // arrives.
    const RunOutput closed = run_sh("exec 0<&-; sleep 0.2; echo ok", big);
    EXPECT_EQ(closed.out, "ok\n");
}

TEST(RunProcess, ExitStatusAndSignal) {
    struct Case {
        const char* script;
        // A signal leaves exit_code at -1, and status() then follows the shell's convention of 128
        // plus the signal: SIGKILL, number 9, gives 137. A normal exit leaves signal at 0 and
        // status() returns the exit code.
        int exit_code, signal, status;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, 0, 0},
        {"exit 3", 3, 0, 3},
        {"exit 255", 255, 0, 255},
        {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
        {"kill -9 $$", -1, SIGKILL, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const RunOutput r = run_sh(c.script);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_FALSE(r.timed_out);
    }
    expect_no_child();
}

TEST(RunProcess, TimeLimitKillsTheWholeGroupAndReaps) {
    struct Case {
        const char* name;
        const char* script;  // $1 is the file for the grandchild's id
        int exit_code, signal;
    };
    // In the first row the shell is still in wait when the limit comes, so SIGKILL is its own end.
    // In the second it has already left with 5 and that code must survive, although timed_out is
    // set because the sleeping grandchild kept the output pipe open.
    const std::vector<Case> cases = {
        {"child and grandchild running", "sleep 60 & echo $! > \"$1\"; echo partial; wait", -1, SIGKILL},
        // The child has ended, but what it started holds its output open.
        {"grandchild holds the output", "sleep 60 & echo $! > \"$1\"; exit 5", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string pidfile = dir / "grandchild.pid";
        RunOptions o;
        o.time_limit = milliseconds(500);
        const auto start = Clock::now();
        // The argument after the script becomes $0, so "sh" only fills that place and pidfile
        // arrives as $1.
        auto r = run_process({"/bin/sh", "-c", c.script, "sh", pidfile}, o);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(r->exit_code, c.exit_code);
        EXPECT_EQ(r->signal, c.signal);
        // The lower bound sits a little under the 500 ms limit to allow for timing slack. The
        // upper one is far below the 60 seconds of sleep, so the run can only have been ended by
        // the limit.
        EXPECT_GE(took, milliseconds(450));
        EXPECT_LT(took, seconds(5));
        expect_no_child();
        // The shell writes the id before it waits or exits, well inside the limit. stoi stops at
        // the newline that echo adds.
        const pid_t grandchild = std::stoi(testing::read_file(pidfile));
        EXPECT_TRUE(gone_within_five_seconds(grandchild));
    }
    const RunOutput kept = run_sh("echo partial; sleep 60", within(milliseconds(300)));
    EXPECT_EQ(kept.out, "partial\n") << "what came before the limit is kept";
}

TEST(RunProcess, StartFailures) {
    testing::TempDir dir;
    // Mode 0644 has no execute bit for anyone, so running this file fails with EACCES even for
    // root.
    testing::write_file(dir / "plain", "#!/bin/sh\n");
    ::chmod((dir / "plain").c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        bool search_path;
        int code;
    };
    // The codes are errno values: an empty argument list has no program to run and gives EINVAL,
    // and a folder gives EACCES like a file that is not executable. The last row goes through the
    // PATH lookup and must end in the same ENOENT as a missing path.
    const std::vector<Case> cases = {
        {{}, false, EINVAL},
        {{dir / "missing"}, false, ENOENT},
        {{dir / "plain"}, false, EACCES},
        {{dir.path()}, false, EACCES},
        {{"vorlandmere-no-such-program"}, true, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
        RunOptions o;
        o.search_path = c.search_path;
        auto r = run_process(c.argv, o);
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error(), (ProcessError{Stage::Start, c.code}));
    }
    // A start that fails after a child process was created must also reap that child, or it would
    // remain as a zombie.
    expect_no_child();
}

TEST(RunProcess, ChildGetsThreeDescriptorsAndFreshSignals) {
    // Inheritable descriptors of this process, low and high.
    const int low = ::open("/dev/null", O_RDONLY);
    // Below 3 the descriptor would be one of the standard streams, and the script would list that
    // number twice.
    ASSERT_GE(low, 3);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off. A runner that
    // closed just the first few descriptors would let this one through.
    const int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // A blocked and an ignored signal in the caller.
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked signal and an ignored one both survive exec, whereas handlers are reset. The
    // runner therefore has to restore the mask and the default actions in the child itself.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    struct sigaction ignore {}, old_int {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);

    // The last argument of each run, TERM or INT, becomes $0, so the script sends that signal to
    // itself. The word "survived" reaches the output only if the signal had no effect.
    const std::string script = "for fd in 0 1 2 " + std::to_string(low) + " " + std::to_string(high) +
                               "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; kill -$0 $$; echo survived";
    auto term_run = run_process({"/bin/sh", "-c", script, "TERM"}, within(seconds(20)));
    auto int_run = run_process({"/bin/sh", "-c", script, "INT"}, within(seconds(20)));

    ::sigaction(SIGINT, &old_int, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(low);
    ::close(high);

    // The mask, the SIGINT action and the descriptors are put back before this point, because a
    // failing ASSERT leaves the test at once and later tests would run with SIGTERM blocked.
    ASSERT_TRUE(term_run.is_ok());
    ASSERT_TRUE(int_run.is_ok());
    EXPECT_EQ(term_run->out, "0\n1\n2\n");
    EXPECT_EQ(term_run->signal, SIGTERM) << "the caller's blocked signal is not blocked in the child";
    EXPECT_EQ(int_run->signal, SIGINT) << "the caller's ignored signal is not ignored in the child";
}

TEST(RunProcess, ChildDoesNotSeeTheServiceManagersVariables) {
    // A child that inherited NOTIFY_SOCKET would send its own state messages
    // to the manager in the caller's name; one that saw LISTEN_* would take
    // the caller's sockets for its own.
    const char* dropped[] = {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "WATCHDOG_PID",
                             "WATCHDOG_USEC"};
    // Held by pointer so that each guard is destroyed once, at the end of the test. Copies of a
    // guard made inside the vector would restore the variable as soon as one of them was
    // destroyed.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const char* name : dropped) guards.push_back(std::make_unique<EnvGuard>(name, "/run/x"));
    // Look-alikes and everything else go through unchanged.
    guards.push_back(std::make_unique<EnvGuard>("NOTIFY_SOCKETS", "kept"));
    // The value holds an equals sign itself, so only the first one may be taken as the end of the
    // name.
    guards.push_back(std::make_unique<EnvGuard>("VORLANDMERE_PROBE", "a=b"));
    // The bare echo puts a newline before the first variable, so searching for newline, name and
    // equals sign finds whole names wherever they stand in the list.
    const RunOutput r = run_sh("echo; env");
    for (const char* name : dropped) EXPECT_EQ(r.out.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_NE(r.out.find("\nNOTIFY_SOCKETS=kept\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nVORLANDMERE_PROBE=a=b\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPATH="), std::string::npos) << r.out;
}

TEST(FindProgram, AbsoluteFoldersOfPathOnly) {
    testing::TempDir dir;
    ::mkdir((dir / "bin").c_str(), 0755);
    testing::write_file(dir / "bin/prog", "#!/bin/sh\necho from-bin\n");
    ::chmod((dir / "bin/prog").c_str(), 0755);
    ::mkdir((dir / "other").c_str(), 0755);
    ::mkdir((dir / "other/prog").c_str(), 0755);  // a folder of the name is no program
    testing::write_file(dir / "prog", "#!/bin/sh\necho from-working-folder\n");
    ::chmod((dir / "prog").c_str(), 0755);

    const std::string bin = dir / "bin";
    const std::string other = dir / "other";
    EXPECT_EQ(find_program("prog", bin), bin + "/prog");
    // The entries are tried in order: a missing folder, one where the name is a folder, an empty
    // entry, then bin. The trailing slash of the last entry must not double in the result.
    EXPECT_EQ(find_program("prog", "/nonexistent:" + other + "::" + bin + "/"), bin + "/prog");
    EXPECT_EQ(find_program("prog", other), std::nullopt);
    EXPECT_EQ(find_program("bin/prog", dir.path()), std::nullopt) << "a name with a folder is not looked up";
    EXPECT_EQ(find_program("", bin), std::nullopt);

    // Empty and relative entries would mean the working folder, which holds
    // a program of that name here.
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Each of these would find a program if it were used: the first four mean the working folder,
    // and "bin" holds a prog of its own.
    for (const char* path : {"", ":", ".", "./", "bin"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_program("prog", path), std::nullopt);
        // Sets PATH for this process, where the runner looks it up, and puts it back at the end of
        // each round.
        EnvGuard guard("PATH", path);
        auto r = run_process({"prog"}, within(seconds(20), true));
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error(), (ProcessError{Stage::Start, ENOENT}));
    }
    {
        // The relative entry is skipped without ending the search, so the absolute one after it
        // still supplies the program.
        EnvGuard guard("PATH", "bin:" + bin);
        auto r = run_process({"prog"}, within(seconds(20), true));
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r->out, "from-bin\n");
    }
    // The working folder belongs to the whole process, so without this later tests would start in
    // this test's temporary folder.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace vorlandmere
