// Largest-first hand-out under a budget of bytes in flight.
#include "vorlandmere/core/file_queue.hpp"

#include <algorithm>

namespace vorlandmere::core {

FileQueue::FileQueue(std::vector<QueuedFile> files, uint64_t budget) : budget_(budget) {
    for (auto& f : files) insert(std::move(f));
}

// A window of 0 is raised to 1, or push would wait for room that never comes.
FileQueue::FileQueue(uint64_t budget, std::size_t window)
    : window_(std::max<std::size_t>(window, 1)), closed_(false), budget_(budget) {}

void FileQueue::insert(QueuedFile file) {
    // The sequence number lets take compare the age of entries held in different containers.
    Entry e{std::move(file), next_seq_++};
    if (first(e.file.size))
        first_.insert(std::move(e));
    else if (large(e.file.size))
        large_.push_back(std::move(e));
    else
        small_.push_back(std::move(e));
}

bool FileQueue::push(QueuedFile file) {
    std::unique_lock lock(mu_);
    // Blocks the producer while a full window is waiting. After abandon it returns false and the
    // file is dropped.
    room_.wait(lock, [&] { return abandoned_ || waiting() < window_; });
    if (abandoned_) return false;
    insert(std::move(file));
    lock.unlock();
    ready_.notify_one();
    return true;
}

void FileQueue::close() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a worker between its check and its wait cannot miss the wake-up.
        closed_ = true;
    }
    ready_.notify_all();
}

void FileQueue::abandon() {
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
}

bool FileQueue::fits(uint64_t size) const {
    // With no large file in flight anything fits, so one bigger than the whole budget still runs.
    // Subtracting avoids overflow: with a budget of 100 and 70 in flight, 30 fits and 31 does not.
    return !large(size) || large_in_flight_ == 0 || (size <= budget_ && in_flight_ <= budget_ - size);
}

QueuedFile FileQueue::hand_out(Entry e) {
    if (large(e.file.size)) {
        in_flight_ += e.file.size;
        ++large_in_flight_;
    }
    return std::move(e.file);
}

std::optional<QueuedFile> FileQueue::take() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (waiting() == 0 && closed_) return std::nullopt;
        std::optional<QueuedFile> f;
        const bool large_fits = !large_.empty() && fits(large_.front().file.size);
        // The front of first_ goes ahead, then the older head of large_ and small_. A large file
        // that does not fit is overtaken by small ones, and the far end of first_ is the last
        // resort.
        if (!first_.empty() && fits(first_.begin()->file.size)) {
            f = hand_out(std::move(first_.extract(first_.begin()).value()));
        } else if (large_fits && (small_.empty() || large_.front().seq < small_.front().seq)) {
            f = hand_out(std::move(large_.front()));
            large_.pop_front();
        } else if (!small_.empty()) {
            f = hand_out(std::move(small_.front()));
            small_.pop_front();
        } else if (!first_.empty() && fits(std::prev(first_.end())->file.size)) {
            f = hand_out(std::move(first_.extract(std::prev(first_.end())).value()));
        }
        if (f) {
            // The last file of a closed queue: the workers still waiting end.
            const bool drained = closed_ && waiting() == 0;
            lock.unlock();
            room_.notify_one();
            if (drained) ready_.notify_all();
            return f;
        }
        // Reached when the open queue is empty or nothing waiting fits the budget.
        ready_.wait(lock);
    }
}

// Must follow each large file taken, or its bytes stay charged to the budget. Small files were
// never counted.
void FileQueue::finish(const QueuedFile& file) {
    if (!large(file.size)) return;
    {
        std::lock_guard lock(mu_);
        // Clamped so that the unsigned total cannot wrap below zero.
        in_flight_ -= std::min(in_flight_, file.size);
        if (large_in_flight_ > 0) --large_in_flight_;
    }
    ready_.notify_all();  // the budget has room again
}

uint64_t FileQueue::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

}  // namespace vorlandmere::core
