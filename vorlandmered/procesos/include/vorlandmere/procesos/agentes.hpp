// Coding agents: which AI coding assistant, if any, started a process.
//
// A pure function over a /proc tree: no state and no cache, every read error
// absorbed, nothing logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlandmere::procesos {

// Executable names of the agents; the name itself is the answer.
inline constexpr std::array<std::string_view, 12> kAgentPrograms = {
    "amp", "qwen", "codex", "aider", "goose", "crush", "claude", "gemini", "auggie", "copilot", "opencode", "cursor-agent"};

// Script runtimes whose command line is searched for an agent package.
inline constexpr std::array<std::string_view, 6> kScriptRuntimes = {"bun", "node", "deno", "nodejs", "python", "python3"};

// Agent packages, tried in this order (not by position in the command
// line); the answer is the pattern without its leading "@" and "/".
inline constexpr std::array<std::string_view, 10> kAgentPackages = {
    "claude-code",  "@openai/codex",   "gemini-cli", "/aider",           "opencode",
    "cursor-agent", "@github/copilot", "qwen-code",  "@sourcegraph/amp", "auggie"};

// The process and at most this many minus one of its ancestors are looked at.
inline constexpr std::size_t kMaxProcessesExamined = 64;

// The agent that is `pid` or one of its ancestors, by executable name or by
// a runtime's command line; nothing for pid 0 or 1, and the walk never
// examines process 1.
std::optional<std::string> coding_agent_of(uint32_t pid, const std::string& proc_root = "/proc");

// The agent that `pid` itself is, by its own executable or command line,
// its ancestors left aside.
std::optional<std::string> agent_program_of(uint32_t pid, const std::string& proc_root = "/proc");

}  // namespace vorlandmere::procesos
