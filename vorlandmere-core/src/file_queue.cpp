// Largest-first hand-out under a budget of bytes in flight.
#include "vorlandmere/core/file_queue.hpp"

#include <algorithm>

namespace vorlandmere::core {

FileQueue::FileQueue(std::vector<QueuedFile> files, uint64_t budget) : budget_(budget) {
    for (auto& f : files) files_.insert(std::move(f));
}

FileQueue::FileQueue(uint64_t budget, std::size_t window)
    : window_(std::max<std::size_t>(window, 1)), closed_(false), budget_(budget) {}

bool FileQueue::push(QueuedFile file) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return abandoned_ || files_.size() < window_; });
    if (abandoned_) return false;
    files_.insert(std::move(file));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void FileQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

void FileQueue::abandon() {
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
    }
    changed_.notify_all();
}

bool FileQueue::fits(uint64_t size) const {
    return !large(size) || large_in_flight_ == 0 || (size <= budget_ && in_flight_ <= budget_ - size);
}

QueuedFile FileQueue::hand_out(bool front) {
    auto it = front ? files_.begin() : std::prev(files_.end());
    QueuedFile f = std::move(files_.extract(it).value());
    if (large(f.size)) {
        in_flight_ += f.size;
        ++large_in_flight_;
    }
    return f;
}

std::optional<QueuedFile> FileQueue::take() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (files_.empty() && closed_) return std::nullopt;
        if (!files_.empty()) {
            std::optional<QueuedFile> f;
            if (fits(files_.begin()->size)) f = hand_out(true);
            else if (fits(std::prev(files_.end())->size)) f = hand_out(false);
            if (f) {
                lock.unlock();
                changed_.notify_all();  // room in the window
                return f;
            }
        }
        changed_.wait(lock);
    }
}

void FileQueue::finish(const QueuedFile& file) {
    if (!large(file.size)) return;
    {
        std::lock_guard lock(mu_);
        in_flight_ -= std::min(in_flight_, file.size);
        if (large_in_flight_ > 0) --large_in_flight_;
    }
    changed_.notify_all();
}

uint64_t FileQueue::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

}  // namespace vorlandmere::core
