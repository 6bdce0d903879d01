// The service's one shared record, handed by reference count to every module
// start and every control-socket request. Its members never change identity
// after start-up; what changes is atomic or guarded as noted.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/core/bundle.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/service/operations.hpp"

namespace vorlandmere::service {

// The firewall's shared state (C2 block list, change counter, applied state
// with the pending change). The firewall module defines it and makes it
// through its `make_firewall_shared` hook; the core only holds it.
struct FirewallShared;

struct ReloadStatus {
    enum class Outcome : uint8_t { None, Success, Failure };
    Outcome last = Outcome::None;
    std::string error;  // the failure's reason when last is Failure
    uint64_t started = 0;
    uint64_t finished = 0;
};

struct ServiceState {
    // Builds the event log from the events file path, opening the file (a
    // failure is logged and the log keeps events in memory).
    ServiceState(quarantine::QuarantineStore store, const std::string& events_path)
        : quarantine(std::move(store)), events(events_path) {}
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    quarantine::QuarantineStore quarantine;
    quarantine::EventLog events;
    std::string config_path;
    std::chrono::steady_clock::time_point started_at{};
    std::shared_ptr<FirewallShared> firewall;
    // Whether the firewall's table is in force, as the status shows it; the
    // firewall module's hook, copied here at start-up (unset: false).
    std::function<bool(const ServiceState&)> firewall_active;
    // Blocks the command-and-control addresses written in a detected file
    // (read through `fd`), as the `[firewall]` section and the response mode
    // allow; the firewall module's hook, copied here at start-up (unset:
    // nothing is blocked).
    std::function<void(ServiceState&, const config::Firewall&, config::ResponseMode, int fd,
                       const records::ScanReport&)>
        block_c2_from_file;
    // The firewall, update and telemetry operations the control socket
    // calls; the modules' hooks, copied here at start-up.
    OperationHooks operations = placeholder_operations();

    // The keys signature bundles must be signed with (every engine load and
    // update check), copied from the hooks at start-up.
    std::vector<core::Ed25519PublicKey> bundle_keys = core::trusted_keys();
    // Asks the main thread to reload: SIGHUP to this process. Tests replace
    // it to record the request. Gives 0 or the errno of the failure.
    std::function<int()> send_reload_signal = [] { return ::kill(::getpid(), SIGHUP) == 0 ? 0 : errno; };

    // Snapshots: readers take a reference and keep it for one piece of work;
    // a reload publishes new ones with one atomic swap.
    std::atomic<std::shared_ptr<const config::Config>> config;
    std::atomic<std::shared_ptr<const core::ScanEngine>> engine;

    // The most recent rootkit run: when it ended and its report.
    std::mutex rootkit_mu;
    std::optional<std::pair<std::chrono::steady_clock::time_point, rootkit::Report>> last_rootkit_run;

    std::mutex reload_mu;
    ReloadStatus reload;
    std::condition_variable reload_done;  // notified, lock held, when a reload finishes

    // Written by real-time protection's start: filesystems the running
    // instance watches.
    std::atomic<uint64_t> watched_filesystems{0};
    // True while the behaviour sensors have their eBPF object loaded.
    std::atomic<bool> sensors_active{false};
    // Sensor alerts since start.
    std::atomic<uint64_t> sensor_alerts{0};

    std::shared_ptr<const config::Config> current_config() const { return config.load(); }
    std::shared_ptr<const core::ScanEngine> current_engine() const { return engine.load(); }
};

}  // namespace vorlandmere::service
