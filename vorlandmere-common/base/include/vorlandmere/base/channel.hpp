// Multi-producer, multi-consumer channel, bounded or unbounded. Copies of a
// Receiver share one queue and each value goes to exactly one of them. The
// receiving side sees the channel closed once every Sender is gone and the
// queue is drained; senders see it closed once every Receiver is gone.
//
// A value wakes the receiver that began waiting last. For a pool of threads
// fed by one channel that keeps the same few threads, with their processors'
// caches warm, doing the work while the load is light; waking the one idle
// longest would rotate every value through the whole pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorlandmere {

enum class SendError { Full, Closed };
enum class RecvError { Empty, Closed, Timeout };

namespace detail {
// One receiver's wait. Shared, so that a sender may wake it after letting go
// of the channel's mutex even when the receiver has stopped waiting by then.
struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // under the channel's mutex
};

template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable not_full;
    std::vector<std::shared_ptr<Waiter>> waiting;  // the last to begin waiting at the back
    std::deque<T> q;
    std::size_t cap;
    std::size_t senders = 0;
    std::size_t receivers = 1;
    bool receiver_alive = true;
    explicit ChannelState(std::size_t c) : cap(c == 0 ? 1 : c) {}

    // Under mu: takes the most recent waiter off the list, to be woken.
    std::shared_ptr<Waiter> take_waiter() {
        if (waiting.empty()) return nullptr;
        auto w = std::move(waiting.back());
        waiting.pop_back();
        w->woken = true;
        return w;
    }

    // Under mu: waits until a value is queued or every sender is gone, or
    // until `until` when given; false on the time-out.
    bool wait_for_value(std::unique_lock<std::mutex>& lk,
                        std::optional<std::chrono::steady_clock::time_point> until) {
        while (q.empty() && senders > 0) {
            auto w = std::make_shared<Waiter>();
            waiting.push_back(w);
            while (!w->woken) {
                if (!until) {
                    w->cv.wait(lk);
                } else if (w->cv.wait_until(lk, *until) == std::cv_status::timeout && !w->woken) {
                    std::erase(waiting, w);
                    return !q.empty() || senders == 0;
                }
            }
            // Woken: the value may have gone to a receiver that did not wait.
        }
        return true;
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
    Sender(const Sender& o) : st_(o.st_) { attach(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset() {
        if (!st_) return;
        std::vector<std::shared_ptr<detail::Waiter>> woken;
        {
            std::lock_guard lk(st_->mu);
            if (--st_->senders == 0)
                while (auto w = st_->take_waiter()) woken.push_back(std::move(w));
        }
        for (const auto& w : woken) w->cv.notify_one();
        st_.reset();
    }

    // Blocks while the queue is full. Returns the value back when closed.
    std::optional<T> send(T v) {
        if (!st_) return std::optional<T>(std::move(v));
        std::unique_lock lk(st_->mu);
        st_->not_full.wait(lk, [&] { return st_->q.size() < st_->cap || !st_->receiver_alive; });
        if (!st_->receiver_alive) return std::optional<T>(std::move(v));
        st_->q.push_back(std::move(v));
        auto w = st_->take_waiter();
        lk.unlock();
        if (w) w->cv.notify_one();
        return std::nullopt;
    }

    // Never blocks: Full when the queue is at capacity.
    std::optional<SendError> try_send(T v) { return enqueue(std::move(v), true); }

    // As try_send, but a receiver waiting for a value is not woken: it takes
    // the value when its own wait ends. For a consumer that looks at the
    // queue on a fixed cycle anyway, where a wake-up per value would only
    // cost the sender a system call and a processor hand-off on its hot path.
    std::optional<SendError> try_send_without_wake(T v) { return enqueue(std::move(v), false); }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return !st_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(st_); }

private:
    std::optional<SendError> enqueue(T v, bool wake) {
        if (!st_) return SendError::Closed;
        std::shared_ptr<detail::Waiter> w;
        {
            std::lock_guard lk(st_->mu);
            if (!st_->receiver_alive) return SendError::Closed;
            if (st_->q.size() >= st_->cap) return SendError::Full;
            st_->q.push_back(std::move(v));
            if (wake) w = st_->take_waiter();
        }
        // Woken after the unlock, so that the receiver does not wake only to
        // wait for the mutex this thread still holds.
        if (w) w->cv.notify_one();
        return std::nullopt;
    }

    void attach() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    // Another consumer of the same queue.
    Receiver(const Receiver& o) : st_(o.st_) {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
    }
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        st_ = std::move(o.st_);
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks for the next value; nullopt once closed and drained.
    std::optional<T> recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        st_->wait_for_value(lk, std::nullopt);
        return pop(lk);
    }

    struct Received {
        std::optional<T> value;
        RecvError error = RecvError::Empty;
    };
    Received try_recv() {
        if (!st_) return {std::nullopt, RecvError::Closed};
        std::unique_lock lk(st_->mu);
        if (st_->q.empty()) return {std::nullopt, st_->senders == 0 ? RecvError::Closed : RecvError::Empty};
        return {pop(lk), RecvError::Empty};
    }
    template <class Rep, class Period>
    Received recv_timeout(std::chrono::duration<Rep, Period> d) {
        if (!st_) return {std::nullopt, RecvError::Closed};
        // A wait longer than the clock can count is a wait without end.
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        std::optional<Clock::time_point> until;
        if (std::chrono::duration<double>(d) < std::chrono::duration<double>(Clock::time_point::max() - now) / 2)
            until = now + std::chrono::duration_cast<Clock::duration>(d);
        std::unique_lock lk(st_->mu);
        if (!st_->wait_for_value(lk, until)) return {std::nullopt, RecvError::Timeout};
        if (st_->q.empty()) return {std::nullopt, RecvError::Closed};
        return {pop(lk), RecvError::Empty};
    }

    std::size_t size() const {
        std::lock_guard lk(st_->mu);
        return st_->q.size();
    }

    // True once every Sender is gone, even while values are still queued:
    // lets a long piece of work notice that nobody waits for it any more.
    bool senders_gone() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->senders == 0;
    }

    void close() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->mu);
            if (--st_->receivers == 0) {
                st_->receiver_alive = false;
                st_->not_full.notify_all();
            }
        }
        st_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (st_->q.empty()) return std::nullopt;
        std::optional<T> v(std::move(st_->q.front()));
        st_->q.pop_front();
        st_->not_full.notify_one();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose senders never wait and never see it full: only memory
// bounds the queue. For a consumer that must not hold up its producer (or
// the reverse), such as a window's UI thread and its worker.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vorlandmere
