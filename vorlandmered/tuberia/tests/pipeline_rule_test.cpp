// The pipeline rule on fixture trees: which argument lists read a program
// from standard input, the search from either end of a pipe, the single
// report per pipe, the namespace test and the kill wish of an agent's
// pipeline.
#include <gtest/gtest.h>

#include <functional>

#include "proc_fixture.hpp"
#include "sensors_fixture.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/tuberia/pipeline_rule.hpp"

namespace vorlandmere::tuberia {
namespace {

using namespace std::chrono_literals;

// Drives the pipeline rule through a sensors::Policy with hand-made events over a fake /proc tree,
// so neither the kernel nor real processes take part. The first two tests check the argument and
// name helpers directly. The others start from the fixture's one curl-to-shell pipeline, reshape
// the tree or the events, send events with handle() and look at what LocalState recorded. Time
// moves only through the manual clock, and kills are noted instead of carried out. The last test
// carries pipes and arguments in the events themselves.
TEST(ReadsProgramFromStdin, Table) {
    // No operand at all, a lone dash, or an s among a shell's short options means standard input.
    // Otherwise the first operand is a script, even an empty one; after -s an operand such as arg
    // is only a parameter to the program read.
    const struct {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"sh"}, true},
        {{"sh", "-s"}, true},
        {{"bash", "-xs"}, true},
        {{"sh", "-s", "--"}, true},
        {{"sh", "-"}, true},
        {{"python3"}, true},
        {{"/usr/bin/dash", "-e", "-s", "arg"}, true},
        {{"python3", "-u", "-"}, true},
        {{"sh", "script.sh"}, false},
        {{"sh", ""}, false},
        {{"bash", "-c", "x"}, false},
        {{"python3", "x.py"}, false},
        {{"python3", "-s", "x.py"}, false},  // "s" counts only for shells
        {{"bash", "--posix", "x.sh"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(reads_program_from_stdin(c.args), c.expected) << shown;
    }
}

TEST(PipeProgramClass, ByExactName) {
    EXPECT_EQ(pipe_program_class("curl"), PipeProgramClass::Downloader);
    EXPECT_EQ(pipe_program_class("lwp-request"), PipeProgramClass::Downloader);
    EXPECT_EQ(pipe_program_class("base64"), PipeProgramClass::Decoder);
    EXPECT_EQ(pipe_program_class("openssl"), PipeProgramClass::Decoder);
    EXPECT_EQ(pipe_program_class("Curl"), PipeProgramClass::Other);
    EXPECT_EQ(pipe_program_class("cat"), PipeProgramClass::Other);
}

// Every process of the fixture gets this link, as does self, so they count as one namespace until
// a test changes one.
constexpr const char* kHostNs = "pid:[4026531836]";

// Parent 100 with the writer 300 and the interpreter 301 joined by pipe:[77].
struct PipelineRuleTest : ::testing::Test {
    sensors::testenv::LocalState local{[](config::Sensors& s) {
        s.enforce = true;
        s.agentes_estrictos = true;
    }};
    testenv::FakeProc proc;
    ManualClock clock;
    std::vector<uint32_t> kills;
    // Built at the first p() call and then kept, so what the rule has already reported is
    // remembered across the events of a test.
    std::optional<sensors::Policy> policy;

    // Writes the /proc entries of one process. Tests call it again with the same pid to change its
    // program or arguments; links made by fd() are not touched, so the pipe stays in place.
    void process(uint32_t pid, uint32_t ppid, const std::string& exe, const std::vector<std::string>& args) {
        const std::string d = proc.dir(std::to_string(pid));
        proc.ns(std::to_string(pid), kHostNs);
        proc.exe(pid, exe);
        proc.file(d + "/stat", std::to_string(pid) + " (x) S " + std::to_string(ppid) + " 1 1\n");
        std::string line;
        // Each argument ends in a NUL as in the real cmdline, so an empty one still counts. The
        // NUL is built from a count because appending it as a string literal would add nothing.
        for (const auto& a : args) line += a + std::string(1, '\0');
        proc.file(d + "/cmdline", line);
        proc.file(d + "/comm", std::string(en_linea_name(exe)) + "\n");
    }
    static std::string en_linea_name(const std::string& exe) { return exe.substr(exe.rfind('/') + 1); }
    // Two processes are joined when their links name the same pipe:[n], as 300 at descriptor 1 and
    // 301 at descriptor 0 do.
    void fd(uint32_t pid, int n, const std::string& target) {
        proc.link(target, proc.dir(std::to_string(pid)) + "/fd/" + std::to_string(n));
    }
    void children(uint32_t parent, const std::string& list) {
        proc.file(proc.dir(std::to_string(parent)) + "/task/" + std::to_string(parent) + "/children", list);
    }

    void SetUp() override {
        proc.ns("self", kHostNs);
        process(100, 1, "/usr/bin/bash", {"bash"});
        process(300, 100, "/usr/bin/curl", {"curl", "-s", "http://example.test/x"});
        process(301, 100, "/usr/bin/dash", {"sh"});
        fd(300, 1, "pipe:[77]");
        fd(301, 0, "pipe:[77]");
        fd(301, 1, "/dev/pts/0");
        children(100, "300 301 ");
    }
    sensors::Policy& p() {
        if (!policy) {
            sensors::PolicySetup s;
            s.proc_root = proc.root;
            s.installed_dirs = {proc.tmp / "bin"};
            s.clock = clock.clock();
            s.own_pid = 4000;
            s.kill = [this](const ebpf::SensorEvent& e) {
                kills.push_back(e.pid);
                return 0;
            };
            s.rules.pipeline = make_pipeline_rule();
            policy.emplace(local.state, std::move(s));
        }
        return *policy;
    }
    static ebpf::SensorEvent exec(uint32_t pid, std::string filename, std::string comm) {
        ebpf::SensorEvent e;
        e.kind = ebpf::SensorEventKind::Exec;
        e.pid = pid;
        e.ppid = 100;
        e.comm = std::move(comm);
        e.filename = std::move(filename);
        return e;
    }
    // Returns how many events this call added, not the total, so each step of a test can be
    // checked alone.
    std::size_t handle(ebpf::SensorEvent e) {
        const auto before = local.events().size();
        p().handle(std::move(e));
        return local.events().size() - before;
    }
};

TEST_F(PipelineRuleTest, FoundFromEitherEndAndReportedOnce) {
    ASSERT_EQ(handle(exec(301, "/usr/bin/sh", "sh")), 1u);
    EXPECT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 0u) << "the same pipe within the window";
    const auto ev = local.events().back();
    EXPECT_EQ(ev["pid"], 301);
    EXPECT_EQ(ev["exe"], "curl -s http://example.test/x");
    // The event said sh; dash comes from the process's exe link in the tree.
    EXPECT_EQ(ev["path"], i18n::tr_args(i18n::detect_language(), "svc.sens.pipe_download",
                                        {{"prog", "dash"},
                                         {"pid", "301"},
                                         {"agent", ""},
                                         {"writer", "curl -s http://example.test/x"}}));
    EXPECT_EQ(ev["detections"][0]["name"], "Comportamiento.DescargaAInterprete");
    EXPECT_EQ(ev["detections"][0]["category"], "suspicious");
    EXPECT_EQ(ev["detections"][0]["severity"], "high");
    EXPECT_EQ(ev["action"], "alerted") << "no agent, no kill";
    EXPECT_TRUE(kills.empty());

    // Past the window the writer's own start finds the interpreter.
    clock.advance(10s);
    ASSERT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 1u);
    EXPECT_EQ(local.events().back()["pid"], 301);
}

TEST_F(PipelineRuleTest, NothingWithoutAMatchingPipedWriterOrReader) {
    // The interpreter runs a script file.
    process(301, 100, "/usr/bin/python3.11", {"python3", "x.py"});
    EXPECT_EQ(handle(exec(301, "/usr/bin/python3.11", "python3")), 0u);
    EXPECT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 0u);
    // Inline code is the inline-code rule's to judge.
    process(301, 100, "/usr/bin/bash", {"bash", "-c", "true"});
    EXPECT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 0u);
    // A writer that is neither downloader nor decoder.
    process(301, 100, "/usr/bin/dash", {"sh"});
    process(300, 100, "/usr/bin/cat", {"cat", "f"});
    EXPECT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 0u);
    // curl writing to a file.
    process(300, 100, "/usr/bin/curl", {"curl", "-o", "f"});
    // The interpreter still reads from pipe:[77], now without a writer, so its own start must find
    // nothing either.
    fd(300, 1, "/tmp/out");
    EXPECT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 0u);
    EXPECT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 0u);
}

TEST_F(PipelineRuleTest, AnotherPidNamespaceIsLeftAlone) {
    proc.ns("301", "pid:[4026532999]");
    EXPECT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 0u);
    // Neither link readable counts as the same namespace.
    std::filesystem::remove(proc.dir("301") + "/ns/pid");
    std::filesystem::remove(proc.dir("self") + "/ns/pid");
    // No time has passed since the ignored event, so this also shows that ignoring a pipeline does
    // not start the repeat window.
    EXPECT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 1u);
}

TEST_F(PipelineRuleTest, DecoderAndLongWriterLine) {
    const std::string long_arg(400, 'a');
    process(300, 100, "/usr/bin/base64", {"base64", "-d", long_arg});
    ASSERT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 1u);
    const auto ev = local.events().back();
    EXPECT_EQ(ev["detections"][0]["name"], "Comportamiento.DecodificadoAInterprete");
    EXPECT_EQ(ev["exe"], "base64 -d " + long_arg);
    // The full line has 10 + 400 characters. The message holds the first 300, that is "base64 -d "
    // and 290 letters, then an ellipsis; exe above keeps all 410.
    const std::string excerpt = ("base64 -d " + long_arg).substr(0, 300) + "…";
    EXPECT_NE(ev["path"].get<std::string>().find(excerpt), std::string::npos);
}

TEST_F(PipelineRuleTest, AgentPipelineIsKilledOnlyInStrictMode) {
    process(100, 1, "/usr/local/bin/claude", {"claude"});
    ASSERT_EQ(handle(exec(300, "/usr/bin/curl", "curl")), 1u);
    EXPECT_EQ(local.events().back()["action"], "killed_process");
    EXPECT_EQ(kills, std::vector<uint32_t>{301}) << "the interpreter, not the writer";
    EXPECT_NE(local.events().back()["path"].get<std::string>().find("claude"), std::string::npos);

    local.set([](config::Sensors& s) {
        s.enforce = true;
        s.agentes_estrictos = false;
    });
    // Without this step the pipe reported just above would be suppressed as a repeat.
    clock.advance(10s);
    ASSERT_EQ(handle(exec(301, "/usr/bin/dash", "sh")), 1u);
    EXPECT_EQ(local.events().back()["action"], "alerted");
    EXPECT_EQ(kills.size(), 1u);
}

TEST_F(PipelineRuleTest, ProgramNameFromTheKernelDecidesWhetherToSearch) {
    // The fixture's /proc holds the curl-to-dash pipeline throughout: only
    // the name the exec record carries changes.
    const struct {
        uint32_t pid;
        const char* exe_name;
        std::size_t reports;
    } cases[] = {
        {301, "true", 0},        {300, "cat", 0},    {301, "base", 0},  {301, "dash", 1},
        {301, "python3.11", 1},  {300, "curl", 1},   {300, "base64", 1}, {301, "", 1},
    };
    for (const auto& c : cases) {
        // All cases share pipe:[77], so each needs to start after the window of the one before.
        clock.advance(10s);
        // Path and comm are x, which names no known program, leaving exe_name alone to decide: 300
        // as cat stays quiet although the tree still shows curl.
        auto e = exec(c.pid, "/usr/bin/x", "x");
        e.exe_name = c.exe_name;
        EXPECT_EQ(handle(std::move(e)), c.reports) << c.pid << " " << c.exe_name;
    }
}

// Both ends as the kernel told them at their execs, pipes and arguments,
// with nothing of either left in /proc: a writer that exited before the
// interpreter's start was judged is still matched, within a short window.
TEST_F(PipelineRuleTest, MatchedFromTheExecRecordsWhenBothAreGone) {
    const auto start = [](uint32_t pid, const char* exe_name, uint64_t in, uint64_t out) {
        auto e = exec(pid, "/usr/bin/x", "x");
        e.exe_name = exe_name;
        e.file.ino = 1000 + pid;
        e.stdin_pipe = in;
        e.stdout_pipe = out;
        // Says that the arguments come in a separate Args event, which args() below builds with
        // the same pid.
        e.flags = ebpf::EXEC_ARGS_FOLLOW;
        return e;
    };
    const auto args = [](uint32_t pid, std::vector<std::string> a) {
        ebpf::SensorEvent e;
        e.kind = ebpf::SensorEventKind::Args;
        e.pid = pid;
        e.ppid = 100;
        e.args = std::move(a);
        e.flags = ebpf::ARGS_PIPE;
        return e;
    };
    const struct {
        const char* what;
        bool reader_first;
        // Time between the events of the two processes: 2.5 s still matches and 3 s does not, so
        // the limit lies above the one and no higher than the other.
        std::chrono::milliseconds gap;
        std::vector<std::string> reader_args;
        std::size_t reports;
    } cases[] = {
        {"writer first", false, 0ms, {"sh"}, 1},
        {"reader first", true, 0ms, {"sh"}, 1},
        {"writer gone 2.5 s before", false, 2500ms, {"sh"}, 1},
        {"writer 3 s before: too old", false, 3000ms, {"sh"}, 0},
        {"reader runs a script", false, 0ms, {"sh", "x.sh"}, 0},
        {"reader given -s", true, 0ms, {"bash", "-s"}, 1},
    };
    uint64_t pipe = 900;
    // Pids run from 500 to 511 over the six cases, none of them in the tree, so /proc can supply
    // nothing.
    uint32_t pid = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advance(10s);
        // A fresh pipe number, 901 for the first case, keeps records of an earlier case from
        // matching.
        ++pipe;
        const uint32_t w = pid++, r = pid++;
        // Summed over all four events, so the test does not fix which of them brings the report
        // but does catch a second one.
        std::size_t reports = 0;
        const std::function<void()> writer = [&] {
            reports += handle(start(w, "base64", 0, pipe));
            reports += handle(args(w, {"base64", "-d", "f"}));
        };
        const std::function<void()> reader = [&] {
            reports += handle(start(r, "dash", pipe, 0));
            reports += handle(args(r, c.reader_args));
        };
        (c.reader_first ? reader : writer)();
        clock.advance(c.gap);
        (c.reader_first ? writer : reader)();
        ASSERT_EQ(reports, c.reports);
        // With no report, back() would be an event of an earlier case.
        if (reports == 0) continue;
        const auto ev = local.events().back();
        EXPECT_EQ(ev["pid"], r);
        EXPECT_EQ(ev["exe"], "base64 -d f");
        EXPECT_EQ(ev["path"], i18n::tr_args(i18n::detect_language(), "svc.sens.pipe_decode",
                                            {{"prog", "dash"}, {"pid", std::to_string(r)}, {"agent", ""},
                                             {"writer", "base64 -d f"}}));
    }
    // A shell whose standard input was no pipe at its exec is not looked
    // up in /proc, whatever that shows now.
    clock.advance(10s);
    // The tree still shows 301 reading from pipe:[77]. The test of program names sends dash for
    // the same pid without setting file.ino or the pipe fields, and there a report follows from
    // /proc; here the record itself says there was no pipe.
    auto quiet = start(301, "dash", 0, 0);
    // Cleared because no Args event will follow this one.
    quiet.flags = 0;
    EXPECT_EQ(handle(std::move(quiet)), 0u);
}

}  // namespace
}  // namespace vorlandmere::tuberia
