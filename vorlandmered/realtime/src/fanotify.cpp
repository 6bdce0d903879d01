/*
 * Passes answers and ignore marks to the kernel through the FanotifyOps a group carries, so that
 * another implementation can take the place of the system calls. Each operation gives 0 or an
 * errno value. A failed response is logged, whereas a failed mark goes unreported. Placing marks
 * also depends on a process-wide flag that remembers whether evictable marks are accepted.
 */
#include "vorlandmere/realtime/fanotify.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/log_targets.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::realtime {

namespace {

class KernelOps final : public FanotifyOps {
public:
    int write(int group_fd, const void* bytes, std::size_t len) override {
        for (;;) {
            const ssize_t n = ::write(group_fd, bytes, len);
            // The response must arrive as one whole record: an interrupted write starts again from
            // the first byte, and a short one is reported as EIO, not continued.
            if (n == static_cast<ssize_t>(len)) return 0;
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? errno : EIO;
        }
    }
    int mark(int group_fd, unsigned flags, uint64_t mask, int fd) override {
        // With a null path the kernel marks the file `fd` refers to, so a rename in the meantime
        // cannot send the mark elsewhere.
        return ::fanotify_mark(group_fd, flags, mask, fd, nullptr) == 0 ? 0 : errno;
    }
    int mark_path(int group_fd, unsigned flags, uint64_t mask, const char* path) override {
        return ::fanotify_mark(group_fd, flags, mask, AT_FDCWD, path) == 0 ? 0 : errno;
    }
};

}  // namespace

std::shared_ptr<FanotifyOps> kernel_fanotify_ops() {
    static const auto ops = std::make_shared<KernelOps>();
    return ops;
}

void write_fanotify_response(const FanotifyGroup& group, int event_fd, bool allow) {
    // Laid out as the kernel's fanotify_response: the descriptor in bytes 0 to 3, the decision in
    // bytes 4 to 7, in native byte order.
    unsigned char bytes[8];
    const int32_t fd = event_fd;
    const uint32_t response = allow ? kFanAllow : kFanDeny;
    std::memcpy(bytes, &fd, 4);
    std::memcpy(bytes + 4, &response, 4);
    if (const int e = group.ops->write(group.fd.get(), bytes, sizeof bytes); e != 0)
        log::event_key(log::Level::Error, log_target::kRealtime, "svc.rt.respond_failed", {{"error", i18n::os_error_text(e)}});
}

std::atomic<bool>& evictable_ignore_marks() {
    static std::atomic<bool> flag{true};
    return flag;
}

void place_ignore_mark(const FanotifyGroup& group, int event_fd, uint64_t mask, std::atomic<bool>& evictable) {
    if (evictable.load()) {
        const int e = group.ops->mark(group.fd.get(), kEvictableIgnoreMarkFlags, mask, event_fd);
        // Success and errors other than EINVAL end here; EINVAL alone leads to the plain mark
        // below.
        if (e != EINVAL) return;
        // A kernel without evictable marks: never ask again.
        evictable.store(false);
    }
    (void)group.ops->mark(group.fd.get(), kIgnoreMarkFlags, mask, event_fd);
}

void remove_ignore_mark(const FanotifyGroup& group, int event_fd) {
    (void)group.ops->mark(group.fd.get(), kRemoveIgnoreMarkFlags, kFanOpenPerm | kFanOpenExecPerm, event_fd);
}

}  // namespace vorlandmere::realtime
