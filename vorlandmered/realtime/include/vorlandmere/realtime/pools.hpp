// The threads of one real-time instance: two worker pools, the deadline
// keeper, the reader and the supervisor, joined by the permission queue,
// the write queue and the deadline channel. Every thread runs inside a
// guard: one that ends through an internal error ends the whole service
// (status 70), so that the service manager restarts it instead of leaving
// permission events unanswered.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/realtime/event.hpp"
#include "vorlandmere/realtime/fanotify.hpp"
#include "vorlandmere/realtime/tables.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::realtime {

// An instance's stop flag and the threads to join at its stop.
struct RealtimeThreads {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads;
};

// Threads per pool: the configured count when not 0, else the usable
// processors clamped to 2..16 (2 when unknown).
std::size_t pool_size(std::size_t configured, std::optional<unsigned> processors);

// Starts a named thread whose body is guarded as above; throws what
// std::thread throws when the thread cannot be created.
std::thread spawn_guarded(std::string name, std::function<void()> body);

// What tests change; the defaults are the service's own.
struct PoolOptions {
    RealtimeTables* tables = &process_tables();
    std::function<std::optional<unsigned>()> processors;  // unset: the usable processors
    std::function<void()> reader_before_event;
    std::function<void(const RealtimeEvent&)> before_scan;
    std::function<void(const RealtimeEvent&)> after_event;
    // Unset: spawn_guarded.
    std::function<std::thread(std::string, std::function<void()>)> spawn;
};

// Creates the channels and starts, in order, rt-permiso-0..n-1,
// rt-escritura-0..n-1, rt-plazos, rt-lector and rt-supervisor, appending
// each handle to `threads`. Returns n.
Result<std::size_t, service::ServiceError> realtime_workers(RealtimeThreads& threads,
                                                            std::shared_ptr<service::ServiceState> state,
                                                            std::shared_ptr<const FanotifyGroup> group,
                                                            const PoolOptions& options = {});

}  // namespace vorlandmere::realtime
