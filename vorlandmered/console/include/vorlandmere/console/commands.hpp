// What the console's commands do in the service: a reload, a signature
// update, a rootkit run on a thread of its own, a scan of paths, and a
// central policy written into the configuration file. Nothing goes back to
// the console directly: it learns the outcome from the next heartbeats
// (`policy.applied`, the status) and from the shipped events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::console {

inline constexpr std::string_view kPolicyAppliedFile = "policy.applied";

// True from the start of a console rootkit run until it ends: at most one
// at a time. Survives reloads, so a run that outlives its console module
// still clears it.
extern std::atomic<bool> console_rootkit_running;
// Raised when an applied policy changed the `[firewall]` section; the
// console cycle takes it (exchange with false) for its next heartbeat.
extern std::atomic<bool> policy_changed_firewall;

// The settings a central policy may not set: the paths the service writes
// or changes the mode of, what lets unsigned signatures in, who counts as
// an administrator, who may restore, and the console's own section.
bool policy_key_forbidden(std::string_view key);

// What a command works with besides the shared state; tests replace them.
struct CommandEnv {
    // Where `policy.applied` is written.
    std::string console_dir = std::string(kConsoleDir);
    // The rootkit run of the thread "consola-rootkit" (empty:
    // `service::run_rootkit_scan`).
    std::function<records::Report(service::ServiceState&)> run_rootkit;
};

// Runs one console command to its end in the calling (console) thread;
// every outcome goes to the log. A `rootkit` command returns once its
// thread is started; a `scan` ends at its next entry once `stop` is set.
// The reload goes through the state's `send_reload_signal`, the update
// through `operations.check_updates`, C2 blocking through
// `block_c2_from_file`.
void execute_console_command(const service::StatePtr& state, const Command& command, const std::atomic<bool>& stop,
                             const CommandEnv& env = {});

// The body of the thread "consola-rootkit": one run, then the flag cleared
// and the number of findings logged.
void console_rootkit_thread(const service::StatePtr& state, const CommandEnv& env = {});

// The scan of `paths`: regular files reached over every path walked, and
// whether the stop flag ended it. Logs `svc.console.scan_interrupted` when
// it did, nothing else.
struct ConsoleScanOutcome {
    uint64_t reached = 0;
    bool interrupted = false;
};
ConsoleScanOutcome console_scan(service::ServiceState& state, const std::vector<std::string>& paths,
                                const std::atomic<bool>& stop);

}  // namespace vorlandmere::console
