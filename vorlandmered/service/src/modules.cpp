/*
 * Ties a background thread to a handle and fills the hook table with defaults that mostly do
 * nothing. A spawned thread shares one stop flag with its handle: module_handle_stop raises the
 * flag and waits for the thread, while dropping or overwriting a handle only detaches it. The
 * default firewall reapply step and the placeholder operations share one Generation, so a thread
 * waiting on it wakes at a reload.
 */
#include "vorlandmere/service/modules.hpp"

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/service/rootkit.hpp"

namespace vorlandmere::service {

ModuleHandle::ModuleHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

ModuleHandle::~ModuleHandle() {
    // Destroying a joinable std::thread would terminate the process, so the thread is let go; the
    // stop flag stays as it was and the body keeps running.
    if (thread_ && thread_->joinable()) thread_->detach();
}

ModuleHandle& ModuleHandle::operator=(ModuleHandle&& other) noexcept {
    if (this != &other) {
        if (thread_ && thread_->joinable()) thread_->detach();
        instance = std::move(other.instance);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        // A moved-from optional still counts as holding a value, so it is emptied by hand.
        other.thread_.reset();
    }
    return *this;
}

ModuleHandle ModuleHandle::spawn(std::string name, std::function<void(const std::atomic<bool>& stop)> body) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference to the flag, which therefore outlives a handle that has
    // detached.
    std::thread t = spawn_named(std::move(name), [stop, body = std::move(body)] { body(*stop); });
    return ModuleHandle(std::move(stop), std::move(t));
}

void module_handle_stop(ModuleHandle handle) {
    // The flag must go up before the join, or a body that waits for it would never end.
    if (handle.stop_) handle.stop_->store(true);
    if (handle.thread_ && handle.thread_->joinable()) handle.thread_->join();
    handle.thread_.reset();
}

ModuleHooks default_hooks() {
    ModuleHooks h;
    h.realtime_start = [](const StatePtr&) -> Result<RealtimeHandle, ServiceError> { return RealtimeHandle{}; };
    h.realtime_stop = [](RealtimeHandle handle) { module_handle_stop(std::move(handle.module)); };
    h.sensors_start = [](const StatePtr&) { return SensorsHandle{}; };
    h.sensors_stop = [](SensorsHandle handle) { module_handle_stop(std::move(handle.module)); };
    h.console_start = [](const StatePtr&) { return ModuleHandle{}; };
    h.telemetria_start = [](const StatePtr&) { return ModuleHandle{}; };
    h.start_rootkit_scheduler = [](const StatePtr& state) { return start_rootkit_scheduler(state); };
    h.rootkit_reloaded = [](const StatePtr& state) { warn_unknown_rootkit_checks(*state); };
    h.updates_start = [](const StatePtr&) { return ModuleHandle{}; };
    h.ipc_start = [](const StatePtr&) -> Result<ModuleHandle, ServiceError> { return ModuleHandle{}; };
    h.make_firewall_shared = [] { return std::shared_ptr<FirewallShared>(); };
    h.firewall_restore = [](const StatePtr&, const config::Config&) {};
    // Until the firewall module fills these, a reload's firewall step only
    // counts as a change, so a waiting `firewall_apply` sees the reload.
    auto firewall_changes = std::make_shared<Generation>();
    h.firewall_reapply = [firewall_changes](const StatePtr&, const config::Firewall&) { firewall_changes->raise(); };
    h.firewall_stop = [](ServiceState&) {};
    h.firewall_restore_confirmed = []() -> Result<void, std::string> { return ok(); };
    h.firewall_active = [](const ServiceState&) { return false; };
    h.block_c2_from_file = [](ServiceState&, const config::Firewall&, config::ResponseMode, int,
                              const records::ScanReport&) {};
    h.operations = placeholder_operations(firewall_changes);
    return h;
}

void sensors_stop(ServiceState& state, const ModuleHooks& hooks, SensorsHandle handle) {
    // The active flag drops after the stop even when a newer instance already runs, so reload
    // stores the new value after this call.
    hooks.sensors_stop(std::move(handle));
    state.sensors_active.store(false);
}

}  // namespace vorlandmere::service
