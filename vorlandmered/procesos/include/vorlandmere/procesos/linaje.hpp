// The descendants of running coding agents, followed through the kernel's
// process events (the process connector): a process an agent's shell
// leaves behind stays the agent's through `setsid`, a double fork or a
// re-parenting to a subreaper, which a walk up the parent chain loses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::procesos {

class AgentLineage {
public:
    AgentLineage() = default;
    AgentLineage(const AgentLineage&) = delete;
    AgentLineage& operator=(const AgentLineage&) = delete;
    ~AgentLineage() { stop(); }

    // Subscribes to the process events and starts following them; true when
    // it runs (already or now). Needs the administrator's rights over the
    // network; false when the kernel refuses.
    bool start(const std::string& proc_root = "/proc");
    void stop();
    bool running() const { return running_.load(); }

    // The agent that started `pid` while this followed the processes, after
    // every event already queued has been taken in; nothing otherwise.
    std::optional<std::string> agent_of(uint32_t pid);

    // Processes followed now (tests).
    std::size_t size();

private:
    void drain_locked();
    void on_fork(uint32_t parent, uint32_t child);

    std::mutex mu_;
    UniqueFd socket_;
    std::string proc_root_;
    std::unordered_map<uint32_t, std::string> agents_;
    std::atomic<bool> running_{false}, stop_{false};
    std::thread thread_;
};

// The process's one follower.
AgentLineage& agent_lineage();

}  // namespace vorlandmere::procesos
