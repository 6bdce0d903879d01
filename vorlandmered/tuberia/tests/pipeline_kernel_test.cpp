// The pipeline rule against the running kernel: the test starts a writer
// and an interpreter as its own children joined by a pipe. The writers
// read from a FIFO (directly, or through a local web server serving it),
// so both ends stay alive until the test has looked at the events; only
// this test's descendants are ever killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sensors_fixture.hpp"
#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/sensors/start.hpp"
#include "vorlandmere/tuberia/pipeline_rule.hpp"

namespace vorlandmere::tuberia {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sensors::testenv::LocalState;

// Runs real writers piped into real interpreters under a live sensors instance and compares the
// events it records with the expected reports. A test sets up a LocalState with this config,
// starts the instance, starts a pipeline whose writer blocks on a FIFO, collects events with
// settle(), then feeds the FIFO so both ends finish, and stops the instance. Events are gathered
// before the feed, so the processes are still there to be looked at. The short-pipeline test is
// the exception: it uses plain files and lets everything exit at once.
void pipes_only(config::Sensors& s) {
    s.monitor_modules = s.monitor_ptrace = s.monitor_inline = false;
    s.monitor_exec = s.monitor_pipes = true;
    s.enforce = true;
    s.agentes_estrictos = true;
}

std::unique_ptr<sensors::SensorsInstance> start_pipe_sensor(LocalState& local) {
    sensors::StartSetup setup;
    setup.policy.may_kill = sensors::testenv::descends_from_us;
    setup.policy.rules.pipeline = make_pipeline_rule();
    return sensors::sensors_start(local.state, std::move(setup));
}

// Starts argv with the given standard input and output (-1: inherited).
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 if fork failed, so callers must test
    // for a positive value. Everything below runs in the child and ends in exec or _exit, never
    // returning into the test.
    if (pid != 0) return pid;
    // dup2 gives the copy no close-on-exec flag, so it survives exec while the O_CLOEXEC pipe end
    // it came from is closed.
    if (in >= 0 && ::dup2(in, 0) < 0) ::_exit(126);
    if (out >= 0 && ::dup2(out, 1) < 0) ::_exit(126);
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    ::execvp(v[0], v.data());
    ::_exit(127);
}

// A writer piped into an interpreter, both children of the calling process.
struct Pipeline {
    pid_t writer = -1, reader = -1;
    Pipeline(const std::vector<std::string>& w, const std::vector<std::string>& r) {
        int fd[2];
        // Close-on-exec keeps each child from holding the other's end: a reader with its own copy
        // of the write end would never see end of file.
        if (::pipe2(fd, O_CLOEXEC) != 0) return;
        writer = spawn(w, -1, fd[1]);
        // The parent must drop both ends once this second child has its copy, or the reader would
        // wait for input after the writer has exited.
        reader = spawn(r, fd[0], -1);
        ::close(fd[0]);
        ::close(fd[1]);
    }
    ~Pipeline() { end(); }
    // Ends both as a last resort; normally they finish once fed.
    void end() {
        // The writer goes first: its exit closes the pipe, which lets the reader finish by itself.
        // Each has its own 5 s limit, so the call can take about 10 s.
        for (pid_t* p : {&writer, &reader})
            if (*p > 0) {
                const auto until = Clock::now() + 5s;
                while (::waitpid(*p, nullptr, WNOHANG) == 0) {
                    if (Clock::now() > until) {
                        ::kill(*p, SIGKILL);
                        ::waitpid(*p, nullptr, 0);
                        break;
                    }
                    std::this_thread::sleep_for(10ms);
                }
                *p = -1;
            }
    }
};

// A FIFO whose opening for writing lets the waiting reader go on.
struct Fifo {
    std::string path;
    explicit Fifo(std::string p) : path(std::move(p)) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
    void feed(const std::string& text) const {
        // Non-blocking until a reader is there, so a reader that never came
        // cannot hang the test.
        const auto until = Clock::now() + 5s;
        int fd = -1;
        while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (fd < 0) return;
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
};

// The pipeline reports whose writer's command line holds `needle` (the
// test's own FIFO or URL): the sensors see every process on the machine,
// including the pipelines of tests that run at the same time.
std::vector<nlohmann::json> pipe_events(const LocalState& local, const std::string& needle) {
    std::vector<nlohmann::json> out;
    // "AInterprete" is the common ending of the downloader and the decoder detection. The presence
    // checks come first, because get<std::string>() throws on the null that a missing name would
    // give.
    for (auto& ev : local.events())
        if (ev.contains("detections") && !ev["detections"].empty() &&
            ev["detections"][0]["name"].get<std::string>().find("AInterprete") != std::string::npos &&
            ev.value("exe", std::string()).find(needle) != std::string::npos)
            out.push_back(ev);
    return out;
}

// Waits for a first report, then a little for a second one; with
// `expect_none` only the second wait.
std::vector<nlohmann::json> settle(const LocalState& local, const std::string& needle, bool expect_none = false) {
    if (!expect_none) {
        const auto end = Clock::now() + 15s;
        while (pipe_events(local, needle).empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(expect_none ? 1500ms : 300ms);
    // Reads everything again, so reports from earlier pipelines with the same needle are included
    // in the result.
    return pipe_events(local, needle);
}

std::string message(std::string_view key, const std::string& prog, pid_t pid, const std::string& writer,
                    const std::string& agent = "") {
    // The expected text is rendered in the language detected at run time, so the tests do not
    // depend on the locale. The agent phrase is itself a translated text, rendered first and put
    // into the outer one.
    const auto lang = i18n::detect_language();
    return i18n::tr_args(lang, key,
                         {{"prog", prog},
                          {"pid", std::to_string(pid)},
                          {"agent", agent.empty() ? "" : i18n::tr_args(lang, "svc.sens.by_agent", {{"agent", agent}})},
                          {"writer", writer}});
}

// A local web server over a folder, on a port of its choosing.
struct Server {
    pid_t pid = -1;
    int port = 0;
    explicit Server(const std::string& dir) {
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0) return;
        // Port 0 lets the system pick a free one, so parallel runs do not collide. -u turns off
        // output buffering, without which the announcement would stay inside Python while its
        // output is a pipe.
        pid = spawn({VORLANDMERE_PYTHON3, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir}, -1,
                    fd[1]);
        ::close(fd[1]);
        std::string out;
        char buf[256];
        const auto until = Clock::now() + 10s;
        ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
        // Waits for the end of the announcement rather than for the port, because a read may stop
        // in the middle of the digits.
        while (Clock::now() < until && out.find(") ...") == std::string::npos) {
            const ssize_t n = ::read(fd[0], buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(10ms);
        }
        ::close(fd[0]);
        // Six is the length of " port "; from "... port 43817 (http" atoi takes 43817 and stops at
        // the space.
        if (auto at = out.find(" port "); at != std::string::npos) port = std::atoi(out.c_str() + at + 6);
    }
    ~Server() {
        // The check is essential: kill with pid -1 would signal every process the test may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct PipelineKernel : ::testing::Test {
    vorlandmere::testing::TempDir tmp;
};

TEST_F(PipelineKernel, DecoderIntoShellIsReportedOnce) {
    SKIP_WITHOUT_KERNEL();
    // The expected message names no agent, which would be wrong if one of this test's own
    // ancestors were an agent.
    SKIP_UNDER_A_CODING_AGENT();
    LocalState local(pipes_only);
    local.set([](config::Sensors& s) {
        pipes_only(s);
        s.enforce = false;
    });
    auto instance = start_pipe_sensor(local);
    ASSERT_TRUE(instance->running());
    Fifo f(tmp / "f");
    Pipeline p({"base64", "-d", f.path}, {"sh"});
    ASSERT_GT(p.writer, 0);
    ASSERT_GT(p.reader, 0);
    // Copied now because end() resets the pid in p to -1 before the comparison below.
    const pid_t reader = p.reader;
    const auto evs = settle(local, f.path);
    f.feed("dHJ1ZQo=\n");  // "true"
    p.end();
    sensors::sensors_stop(std::move(instance));

    ASSERT_EQ(evs.size(), 1u) << "both starts were seen, one report";
    EXPECT_EQ(evs[0]["pid"], reader);
    const std::string writer = "base64 -d " + f.path;
    const int reader_pid = evs[0]["pid"];
    // The program is started as sh but reported as dash: the name is that of the file sh leads to,
    // so this expects a system where that is dash.
    EXPECT_EQ(evs[0]["path"], message("svc.sens.pipe_decode", "dash", reader_pid, writer));
    // message() reads the translated texts at run time and would accept a changed wording; the
    // literal pins the Spanish one.
    if (i18n::detect_language() == i18n::Lang::Es) {
        EXPECT_EQ(evs[0]["path"], "dash (pid " + std::to_string(reader_pid) + ") ejecuta lo que decodifica «" +
                                      writer + "»");
    }
    EXPECT_EQ(evs[0]["exe"], writer);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Comportamiento.DecodificadoAInterprete");
    EXPECT_EQ(evs[0]["detections"][0]["severity"], "high");
    EXPECT_EQ(evs[0]["detections"][0]["category"], "suspicious");
    EXPECT_EQ(evs[0]["action"], "alerted");
}

// Pipelines a shell starts and that are over in moments: the decoder has
// exited before the interpreter's start is judged, and the interpreter
// soon after. Each run is reported once, from what the execs carried.
TEST_F(PipelineKernel, ShortDecoderPipelinesAreAllReported) {
    SKIP_WITHOUT_KERNEL();
    LocalState local([](config::Sensors& s) {
        pipes_only(s);
        s.enforce = false;
    });
    auto instance = start_pipe_sensor(local);
    ASSERT_TRUE(instance->running());
    constexpr int kRuns = 20;
    // One file per run gives each pipeline a writer line of its own, so a missing or doubled
    // report can be traced to its run.
    std::vector<std::string> files;
    for (int i = 0; i < kRuns; ++i) {
        files.push_back(tmp / ("f" + std::to_string(i)));
        vorlandmere::testing::write_file(files.back(), "dHJ1ZQo=\n");  // "true"
    }
    const auto run = [](const std::string& line) {
        const pid_t pid = spawn({"/bin/sh", "-c", line}, -1, -1);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    };
    for (const auto& f : files) run("base64 -d " + f + " | sh");
    // Here the 20 writer lines are identical and only the pipes differ, so suppressing repeats by
    // command line instead of by pipe would lose reports.
    for (int i = 0; i < kRuns; ++i) run("echo dHJ1ZQo= | base64 -d | sh");
    const auto count = [&](const std::string& writer) {
        int n = 0;
        for (const auto& ev : pipe_events(local, "base64 -d"))
            if (ev["exe"] == writer) {
                EXPECT_EQ(ev["detections"][0]["name"], "Comportamiento.DecodificadoAInterprete");
                ++n;
            }
        return n;
    };
    const auto total = [&] {
        int n = count("base64 -d");
        for (const auto& f : files) n += count("base64 -d " + f);
        return n;
    };
    // Stops early at 40 reports, 20 of each form. The short sleep afterwards leaves room for
    // surplus ones, which the exact counts would expose.
    const auto until = Clock::now() + 20s;
    while (total() < 2 * kRuns && Clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    sensors::sensors_stop(std::move(instance));
    for (const auto& f : files) EXPECT_EQ(count("base64 -d " + f), 1) << f;
    EXPECT_EQ(count("base64 -d"), kRuns) << "echo … | base64 -d | sh";
}

TEST_F(PipelineKernel, DownloadsAndTheirLookAlikes) {
    SKIP_WITHOUT_KERNEL();
    SKIP_UNDER_A_CODING_AGENT();
    std::filesystem::create_directories(tmp / "www");
    // The server blocks when it opens this FIFO for a request, so curl stays connected and silent
    // until feed().
    Fifo x(tmp / "www/x");
    Server server(tmp / "www");
    ASSERT_GT(server.port, 0) << "the local web server did not start";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
    vorlandmere::testing::write_file(tmp / "x.py", "import sys\nsys.stdin.read()\n");

    LocalState local(pipes_only);
    auto instance = start_pipe_sensor(local);
    ASSERT_TRUE(instance->running());
    {
        Pipeline p({"curl", "-s", url}, {"bash"});
        const pid_t reader = p.reader;
        const auto evs = settle(local, url);
        // An empty text is enough: opening and closing the FIFO ends the response, and bash gets
        // no commands to run.
        x.feed("");
        p.end();
        ASSERT_EQ(evs.size(), 1u);
        const int pid = evs[0]["pid"];
        EXPECT_EQ(pid, reader);
        EXPECT_EQ(evs[0]["path"], message("svc.sens.pipe_download", "bash", pid, "curl -s " + url));
        if (i18n::detect_language() == i18n::Lang::Es) {
            EXPECT_EQ(evs[0]["path"],
                      "bash (pid " + std::to_string(pid) + ") ejecuta lo que baja «curl -s " + url + "»");
        }
        EXPECT_EQ(evs[0]["detections"][0]["name"], "Comportamiento.DescargaAInterprete");
        EXPECT_EQ(evs[0]["action"], "alerted") << "no agent, no kill";
    }
    // All cases use the same URL, so the needle cannot tell them apart. The quiet ones must leave
    // this total, one report, unchanged.
    const auto before = pipe_events(local, url).size();
    {
        // curl writing to a file, not a pipe.
        const int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const pid_t curl = spawn({"curl", "-s", url}, -1, out);
        ::close(out);
        const auto evs = settle(local, url, true);
        x.feed("");
        ::waitpid(curl, nullptr, 0);
        EXPECT_EQ(evs.size(), before) << "curl into a file";
    }
    const struct {
        std::vector<std::string> writer, reader;
    } quiet[] = {
        {{"curl", "-s", url}, {VORLANDMERE_PYTHON3, tmp / "x.py"}},
        // Inline code that waits, so that the process is there to be looked at.
        {{"curl", "-s", url}, {"bash", "-c", "read -r line; true"}},
    };
    for (const auto& c : quiet) {
        Pipeline p(c.writer, c.reader);
        const auto evs = settle(local, url, true);
        x.feed("");
        p.end();
        EXPECT_EQ(evs.size(), before) << c.writer.back() << " into " << c.reader.back();
    }
    sensors::sensors_stop(std::move(instance));
}

TEST_F(PipelineKernel, PipelineInAnotherPidNamespaceIsLeftAlone) {
    SKIP_WITHOUT_KERNEL();
    LocalState local(pipes_only);
    auto instance = start_pipe_sensor(local);
    ASSERT_TRUE(instance->running());
    Fifo f(tmp / "f");
    // unshare moves only later children into the new pid namespace, so a helper process does it
    // and forks again; the test process and its later children stay where they are.
    const pid_t maker = ::fork();
    if (maker == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(122);
        const pid_t init = ::fork();
        if (init == 0) {
            Pipeline p({"base64", "-d", f.path}, {"sh"});
            // This process is pid 1 of the namespace. If it left before its children, the kernel
            // would kill them, so it waits for both.
            int st = 0;
            ::waitpid(p.writer, &st, 0);
            ::waitpid(p.reader, &st, 0);
            p.writer = p.reader = -1;
            ::_exit(0);
        }
        int st = 0;
        ::waitpid(init, &st, 0);
        ::_exit(init < 0 ? 123 : 0);
    }
    ASSERT_GT(maker, 0);
    const auto evs = settle(local, f.path, true);
    f.feed("dHJ1ZQo=\n");
    int status = 0;
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    sensors::sensors_stop(std::move(instance));
    // Guards against an empty pass: no events would also be seen if unshare (122) or the inner
    // fork (123) had failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(evs.empty());
}

TEST_F(PipelineKernel, AgentPipelineKillsTheInterpreterOnlyInStrictMode) {
    SKIP_WITHOUT_KERNEL();
    const std::string agent(procesos::kAgentPrograms[0]);
    const std::string shell = tmp / agent;
    // A copy of the shell under an agent's program name makes the pipeline's parent look like that
    // agent.
    std::filesystem::copy_file("/bin/sh", shell);
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);

    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        LocalState local([&](config::Sensors& s) {
            pipes_only(s);
            s.agentes_estrictos = strict;
        });
        auto instance = start_pipe_sensor(local);
        ASSERT_TRUE(instance->running());
        Fifo f(tmp / (strict ? "f1" : "f2"));
        // The echo after the pipeline records the interpreter's exit status, which the launcher's
        // own status would not show.
        const pid_t launcher = spawn({shell, "-c", "base64 -d " + f.path + " | sh; echo $? >" + f.path + ".rc"}, -1, -1);
        ASSERT_GT(launcher, 0);
        const auto evs = settle(local, f.path);
        // In strict mode the interpreter is already dead, but the writer still waits on the FIFO
        // and must be released before the launcher can finish.
        f.feed("dHJ1ZQo=\n");
        int status = 0;
        const auto until = Clock::now() + 10s;
        while (::waitpid(launcher, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (Clock::now() >= until) {
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, &status, 0);
        }
        sensors::sensors_stop(std::move(instance));

        ASSERT_EQ(evs.size(), 1u);
        const int pid = evs[0]["pid"];
        EXPECT_EQ(evs[0]["path"], message("svc.sens.pipe_decode", "dash", pid, "base64 -d " + f.path, agent));
        const std::string rc = vorlandmere::testing::read_file(f.path + ".rc");
        if (strict) {
            EXPECT_EQ(evs[0]["action"], "killed_process");
            EXPECT_EQ(evs[0]["killed_pid"], pid);
            // A shell reports death by signal as 128 plus the number, so SIGKILL, 9, gives 137.
            EXPECT_EQ(rc, std::to_string(128 + SIGKILL) + "\n") << "the interpreter ends by SIGKILL";
        } else {
            EXPECT_EQ(evs[0]["action"], "alerted");
            EXPECT_EQ(rc, "0\n");
        }
    }
}

}  // namespace
}  // namespace vorlandmere::tuberia
