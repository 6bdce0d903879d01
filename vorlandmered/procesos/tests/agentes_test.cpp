// coding_agent_of over fixture /proc trees, and once over real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_proc.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/procesos/agentes.hpp"

namespace vorlandmere::procesos {
namespace {

using testing::FakeProc;
using testing::nul_joined;
using std::string_literals::operator""s;

// Checks which agent name coding_agent_of reports for a process, from its executable link, its
// command line and its chain of parents. The fixture tests write small /proc trees with FakeProc,
// giving each process a pid, a parent, a link and a command line, and ask about one pid; a fresh
// tree per case keeps processes from leaking into the next. The last test runs real shells to
// check the same walk against the kernel's own /proc.
struct OwnCase {
    const char* what;
    std::optional<std::string> exe;
    std::string cmdline;
    std::optional<std::string> agent;
};

// The process's parent is 1, where the walk ends, so each answer comes from the process itself. An
// executable must match an agent's name exactly once the deleted marks are gone; a runtime such as
// node20 or python3.11 is judged by a package pattern in its command line, and the pattern is then
// the name reported.
TEST(CodingAgentOf, OneProcessByExecutableOrCommandLine) {
    const OwnCase cases[] = {
        {"agent executable", "/usr/local/bin/claude", nul_joined({"claude"}), "claude"},
        {"replaced agent executable", "/opt/x/codex (deleted)", "", "codex"},
        {"every deleted mark goes", "/opt/x/codex (deleted) (deleted)", "", "codex"},
        {"longest agent name", "/home/u/.local/bin/cursor-agent", "", "cursor-agent"},
        {"agent name in a folder only", "/opt/claude/bin/tool", "", std::nullopt},
        {"agent name with a suffix", "/usr/bin/claude2", "", std::nullopt},
        {"node with codex package", "/usr/bin/node", nul_joined({"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}), "openai/codex"},
        {"python -m aider has no /aider", "/usr/bin/python3.11", nul_joined({"python3.11", "-m", "aider"}), std::nullopt},
        {"python running the aider script", "/usr/bin/python3.11", nul_joined({"python3", "/home/u/.local/bin/aider"}), "aider"},
        {"table order, not position", "/usr/bin/nodejs", nul_joined({"nodejs", "qwen-code/x.js", "claude-code/y.js"}), "claude-code"},
        {"bun is a runtime", "/home/u/.bun/bin/bun", nul_joined({"bun", "@sourcegraph/amp"}), "sourcegraph/amp"},
        {"versioned runtime", "/opt/node/bin/node20", nul_joined({"node20", "@github/copilot/index.js"}), "github/copilot"},
        {"deleted runtime", "/usr/bin/deno (deleted)", nul_joined({"deno", "run", "gemini-cli"}), "gemini-cli"},
        {"perl is no runtime", "/usr/bin/perl", nul_joined({"perl", "claude-code"}), std::nullopt},
        {"ruby is no runtime", "/usr/bin/ruby3.1", nul_joined({"ruby", "claude-code"}), std::nullopt},
        {"pattern across a NUL does not match", "/usr/bin/node", nul_joined({"node", "claude-", "code"}), std::nullopt},
        {"invalid bytes in the command line", "/usr/bin/node", "node\0\xff\xfe/auggie/x\0"s, "auggie"},
        {"invalid bytes in the folder", "/opt/\xff/qwen", "", "qwen"},
        {"invalid bytes in the name", "/opt/x/amp\xff", "", std::nullopt},
        {"link to the root", "/", "", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeProc fx;
        fx.add({500, 1, c.exe, c.cmdline});
        EXPECT_EQ(coding_agent_of(500, fx.root()), c.agent) << c.what;
    }
}

// A missing command line only leaves the runtime unrecognised; the parent is still read from stat,
// and so the agent at 400 is found.
TEST(CodingAgentOf, RuntimeWithoutReadableCommandLineGoesOnToItsParent) {
    FakeProc fx;
    fx.add({500, 400, "/usr/bin/node", ""});
    std::filesystem::remove(fx.root() + "/500/cmdline");
    fx.add({400, 1, "/usr/bin/gemini", ""});
    EXPECT_EQ(coding_agent_of(500, fx.root()), "gemini");
}

TEST(CodingAgentOf, WalksUpToSixtyFourProcesses) {
    struct Case {
        uint32_t levels_up;  // 0: the process itself
        bool found;
    };
    // The process asked about counts as the first of the 64. An agent 63 levels up is the 64th and
    // is found; one 64 levels up is the 65th and is not.
    for (const Case c : {Case{0, true}, Case{8, true}, Case{63, true}, Case{64, false}}) {
        FakeProc fx;
        const uint32_t start = 5000;
        if (c.levels_up > 0) fx.chain(start, c.levels_up, start - c.levels_up);
        // The agent takes the pid at the top of the chain, 4937 for 63 levels. With 0 levels it is
        // the start itself, so no chain is built.
        fx.add({start - c.levels_up, 1, "/usr/bin/opencode", ""});
        EXPECT_EQ(coding_agent_of(start, fx.root()), c.found ? std::optional<std::string>("opencode") : std::nullopt)
            << c.levels_up << " levels up";
    }
}

// Process 1 bears an agent's name here, so the test would fail if the walk looked at it, whether
// from its child 700 or when asked directly.
TEST(CodingAgentOf, ProcessOneAndZeroAreNeverExamined) {
    FakeProc fx;
    fx.add({1, 0, "/usr/bin/claude", ""});
    fx.add({700, 1, "/usr/bin/bash", ""});
    EXPECT_EQ(coding_agent_of(700, fx.root()), std::nullopt);
    EXPECT_EQ(coding_agent_of(1, fx.root()), std::nullopt);
    EXPECT_EQ(coding_agent_of(0, fx.root()), std::nullopt);
}

// The walk stops at the first match, so the nearest agent is named and not the outermost.
TEST(CodingAgentOf, OwnExecutableWinsOverAnAgentParent) {
    FakeProc fx;
    fx.add({600, 1, "/usr/bin/claude", ""});
    fx.add({601, 600, "/usr/bin/goose", ""});
    EXPECT_EQ(coding_agent_of(601, fx.root()), "goose");
}

TEST(CodingAgentOf, ParentComesFromAfterTheLastParenthesis) {
    FakeProc fx;
    // A command name that looks like the rest of the line.
    fx.add({800, 810, "/usr/bin/bash", "", "evil) S 900 (x"});
    // This is the wrong answer laid out on purpose: a parser that stopped at the first ")" would
    // read 900 as the parent and report claude.
    fx.add({900, 1, "/usr/bin/claude", ""});
    fx.add({810, 1, "/usr/bin/crush", ""});
    EXPECT_EQ(coding_agent_of(800, fx.root()), "crush");
}

// The parent 900 is an agent in every tree, so a parser that guessed a parent from a broken line
// would be caught by finding claude.
TEST(CodingAgentOf, UnreadableOrMalformedStatEndsTheWalk) {
    const std::string stats[] = {"800 bash S 900 1", "800 (bash) S", "800 (bash) S x900 1", "800 (bash) S -900 1", ""};
    for (const auto& stat : stats) {
        FakeProc fx;
        fx.add({800, 900, "/usr/bin/bash", ""});
        fx.add({900, 1, "/usr/bin/claude", ""});
        fx.write(800, "stat", stat);
        EXPECT_EQ(coding_agent_of(800, fx.root()), std::nullopt) << stat;
    }
    FakeProc gone;
    gone.add({800, 900, "/usr/bin/bash", ""});
    gone.add({900, 1, "/usr/bin/claude", ""});
    std::filesystem::remove(gone.root() + "/800/stat");
    EXPECT_EQ(coding_agent_of(800, gone.root()), std::nullopt);

    // A leading plus sign is accepted, unlike the minus sign above, so the walk reaches 900.
    FakeProc plus;
    plus.add({800, 900, "/usr/bin/bash", ""});
    plus.add({900, 1, "/usr/bin/claude", ""});
    plus.write(800, "stat", "800 (bash) S +900 1");
    EXPECT_EQ(coding_agent_of(800, plus.root()), "claude");
}

TEST(CodingAgentOf, RealGrandchildOfACopiedShellNamedAfterAnAgent) {
    vorlandmere::testing::TempDir dir;
    const std::string agent = dir / std::string(kAgentPrograms.front());
    // A copy is needed because the kernel's exe link names the resolved file: through a symbolic
    // link the process would show up as the shell.
    std::filesystem::copy_file("/bin/sh", agent);
    std::filesystem::permissions(agent, std::filesystem::perms(0755));
    const std::string pid_file = dir / "grandchild";
    // agent -> sh -> sleep; the middle shell writes the sleep's pid.
    vorlandmere::testing::Child child = vorlandmere::testing::Child::spawn(
        {agent, "-c", "/bin/sh -c 'sleep 30 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait' " + pid_file + "; :"});
    std::optional<uint32_t> grandchild;
    // Waits up to five seconds, 500 tries of 10 ms. The shell writes a temporary file and renames
    // it, so once this name exists the pid in it is complete.
    for (int i = 0; i < 500 && !grandchild; ++i) {
        if (std::filesystem::exists(pid_file)) grandchild = std::stoul(vorlandmere::testing::read_file(pid_file));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(grandchild);
    // Checks the shape of the tree first, so that the last expectation really covers two steps up.
    // The ":" that ends the command keeps the outer shell from replacing itself with the inner
    // one, which would lose the agent's name.
    const auto middle = read_parent_pid("/proc", *grandchild);
    ASSERT_TRUE(middle);
    EXPECT_EQ(read_parent_pid("/proc", *middle), static_cast<uint32_t>(child.pid()));
    EXPECT_EQ(coding_agent_of(*grandchild), std::string(kAgentPrograms.front()));
    ::kill(static_cast<pid_t>(*grandchild), SIGKILL);
}

}  // namespace
}  // namespace vorlandmere::procesos
