// Largest-first hand-out under a budget of bytes in flight.
#include "vorlandmere/core/file_queue.hpp"

#include <algorithm>

namespace vorlandmere::core {

FileQueue::FileQueue(std::vector<QueuedFile> files, uint64_t budget) : budget_(budget) {
    std::stable_sort(files.begin(), files.end(), [](const QueuedFile& a, const QueuedFile& b) { return a.size > b.size; });
    files_.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

bool FileQueue::fits(uint64_t size) const {
    return !large(size) || large_in_flight_ == 0 || (size <= budget_ && in_flight_ <= budget_ - size);
}

QueuedFile FileQueue::hand_out(bool front) {
    QueuedFile f = std::move(front ? files_.front() : files_.back());
    front ? files_.pop_front() : files_.pop_back();
    if (large(f.size)) {
        in_flight_ += f.size;
        ++large_in_flight_;
    }
    return f;
}

std::optional<QueuedFile> FileQueue::take() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (files_.empty()) return std::nullopt;
        if (fits(files_.front().size)) return hand_out(true);
        if (fits(files_.back().size)) return hand_out(false);
        freed_.wait(lock);
    }
}

void FileQueue::finish(const QueuedFile& file) {
    if (!large(file.size)) return;
    {
        std::lock_guard lock(mu_);
        in_flight_ -= std::min(in_flight_, file.size);
        if (large_in_flight_ > 0) --large_in_flight_;
    }
    freed_.notify_all();
}

uint64_t FileQueue::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

}  // namespace vorlandmere::core
