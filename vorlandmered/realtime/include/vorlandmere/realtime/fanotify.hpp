// The fanotify group as the workers see it: its descriptor and the
// operations performed on it (answers, ignore marks, the instance's marks
// by path), behind a thin interface so that tests can record them and
// inject failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::realtime {

inline constexpr uint32_t kFanAllow = 1;
inline constexpr uint32_t kFanDeny = 2;
inline constexpr uint64_t kFanOpenPerm = 0x10000;
inline constexpr uint64_t kFanOpenExecPerm = 0x40000;
inline constexpr unsigned kIgnoreMarkFlags = 0x21;           // add, ignored mask
inline constexpr unsigned kEvictableIgnoreMarkFlags = 0x221;  // the same, evictable
inline constexpr unsigned kRemoveIgnoreMarkFlags = 0x22;      // remove, ignored mask

class FanotifyOps {
public:
    virtual ~FanotifyOps() = default;
    // Writes `len` bytes to the group; 0 or the errno.
    virtual int write(int group_fd, const void* bytes, std::size_t len) = 0;
    // fanotify_mark on the file behind `fd` (no path); 0 or the errno.
    virtual int mark(int group_fd, unsigned flags, uint64_t mask, int fd) = 0;
    // fanotify_mark relative to the working folder on `path` (null: no
    // path, as a flush takes); 0 or the errno.
    virtual int mark_path(int group_fd, unsigned flags, uint64_t mask, const char* path) = 0;
};

// The system calls themselves.
std::shared_ptr<FanotifyOps> kernel_fanotify_ops();

// Shared by every thread of an instance and by its records; closes the
// group when the last holder goes.
struct FanotifyGroup {
    UniqueFd fd;
    std::shared_ptr<FanotifyOps> ops = kernel_fanotify_ops();
};

// Writes the 8-byte answer (event descriptor, then FAN_ALLOW or FAN_DENY);
// a failure is logged and otherwise ignored.
void write_fanotify_response(const FanotifyGroup& group, int event_fd, bool allow);

// Whether ignore marks may still ask for eviction: true at start, cleared
// for the life of the process once the kernel refuses the flag. One flag
// for the whole process, shared by the reader's marks and the workers'.
std::atomic<bool>& evictable_ignore_marks();

// An ignore mark for `mask` on the file behind `event_fd`: evictable while
// `evictable` holds, plain once the kernel refused that (EINVAL, which
// clears the flag and retries at once). Other failures are ignored.
void place_ignore_mark(const FanotifyGroup& group, int event_fd, uint64_t mask, std::atomic<bool>& evictable);

// Takes the ignore mask of opens and executions off the file behind
// `event_fd` again; failures are ignored.
void remove_ignore_mark(const FanotifyGroup& group, int event_fd);

// The workers' mark after a clean or alert-only verdict: opens and
// executions of the unchanged file are no longer reported.
inline void add_ignore_mark(const FanotifyGroup& group, int event_fd,
                            std::atomic<bool>& evictable = evictable_ignore_marks()) {
    place_ignore_mark(group, event_fd, kFanOpenPerm | kFanOpenExecPerm, evictable);
}

}  // namespace vorlandmere::realtime
