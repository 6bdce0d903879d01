// Coding agents: the walk from a process up its ancestors.
#include "vorlandmere/procesos/agentes.hpp"

#include <algorithm>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::procesos {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// python3.12 -> python, node20 -> node.
std::string_view without_version(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || (name.back() >= '0' && name.back() <= '9'))) name.remove_suffix(1);
    // A name of only digits and dots comes back empty, which is in no table.
    return name;
}

// The pattern is sought anywhere in the text, and table order decides: with both opencode and
// @openai/codex in it the answer is openai/codex, since that pattern comes earlier.
std::optional<std::string> package_in_cmdline(const std::string& proc_dir) {
    auto bytes = read_file(join_path(proc_dir, "cmdline"));
    if (bytes.is_err()) return std::nullopt;
    const std::string text = utf8::decode_lossy(*bytes);
    for (std::string_view pattern : kAgentPackages) {
        if (text.find(pattern) == std::string::npos) continue;
        while (!pattern.empty() && (pattern.front() == '@' || pattern.front() == '/')) pattern.remove_prefix(1);
        return std::string(pattern);
    }
    return std::nullopt;
}

// The agent that this one process is, by its own files only.
std::optional<std::string> agent_of_process(const std::string& proc_dir) {
    const auto link = read_link(join_path(proc_dir, "exe"));
    if (!link) return std::nullopt;
    const auto parts = path_components(*link);
    if (parts.empty() || parts.back().kind != PathComponent::Kind::Normal) return std::nullopt;
    const std::string lossy = utf8::decode_lossy(parts.back().text);
    const std::string_view name = strip_deleted_suffix(lossy);
    if (listed(kAgentPrograms, name)) return std::string(name);
    // python3 is listed as it stands, python3.12 only once trimmed to python. A runtime with no
    // known package in its command line is no agent, though an ancestor may still be.
    if (listed(kScriptRuntimes, name) || listed(kScriptRuntimes, without_version(name))) return package_in_cmdline(proc_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> coding_agent_of(uint32_t pid, const std::string& proc_root) {
    for (std::size_t examined = 0; examined < kMaxProcessesExamined; ++examined) {
        // Tested on every round, before anything is read, because pid is replaced by the parent
        // below.
        if (pid == 0 || pid == 1) return std::nullopt;
        // Finding nothing here, even because the exe link is unreadable, does not end the walk; an
        // unreadable parent does.
        if (auto agent = agent_of_process(join_path(proc_root, std::to_string(pid)))) return agent;
        const auto parent = read_parent_pid(proc_root, pid);
        if (!parent) return std::nullopt;
        pid = *parent;
    }
    return std::nullopt;
}

// No check for pid 0 or 1, unlike the walk above; AgentLineage::on_fork uses this for a parent not
// yet in its table.
std::optional<std::string> agent_program_of(uint32_t pid, const std::string& proc_root) {
    return agent_of_process(join_path(proc_root, std::to_string(pid)));
}

}  // namespace vorlandmere::procesos
