// The work queue of a tree scan: the biggest files handed to the worker
// threads first, so a big file met late does not leave one thread working
// while the others idle, under a budget of bytes in flight, so the biggest
// files are not all held in memory at once. The files are either all known
// up front, or pushed by a walk as it finds them, into a window of a fixed
// number of files, so that memory stays bounded whatever the size of the
// tree.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::core {

struct QueuedFile {
    QueuedFile() = default;
    QueuedFile(std::string p, uint64_t s, std::shared_ptr<const UniqueFd> h = nullptr)
        : path(std::move(p)), size(s), handle(std::move(h)) {}
    std::string path;
    uint64_t size = 0;  // as listed; what the budget counts
    // The file's handle, for a walk that opens each file itself where it
    // found it (by name in the folder it holds), so that nothing swapped in
    // on the path afterwards is what gets scanned. Closed with the last copy.
    std::shared_ptr<const UniqueFd> handle;
};

class FileQueue {
public:
    // `budget`: the bytes the large files handed out and not yet finished
    // may sum to (large: more than budget/64 bytes). Small files always go
    // out, so threads keep working beside a large file; a large file that
    // does not fit still goes out once no other large file is in flight, so
    // a file over the budget is scanned alone among the large ones, and
    // never starves behind a stream of small files.
    FileQueue(std::vector<QueuedFile> files, uint64_t budget);
    // A queue a walk pushes into; at most `window` files wait at once.
    FileQueue(uint64_t budget, std::size_t window);

    // Adds a file, waiting while the window is full. False once the queue
    // was abandoned: nobody takes any more.
    bool push(QueuedFile file);
    // No more files will be pushed: take() gives nothing once the rest
    // is handed out.
    void close();
    // Nobody will take any more: push() stops waiting and refuses.
    void abandon();

    // The next file to scan: the largest of the files over a quarter of
    // the budget, when it fits; else the file that came first of the rest
    // (a large one only when it fits); else the smallest of those over a
    // quarter that fits. Waits while none fits or none is waiting; nothing
    // once the queue is closed and every file was handed out.
    // Only the biggest files go out by size (equal sizes in arrival order)
    // wherever the walk found them: each of them alone is a long scan that
    // would end the run late. The rest go in the order they came, spread
    // over the run as the walk met them: handed out by size too, the
    // largest of them (and the contents of the containers among them,
    // which the budget does not count) would all be in memory at once,
    // beside the biggest files, at the start.
    // Every file returned must be given back through finish().
    std::optional<QueuedFile> take();
    void finish(const QueuedFile& file);

    // Bytes of the large files handed out and not finished.
    uint64_t in_flight() const;

private:
    struct Entry {
        QueuedFile file;
        uint64_t seq = 0;  // arrival order
    };
    struct Larger {
        bool operator()(const Entry& a, const Entry& b) const { return a.file.size > b.file.size; }
    };
    bool large(uint64_t size) const { return size > budget_ / 64; }
    bool first(uint64_t size) const { return size > budget_ / 4; }
    bool fits(uint64_t size) const;
    std::size_t waiting() const { return first_.size() + large_.size() + small_.size(); }
    void insert(QueuedFile file);
    QueuedFile hand_out(Entry e);

    mutable std::mutex mu_;
    // Apart, so that a file listed wakes one worker and a file taken wakes
    // the walk, not every waiting thread each time (with a dozen workers on
    // a tree of small files, waking them all cost more than the scans).
    std::condition_variable room_;   // the walk waits for room in the window
    std::condition_variable ready_;  // the workers wait for a file that fits
    std::multiset<Entry, Larger> first_;  // over a quarter of the budget: largest first, equal sizes in arrival order
    std::deque<Entry> large_;             // the other large ones, in arrival order
    std::deque<Entry> small_;             // in arrival order
    uint64_t next_seq_ = 0;
    std::size_t window_ = SIZE_MAX;
    bool closed_ = true;
    bool abandoned_ = false;
    uint64_t budget_;
    uint64_t in_flight_ = 0;        // bytes of large files out
    unsigned large_in_flight_ = 0;
};

}  // namespace vorlandmere::core
