/*
 * Builds the realtime threads and the queues between them: two pools of equal size, one for
 * permission events and one for written files, then a deadline keeper, a reader and a supervisor.
 * The reader feeds both pools and hands the keeper weak references, while the supervisor gets the
 * heartbeats of the reader and the keeper. Consumers start before the reader, so nothing is queued
 * without a thread to take it. If a start fails, the threads already running stay in `threads`,
 * and the caller must stop and join them.
 */
#include "vorlandmere/realtime/pools.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/reader.hpp"
#include "vorlandmere/realtime/watchdog.hpp"
#include "vorlandmere/realtime/worker.hpp"

namespace vorlandmere::realtime {

namespace {

[[noreturn]] void thread_died(const std::string& name) {
    log::emergency_exit(i18n::t("svc.rt.thread_panicked", {{"thread", name}}));
}

}  // namespace

// A configured size is taken as it is, even above 16. Otherwise 1 processor gives 2, 8 give 8, 64
// give 16, and an unknown count gives 2.
std::size_t pool_size(std::size_t configured, std::optional<unsigned> processors) {
    if (configured != 0) return configured;
    if (!processors) return 2;
    return std::clamp<std::size_t>(*processors, 2, 16);
}

// The try block runs inside the new thread, so it catches only what `body` throws. A failure to
// create the thread is thrown in the caller instead, where a handler for std::system_error must
// stand.
std::thread spawn_guarded(std::string name, std::function<void()> body) {
    return spawn_named(name, [name, body = std::move(body)]() mutable {
        try {
            body();
        } catch (...) {
            thread_died(name);
        }
    });
}

// Returns the size of one pool, not the number of threads: with n = 4 it starts 4 + 4 workers and
// 3 single threads, 11 in all.
Result<std::size_t, service::ServiceError> realtime_workers(RealtimeThreads& threads,
                                                            std::shared_ptr<service::ServiceState> state,
                                                            std::shared_ptr<const FanotifyGroup> group,
                                                            const PoolOptions& options) {
    const auto cfg = state->current_config();
    const std::size_t n =
        pool_size(cfg->realtime.workers, options.processors ? options.processors() : usable_processors());

    // Separate queues keep a burst of written files from using up the room of permission events,
    // behind which a process is waiting.
    auto [permission_tx, permission_rx] = make_channel<EventRef>(kPermissionQueueBound);
    auto [write_tx, write_rx] = make_channel<EventRef>(kWriteQueueBound);
    auto [deadline_tx, deadline_rx] = make_unbounded_channel<WeakEventRef>();

    // Both heartbeats begin at the present time, so a thread that has not run yet does not look
    // long stalled to the supervisor.
    auto lector = std::make_shared<std::atomic<uint64_t>>(heartbeat_now());
    auto plazos = std::make_shared<std::atomic<uint64_t>>(heartbeat_now());
    // Must come before the workers start, because BusySlots ignores an index beyond its size.
    options.tables->busy.reset(n);

    std::shared_ptr<const std::atomic<bool>> stop = threads.stop;
    auto start = [&](std::string name, std::function<void()> body) -> std::optional<service::ServiceError> {
        try {
            threads.threads.push_back(options.spawn ? options.spawn(std::move(name), std::move(body))
                                                    : spawn_guarded(std::move(name), std::move(body)));
            return std::nullopt;
        } catch (const std::system_error& e) {
            return service::ServiceError{i18n::t("svc.rt.spawn_failed"), {e.code().message()}};
        }
    };

    // Only the permission pool gets busy slots, so slot i belongs to permission worker i and n
    // slots are enough.
    auto pool = [&](const std::string& prefix, Receiver<EventRef>& queue, bool busy) -> std::optional<service::ServiceError> {
        for (std::size_t i = 0; i < n; ++i) {
            Worker w;
            w.group = group;
            w.state = state;
            w.stop = stop;
            w.tables = options.tables;
            w.before_scan = options.before_scan;
            w.after_event = options.after_event;
            if (busy) w.busy_slot = i;
            // Each worker gets its own copy of the receiver. The shared_ptr lets the const lambda
            // pass it on as a mutable reference.
            auto body = [w = std::move(w), rx = std::make_shared<Receiver<EventRef>>(queue)] { scan_realtime_event(w, *rx); };
            if (auto e = start(prefix + std::to_string(i), std::move(body))) return e;
        }
        return std::nullopt;
    };
    if (auto e = pool("rt-permiso-", permission_rx, true)) return err(std::move(*e));
    if (auto e = pool("rt-escritura-", write_rx, false)) return err(std::move(*e));

    DeadlineKeeper keeper{state, stop, plazos, &options.tables->busy, {}};
    auto deadline_body = [keeper, rx = std::make_shared<Receiver<WeakEventRef>>(std::move(deadline_rx))] {
        deadline_watchdog(keeper, *rx);
    };
    if (auto e = start("rt-plazos", std::move(deadline_body))) return err(std::move(*e));

    Reader reader;
    reader.group = group;
    reader.state = state;
    reader.stop = stop;
    reader.heartbeat = lector;
    reader.permission = std::move(permission_tx);
    reader.writes = std::move(write_tx);
    reader.deadlines = std::move(deadline_tx);
    reader.before_event = options.reader_before_event;
    reader.tables = options.tables;
    // Moved into the body so that the queues' senders go when the reader returns.
    auto reader_body = [reader = std::move(reader)]() mutable { realtime_reader(std::move(reader)); };
    if (auto e = start("rt-lector", std::move(reader_body))) return err(std::move(*e));

    Supervisor supervisor{stop, lector, plazos, heartbeat_now, {}, {}};
    if (auto e = start("rt-supervisor", [supervisor] { thread_watchdog(supervisor); })) return err(std::move(*e));
    return n;
}

}  // namespace vorlandmere::realtime
