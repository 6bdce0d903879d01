// The work queue of a tree scan: files handed to the worker threads largest
// first, so a big file met late does not leave one thread working while the
// others idle, under a budget of bytes in flight, so the biggest files are
// not all held in memory at once. The files are either all known up front,
// or pushed by a walk as it finds them, into a window of a fixed number of
// files (largest first among those waiting), so that memory stays bounded
// whatever the size of the tree.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

    // The next file to scan: the largest that fits, else the smallest that
    // does; waits while none fits or none is waiting; nothing once the
    // queue is closed and every file was handed out.
    // Every file returned must be given back through finish().
    std::optional<QueuedFile> take();
    void finish(const QueuedFile& file);

    // Bytes of the large files handed out and not finished.
    uint64_t in_flight() const;

private:
    bool large(uint64_t size) const { return size > budget_ / 64; }
    bool fits(uint64_t size) const;
    QueuedFile hand_out(bool front);

    struct Larger {
        bool operator()(const QueuedFile& a, const QueuedFile& b) const { return a.size > b.size; }
    };
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::multiset<QueuedFile, Larger> files_;  // largest first, equal sizes in arrival order
    std::size_t window_ = SIZE_MAX;
    bool closed_ = true;
    bool abandoned_ = false;
    uint64_t budget_;
    uint64_t in_flight_ = 0;        // bytes of large files out
    unsigned large_in_flight_ = 0;
};

}  // namespace vorlandmere::core
