// One real-time instance: the fanotify group, the threads of the pools and
// keepers, the marks that decide which events the kernel reports, and the
// mount watcher that marks filesystems mounted later. Executions and written
// files are marked on whole filesystems; opens, far more frequent, only on
// the mounts that hold or lie below a watched path.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/realtime/fanotify.hpp"
#include "vorlandmere/realtime/pools.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::realtime {

// The group: close-on-exec, non-blocking, content class, unlimited queue
// and marks; event descriptors read-only, large-file, close-on-exec.
inline constexpr unsigned kGroupFlags = 0x37;
inline constexpr unsigned kEventFdFlags = 0x88000;
inline constexpr unsigned kMarkAddFilesystem = 0x101;
inline constexpr unsigned kMarkAddMount = 0x11;
inline constexpr unsigned kFlushFilesystemMarks = 0x180;
inline constexpr unsigned kFlushMountMarks = 0x90;
inline constexpr unsigned kFlushInodeMarks = 0x80;
inline constexpr std::string_view kMountinfoPath = "/proc/self/mountinfo";
inline constexpr std::chrono::milliseconds kMountPollInterval{500};

// fanotify_mark on `path` through the group's operations; a path holding a
// NUL byte is EINVAL without a call.
int mark_path(const FanotifyGroup& group, unsigned flags, uint64_t mask, std::string_view path);

// What every marking pass of one instance shares.
struct MarkContext {
    std::shared_ptr<const FanotifyGroup> group;
    // The snapshot of the instance's start; a reload builds a new instance.
    std::shared_ptr<const config::Config> config;
    std::string mountinfo_path = std::string(kMountinfoPath);

    std::mutex mu;
    // "fs:<major:minor>", "mnt:<mount id>", "open:<mount id>" to the mask
    // bits placed under that key; never shrinks while the instance lives.
    std::map<std::string, uint32_t> marked;
    bool exec_permission_supported = true;  // under `mu`; only ever cleared
};

// Places the marks still missing for the current mount table; returns the
// number of keys in `marked`. Any number of passes may run.
std::size_t watch_filesystems(MarkContext& ctx);

// The mount table `ctx` reads, opened for the watcher (invalid on failure).
UniqueFd open_mount_table(const MarkContext& ctx);

// The body of "rt-montajes": one more pass whenever the mount table behind
// `table` changes, until `stop` is set. An invalid `table` is logged and
// ends the watcher.
void mount_watcher(const std::shared_ptr<MarkContext>& ctx, const std::shared_ptr<const std::atomic<bool>>& stop,
                   UniqueFd table);

// The instance behind the service's handle.
struct RealtimeInstance {
    RealtimeThreads threads;  // pools and keepers, then rt-montajes
    std::shared_ptr<const FanotifyGroup> group;  // absent when disabled
    std::shared_ptr<MarkContext> marks;
};

// What tests change; the defaults are the service's own.
struct StartOptions {
    std::shared_ptr<FanotifyOps> ops;  // unset: the system calls
    PoolOptions pools;
    std::string mountinfo_path = std::string(kMountinfoPath);
    // Where the keys that exist at the start are looked for; unset: every
    // home of the user database.
    std::function<std::vector<std::string>()> homes;
};

// Starts an instance (a disabled one when `realtime.enabled` is off). On
// failure nothing is left running.
Result<service::RealtimeHandle, service::ServiceError> realtime_start(const service::StatePtr& state,
                                                                      const StartOptions& options = {});

// Removes every mark of the instance, sets its stop flag and joins its
// threads in start order.
void realtime_stop(service::RealtimeHandle handle);

// The two hooks of the service's module seam.
void install_realtime_hooks(service::ModuleHooks& hooks);

}  // namespace vorlandmere::realtime
