// The lineage follower against the kernel's process events: what an agent's
// shell leaves behind, out of its parent chain and its session.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/procesos/linaje.hpp"
#include "vorlandmere/procesos/secretos.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::procesos {
namespace {

using namespace std::chrono_literals;

// Runs `script` under a copy of bash named aider, its standard input a pipe
// the test holds: the script ends by reading it, so the agent lives until
// `release` (as a real agent outlives what it starts; the follower learns
// of an agent it did not see start from its first fork, read while the
// agent is there). The pid its left-behind process wrote is in `left`.
struct RunningAgent {
    pid_t pid = -1;
    int input = -1;
    pid_t left = 0;
    void release() {
        if (input >= 0) ::close(input);
        input = -1;
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    ~RunningAgent() { release(); }
};

void run_agent(RunningAgent& run, const std::string& agent, const std::string& script, const std::string& pid_file) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::dup2(fds[0], 0);
        ::execl(agent.c_str(), "aider", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    run.pid = pid;
    run.input = fds[1];
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(pid_file);
    // Written before the process goes on, so a read of a whole number is the pid.
    for (int i = 0; i < 500 && !(in >> run.left); ++i) {
        std::this_thread::sleep_for(10ms);
        in.clear();
        in.seekg(0);
    }
}

TEST(AgentLineage, FollowsWhatAnAgentLeavesBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AgentLineage lineage;
    if (!lineage.start()) GTEST_SKIP() << "the kernel's process events are not available here";
    vorlandmere::testing::TempDir dir;
    const std::string agent = dir / "aider";
    std::filesystem::copy_file("/bin/bash", agent);
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    // Where the cgroups cannot help: no hierarchy is mounted in this table.
    vorlandmere::testing::write_file(dir / "mountinfo", "");
    struct Case {
        const char* what;
        std::string script;  // writes the pid of what it leaves behind to $F
    };
    const Case cases[] = {
        {"setsid -f", "/usr/bin/setsid -f /bin/sh -c 'echo $$ > \"$F\"; exec sleep 5' < /dev/null; read -r _; exit 0"},
        {"a double fork", "( ( /bin/sleep 5 < /dev/null & echo $! > \"$F\" ) & ); read -r _; exit 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pid_file = dir / ("pid" + std::to_string(++n));
        ::setenv("F", pid_file.c_str(), 1);
        RunningAgent run;
        run_agent(run, agent, c.script, pid_file);
        ::unsetenv("F");
        const pid_t left = run.left;
        ASSERT_GT(left, 0);
        // The agent's subshells (copies of the agent itself) end right after
        // the pid is written; then the parent chain no longer leads to it.
        bool orphaned = false;
        for (int i = 0; i < 500 && !orphaned; ++i) {
            orphaned = !coding_agent_of(static_cast<uint32_t>(left));
            if (!orphaned) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(orphaned) << "the parent chain still holds it";
        KeyVerdictSetup setup;
        setup.mountinfo = dir / "mountinfo";
        setup.lineage = nullptr;
        EXPECT_EQ(agent_behind(static_cast<uint32_t>(left), setup), std::nullopt) << "found without the follower";
        setup.lineage = &lineage;
        EXPECT_EQ(agent_behind(static_cast<uint32_t>(left), setup), std::optional<std::string>("aider"));
        run.release();
        // Its exit takes it out again: the pid may come back as another process's.
        ::kill(left, SIGKILL);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !lineage.agent_of(static_cast<uint32_t>(left));
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone);
    }
    lineage.stop();
    EXPECT_EQ(lineage.size(), 0u);
}

}  // namespace
}  // namespace vorlandmere::procesos
