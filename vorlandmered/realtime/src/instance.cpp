#include "vorlandmere/realtime/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mounts/mounts.hpp"
#include "vorlandmere/realtime/log_targets.hpp"
#include "vorlandmere/procesos/linaje.hpp"
#include "vorlandmere/realtime/keys.hpp"
#include "vorlandmere/realtime/reader.hpp"

namespace vorlandmere::realtime {

namespace {

using mounts::MountEntry;

void log_rt(log::Level level, std::string_view key, const log::Fields& fields = {}) {
    log::event_key(level, log_target::kRealtime, key, fields);
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

// The mask bits the marks use, as `marked` stores them.
constexpr uint32_t kExecPerm = kFanOpenExecPerm;
constexpr uint32_t kOpenPerm = kFanOpenPerm;
constexpr uint32_t kCloseWrite = kFanCloseWrite;

// A watched path and a mount point on one line of descent, either way.
bool related(std::string_view mount_point, std::string_view watched) {
    return path_starts_with(mount_point, watched) || path_starts_with(watched, mount_point);
}

uint32_t stored(const std::map<std::string, uint32_t>& marked, const std::string& key) {
    const auto it = marked.find(key);
    return it == marked.end() ? 0 : it->second;
}

// Marks needed for executions and written files on the entry's filesystem,
// falling back to a mount mark; `ctx.mu` is held.
void mark_filesystem(MarkContext& ctx, const config::Realtime& rt, const MountEntry& e) {
    uint32_t mask = (rt.block_exec && ctx.exec_permission_supported) ? kExecPerm : 0;
    if (rt.scan_on_write &&
        std::any_of(rt.watched_paths.begin(), rt.watched_paths.end(), [&](const auto& w) { return related(e.mount_point, w); }))
        mask |= kCloseWrite;

    const std::string fs_key = "fs:" + e.device;
    const std::string mnt_key = "mnt:" + std::to_string(e.mount_id);
    uint32_t needed = mask;
    if (ctx.marked.contains(fs_key))
        needed &= ~stored(ctx.marked, fs_key);
    else if (ctx.marked.contains(mnt_key))
        needed &= ~stored(ctx.marked, mnt_key);
    if (needed == 0) return;

    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string key = fs_key;
        int e1 = mark_path(*ctx.group, kMarkAddFilesystem, needed, e.mount_point);
        if (e1 != 0) {
            key = mnt_key;
            e1 = mark_path(*ctx.group, kMarkAddMount, needed, e.mount_point);
        }
        if (e1 == 0) {
            log_rt(log::Level::Debug, "svc.rt.fs_watched", {{"montaje", e.mount_point}, {"tipo", e.fs_type}, {"marca", key}});
            ctx.marked[key] |= needed;
            return;
        }
        if (attempt == 0 && e1 == EINVAL && (needed & kExecPerm) != 0) {
            // A kernel without execution permission events: the rest of
            // this instance marks without them.
            ctx.exec_permission_supported = false;
            log_rt(log::Level::Warn, "svc.rt.no_exec_perm");
            needed &= ~kExecPerm;
            if (needed == 0) return;
            continue;
        }
        log_rt(log::Level::Warn, "svc.rt.watch_failed",
               {{"montaje", e.mount_point}, {"tipo", e.fs_type}, {"error", os_error_text(e1)}});
        return;
    }
}

// Positions of the entries that get an open mark: for each watched path the
// deepest mount holding it (the later one on equal depth) and every
// accepted mount below it.
std::vector<std::size_t> open_mark_positions(const std::vector<MountEntry>& entries, const config::Realtime& rt,
                                             const std::vector<std::string>& excluded) {
    std::set<std::size_t> positions;
    auto accepted = [&](std::size_t i) { return mounts::should_watch_mount(entries[i], rt.skip_fs_types, excluded); };
    for (const auto& w : rt.watched_paths) {
        std::optional<std::size_t> deepest;
        std::size_t depth = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!path_starts_with(w, entries[i].mount_point)) continue;
            const std::size_t d = path_components(entries[i].mount_point).size();
            if (!deepest || d >= depth) {
                deepest = i;
                depth = d;
            }
        }
        if (deepest && accepted(*deepest)) positions.insert(*deepest);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& mp = entries[i].mount_point;
            if (path_starts_with(mp, w) && !path_starts_with(w, mp) && accepted(i)) positions.insert(i);
        }
    }
    return {positions.begin(), positions.end()};
}

void stop_partial(service::RealtimeHandle& handle) { realtime_stop(std::move(handle)); }

}  // namespace

int mark_path(const FanotifyGroup& group, unsigned flags, uint64_t mask, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return EINVAL;
    const std::string copy(path);
    return group.ops->mark_path(group.fd.get(), flags, mask, copy.c_str());
}

std::size_t watch_filesystems(MarkContext& ctx) {
    const config::Realtime& rt = ctx.config->realtime;
    std::vector<std::string> excluded = rt.excluded_paths;
    excluded.emplace_back(kServiceStateDir);

    auto text = read_file(ctx.mountinfo_path);
    if (text.is_err()) {
        log_rt(log::Level::Error, "svc.rt.mountinfo_failed", {{"error", os_error_text(text.error().code)}});
        std::lock_guard lk(ctx.mu);
        return ctx.marked.size();
    }
    const auto entries = mounts::parse_mountinfo(*text);

    std::lock_guard lk(ctx.mu);
    for (const auto& e : entries)
        if (mounts::should_watch_mount(e, rt.skip_fs_types, excluded)) mark_filesystem(ctx, rt, e);

    if (rt.scan_on_open) {
        for (const std::size_t i : open_mark_positions(entries, rt, excluded)) {
            const auto& e = entries[i];
            const std::string key = "open:" + std::to_string(e.mount_id);
            if (ctx.marked.contains(key)) continue;
            if (const int r = mark_path(*ctx.group, kMarkAddMount, kOpenPerm, e.mount_point); r != 0) {
                log_rt(log::Level::Warn, "svc.rt.watch_open_failed", {{"montaje", e.mount_point}, {"error", os_error_text(r)}});
                continue;
            }
            log_rt(log::Level::Debug, "svc.rt.scan_on_open", {{"montaje", e.mount_point}});
            ctx.marked[key] = kOpenPerm;
        }
    }
    return ctx.marked.size();
}

UniqueFd open_mount_table(const MarkContext& ctx) { return UniqueFd(::open(ctx.mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC)); }

void mount_watcher(const std::shared_ptr<MarkContext>& ctx, const std::shared_ptr<const std::atomic<bool>>& stop,
                   UniqueFd fd) {
    if (!fd) {
        log_rt(log::Level::Error, "svc.rt.mount_watch_failed");
        return;
    }
    while (!stop->load()) {
        pollfd p{fd.get(), POLLPRI, 0};
        if (::poll(&p, 1, static_cast<int>(kMountPollInterval.count())) <= 0 || (p.revents & POLLPRI) == 0) continue;
        std::size_t before = 0;
        {
            std::lock_guard lk(ctx->mu);
            before = ctx->marked.size();
        }
        const std::size_t after = watch_filesystems(*ctx);
        if (after > before) log_rt(log::Level::Info, "svc.rt.new_fs", {{"nuevos", std::to_string(after - before)}});
        // Reading to the end and back arms the next change's signal.
        char buf[4096];
        (void)!::read(fd.get(), buf, sizeof buf);
        (void)::lseek(fd.get(), 0, SEEK_SET);
    }
}

Result<service::RealtimeHandle, service::ServiceError> realtime_start(const service::StatePtr& state,
                                                                      const StartOptions& options) {
    const auto cfg = state->current_config();
    auto instance = std::make_shared<RealtimeInstance>();
    service::RealtimeHandle handle;
    handle.module.instance = instance;
    if (!cfg->realtime.enabled) {
        log_rt(log::Level::Warn, "svc.rt.disabled");
        return handle;
    }

    const int fd = ::fanotify_init(kGroupFlags, kEventFdFlags);
    if (fd < 0) {
        const int e = errno;
        // Refused by the kernel, a seccomp filter or a security module
        // (EACCES): a restart meets the same refusal. Running out of
        // descriptors or memory may pass.
        const bool refused = e == EPERM || e == EACCES || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP;
        return err(service::ServiceError{i18n::t("svc.rt.fanotify_init"), {os_error_text(e)},
                                         refused ? service::kExitFacilityRefused : 1});
    }
    auto group = std::make_shared<FanotifyGroup>();
    group->fd.reset(fd);
    if (options.ops) group->ops = options.ops;
    instance->group = group;

    // Strict agent mode follows what agents start from now on, so that a
    // process an agent leaves behind is still known as the agent's when
    // it reads a key. Without the kernel's process events the other ties
    // (parents, session, cgroups) remain.
    if (cfg->sensors.agentes_estrictos) (void)procesos::agent_lineage().start();

    // Keys made before the start are known by their files before the
    // first event, whatever name they are opened by.
    if (auto table = read_file(options.mountinfo_path); table.is_ok()) {
        std::vector<std::string> excluded = cfg->realtime.excluded_paths;
        excluded.emplace_back(kServiceStateDir);
        const auto homes = homes_on_watched_filesystems(options.homes ? options.homes() : user_homes(),
                                                        mounts::parse_mountinfo(*table), cfg->realtime.skip_fs_types,
                                                        excluded);
        (void)remember_existing_keys(options.pools.tables->keys, homes);
    }

    // The reader runs before the first mark, so no event waits in the
    // kernel without a thread to read it.
    auto workers = realtime_workers(instance->threads, state, group, options.pools);
    if (workers.is_err()) {
        auto e = std::move(workers).error();
        stop_partial(handle);
        return err(std::move(e));
    }

    auto ctx = std::make_shared<MarkContext>();
    ctx->group = group;
    ctx->config = cfg;
    ctx->mountinfo_path = options.mountinfo_path;
    instance->marks = ctx;
    // Opened before the first pass: a mount made between that pass and the
    // watcher's start is then still signalled to the watcher.
    auto table = std::make_shared<UniqueFd>(open_mount_table(*ctx));
    const std::size_t count = watch_filesystems(*ctx);
    if (count == 0) {
        stop_partial(handle);
        return err(service::ServiceError::of(i18n::t("svc.rt.no_fs")));
    }

    try {
        std::shared_ptr<const std::atomic<bool>> stop = instance->threads.stop;
        auto body = [ctx, stop, table] { mount_watcher(ctx, stop, std::move(*table)); };
        instance->threads.threads.push_back(options.pools.spawn ? options.pools.spawn("rt-montajes", std::move(body))
                                                                : spawn_guarded("rt-montajes", std::move(body)));
    } catch (const std::system_error& e) {
        stop_partial(handle);
        return err(service::ServiceError{i18n::t("svc.rt.spawn_failed"), {e.code().message()}});
    }

    bool exec_blocking = false;
    {
        std::lock_guard lk(ctx->mu);
        exec_blocking = cfg->realtime.block_exec && ctx->exec_permission_supported;
    }
    handle.montajes = count;
    state->watched_filesystems.store(count);
    log_rt(log::Level::Info, "svc.rt.active",
           {{"montajes", std::to_string(count)},
            {"analizadores", std::to_string(*workers)},
            {"bloqueo_ejecucion", yes_no(exec_blocking)},
            {"analisis_apertura", yes_no(cfg->realtime.scan_on_open)},
            {"analisis_escritura", yes_no(cfg->realtime.scan_on_write)}});
    return handle;
}

void realtime_stop(service::RealtimeHandle handle) {
    if (auto instance = std::static_pointer_cast<RealtimeInstance>(handle.module.instance)) {
        if (instance->group) {
            const auto& g = *instance->group;
            for (const unsigned flags : {kFlushFilesystemMarks, kFlushMountMarks, kFlushInodeMarks})
                (void)g.ops->mark_path(g.fd.get(), flags, 0, nullptr);
        }
        instance->threads.stop->store(true);
        for (auto& t : instance->threads.threads)
            if (t.joinable()) t.join();
        instance->threads.threads.clear();
    }
    service::module_handle_stop(std::move(handle.module));
}

void install_realtime_hooks(service::ModuleHooks& hooks) {
    hooks.realtime_start = [](const service::StatePtr& state) { return realtime_start(state); };
    hooks.realtime_stop = [](service::RealtimeHandle handle) { realtime_stop(std::move(handle)); };
}

}  // namespace vorlandmere::realtime
