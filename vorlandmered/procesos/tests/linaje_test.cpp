// The lineage follower against the kernel's process events: what an agent's
// shell leaves behind, out of its parent chain and its session.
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

// Runs `script` under a copy of bash named aider and waits for it to end;
// the pid its left-behind process wrote, or 0.
pid_t left_behind_by_agent(const std::string& agent, const std::string& script, const std::string& pid_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::execl(agent.c_str(), "aider", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(pid_file);
    pid_t left = 0;
    // Written before the process goes on, so a read of a whole number is the pid.
    for (int i = 0; i < 500 && !(in >> left); ++i) {
        std::this_thread::sleep_for(10ms);
        in.clear();
        in.seekg(0);
    }
    return left;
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
        {"setsid -f", "/usr/bin/setsid -f /bin/sh -c 'echo $$ > \"$F\"; exec sleep 5'; exit 0"},
        {"a double fork", "( ( /bin/sleep 5 & echo $! > \"$F\" ) & ); exit 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pid_file = dir / ("pid" + std::to_string(++n));
        ::setenv("F", pid_file.c_str(), 1);
        const pid_t left = left_behind_by_agent(agent, c.script, pid_file);
        ::unsetenv("F");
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
