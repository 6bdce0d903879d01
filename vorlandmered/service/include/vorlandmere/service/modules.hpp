// The seam between the service core and its modules. `run_daemon` starts and
// stops every module through one `ModuleHooks` record; each module replaces
// its own entries and touches nothing else in the core. `default_hooks()`
// holds the modules built so far and placeholders that start nothing for the
// others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/core/bundle.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::service {

// A running module: a shared stop flag the module's loop reads, and its
// thread, if one was started. Dropping a handle without
// `module_handle_stop` leaves the thread running, detached, with its flag
// unset.
class ModuleHandle {
public:
    ModuleHandle() = default;  // a module that runs no thread
    ModuleHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
    ~ModuleHandle();
    ModuleHandle(ModuleHandle&&) noexcept = default;
    ModuleHandle& operator=(ModuleHandle&& other) noexcept;

    // Starts `body` on a thread named `name`; it receives the stop flag.
    static ModuleHandle spawn(std::string name, std::function<void(const std::atomic<bool>& stop)> body);

    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
    bool has_thread() const { return thread_.has_value(); }

    // The module's own state, opaque to the core, for its stop hook.
    std::shared_ptr<void> instance;

private:
    friend void module_handle_stop(ModuleHandle handle);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread_;
};

// Sets the stop flag and waits for the thread (what escaped it was already
// reported through the panic hook).
void module_handle_stop(ModuleHandle handle);

struct RealtimeHandle {
    ModuleHandle module;
    uint64_t montajes = 0;  // filesystems this instance watches
};

struct SensorsHandle {
    ModuleHandle module;
    bool loaded = false;  // the eBPF object is loaded
};

using StatePtr = std::shared_ptr<ServiceState>;

// Time between two timed quarantine maintenance passes.
inline constexpr std::chrono::seconds kQuarantineInterval{21600};

struct ModuleHooks {
    // Real-time protection; an error ends the start-up.
    std::function<Result<RealtimeHandle, ServiceError>(const StatePtr&)> realtime_start;
    std::function<void(RealtimeHandle)> realtime_stop;
    // Behaviour sensors; never fail towards the caller.
    std::function<SensorsHandle(const StatePtr&)> sensors_start;
    std::function<void(SensorsHandle)> sensors_stop;
    std::function<ModuleHandle(const StatePtr&)> console_start;
    std::function<ModuleHandle(const StatePtr&)> telemetria_start;
    std::function<ModuleHandle(const StatePtr&)> start_rootkit_scheduler;
    // After a successful reload: the rootkit scheduler is not restarted, but
    // the new configuration's check list is looked over.
    std::function<void(const StatePtr&)> rootkit_reloaded;
    std::function<ModuleHandle(const StatePtr&)> updates_start;
    // The control socket, started last; an error ends the start-up.
    std::function<Result<ModuleHandle, ServiceError>(const StatePtr&)> ipc_start;

    // The firewall: its shared state, made once at start-up; the restore
    // at start with the configuration just loaded; the re-apply of a
    // reloaded `[firewall]` section.
    std::function<std::shared_ptr<FirewallShared>()> make_firewall_shared;
    std::function<void(const StatePtr&, const config::Config&)> firewall_restore;
    std::function<void(const StatePtr&, const config::Firewall&)> firewall_reapply;
    // At the stop, once the modules are stopped: a change still on
    // probation is undone.
    std::function<void(ServiceState&)> firewall_stop;
    // `--firewall-restaurar`, after the service ended: the confirmed rule
    // set back in force when a change was left on probation.
    std::function<Result<void, std::string>()> firewall_restore_confirmed;
    // Whether the firewall's table is in force, for the status.
    std::function<bool(const ServiceState&)> firewall_active;
    // Blocks the command-and-control addresses of a detected file.
    std::function<void(ServiceState&, const config::Firewall&, config::ResponseMode, int fd,
                       const records::ScanReport&)>
        block_c2_from_file;
    // Firewall, update and telemetry operations for the control socket.
    OperationHooks operations;

    // The keys signature bundles must be signed with, for every engine load
    // and update check; test programs trust the build's test key instead.
    std::vector<core::Ed25519PublicKey> bundle_keys = core::trusted_keys();

    // The interval of the thread `cuarentena`; test programs shorten it.
    std::chrono::seconds quarantine_interval = kQuarantineInterval;
};

ModuleHooks default_hooks();

// Stops the sensors through the hook, then clears `sensors_active`.
void sensors_stop(ServiceState& state, const ModuleHooks& hooks, SensorsHandle handle);

}  // namespace vorlandmere::service
