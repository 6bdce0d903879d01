// Work that cannot be interrupted where it runs (name resolution, a TCP
// connect) moved to a named worker thread, which the caller waits on in
// 250 ms slices and abandons once the stop flag is set or its deadline
// passes. The abandoned worker finishes on its own, sends into a channel
// nobody reads and ends; it holds no lock and touches no shared state.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/agent.hpp"

namespace vorlandmere::red::detail {

inline constexpr std::chrono::milliseconds kSlice{250};

using Deadline = std::chrono::steady_clock::time_point;

// Runs `op` in a thread named `name`. On `deadline` the request fails with
// the time-out of `phase` (limit `limit` in its text).
template <class T>
Result<T, NetError> run_watched(const char* name, const StopFlag& parar, Deadline deadline, Phase phase,
                                std::chrono::milliseconds limit, std::function<Result<T, NetError>()> op) {
    if (parar->load()) return err(stopped_error());
    auto [tx, rx] = make_channel<Result<T, NetError>>(1);
    try {
        std::thread t = spawn_named(name, [tx = std::move(tx), op = std::move(op)]() mutable {
            auto r = op();
            tx.send(std::move(r));
        });
        t.detach();
    } catch (const std::system_error& e) {
        return err(NetError{ErrorKind::Io, i18n::os_error_text(e.code().value())});
    }
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return err(timeout_error(phase, limit));
        auto slice = std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now);
        auto got = rx.recv_timeout(slice);
        if (got.value) return std::move(*got.value);
        if (got.error == RecvError::Closed) return err(thread_failed_error());
        if (parar->load()) return err(stopped_error());
    }
}

}  // namespace vorlandmere::red::detail
