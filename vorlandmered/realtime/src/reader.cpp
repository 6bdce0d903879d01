#include "vorlandmere/realtime/reader.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/secretos.hpp"
#include "vorlandmere/realtime/log_targets.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::realtime {

namespace {

using namespace std::chrono_literals;

bool is_permission_mask(uint64_t mask) { return (mask & (kFanOpenPerm | kFanOpenExecPerm)) != 0; }

void close_fd(int32_t fd) {
    if (fd >= 0) ::close(fd);
}

// Allows a permission event and lets its descriptor go.
void allow_and_close(const Reader& r, const RawEvent& raw) {
    if (is_permission_mask(raw.metadata.mask) && raw.fd >= 0) write_fanotify_response(*r.group, raw.fd, true);
    close_fd(raw.fd);
}

bool under_any(std::string_view path, const std::vector<std::string>& roots) {
    for (const auto& root : roots)
        if (path_starts_with(path, root)) return true;
    return false;
}

void beat(const Reader& r) {
    if (r.heartbeat) r.heartbeat->store(heartbeat_millis(r.timing.now()));
}

// `now` plus the configured time-out; one past the clock's range gives its end.
Instant deadline_after(Instant now, uint64_t secs) {
    constexpr auto kMaxSecs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    return saturating_add(now, std::chrono::seconds(std::min(secs, kMaxSecs)));
}

bool stopping(const Reader& r) { return r.stop && r.stop->load(); }

// One read of the group; nothing on failure (errno kept).
std::optional<std::vector<RawEvent>> read_events(int group_fd) {
    alignas(8) unsigned char buf[kReadBufferSize];
    const ssize_t n = ::read(group_fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return parse_events(buf, static_cast<std::size_t>(n));
}

// Whatever the kernel still holds at stop is let through unscanned.
void drain(const Reader& r) {
    for (;;) {
        auto events = read_events(r.group->fd.get());
        if (!events || events->empty()) return;
        for (const auto& raw : *events) allow_and_close(r, raw);
    }
}

}  // namespace

uint64_t heartbeat_millis(Instant now) {
    static const Instant reference = std::chrono::steady_clock::now();
    if (now <= reference) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(saturating_between(reference, now)).count());
}

std::vector<RawEvent> parse_events(const unsigned char* bytes, std::size_t len) {
    std::vector<RawEvent> out;
    std::size_t at = 0;
    while (len - at >= kMetadataSize) {
        RawEvent e;
        const unsigned char* p = bytes + at;
        std::memcpy(&e.metadata.event_len, p, 4);
        e.metadata.vers = p[4];
        e.metadata.reserved = p[5];
        std::memcpy(&e.metadata.metadata_len, p + 6, 2);
        std::memcpy(&e.metadata.mask, p + 8, 8);
        std::memcpy(&e.fd, p + 16, 4);
        std::memcpy(&e.pid, p + 20, 4);
        if (e.metadata.event_len < kMetadataSize || e.metadata.event_len > len - at) break;
        out.push_back(e);
        at += e.metadata.event_len;
    }
    return out;
}

bool exempt_path(std::string_view path, const config::Config& cfg, std::string_view state_dir) {
    if (under_any(path, cfg.realtime.excluded_paths)) return true;
    if (!cfg.quarantine.dir.empty() && path_starts_with(path, cfg.quarantine.dir)) return true;
    return path_starts_with(path, state_dir);
}

bool on_watched_filesystem(int fd, const std::vector<std::string>& watched) {
    struct stat file {};
    if (::fstat(fd, &file) != 0) return true;
    for (const auto& w : watched) {
        // A watched folder not made yet lies on the filesystem of its
        // nearest existing ancestor.
        std::string at = w;
        struct stat st {};
        while (::stat(at.c_str(), &st) != 0) {
            const std::size_t slash = at.find_last_of('/');
            if (slash == std::string::npos || at == "/") break;
            at = slash == 0 ? "/" : at.substr(0, slash);
        }
        if (st.st_ino != 0 && st.st_dev == file.st_dev) return true;
    }
    return false;
}

void handle_event(Reader& r, const RawEvent& raw, const config::Config& cfg, pid_t own_pid,
                  ReaderCounters& counters) {
    const uint64_t mask = raw.metadata.mask;
    const bool permission = is_permission_mask(mask);
    if (raw.metadata.vers != kMetadataVersion) {
        log::event_key(log::Level::Error, log_target::kRealtime, "svc.rt.bad_metadata");
        allow_and_close(r, raw);
        return;
    }
    if (raw.fd == -1) {
        log::event_key(log::Level::Warn, log_target::kRealtime, "svc.rt.queue_overflow");
        return;
    }
    if (raw.pid == own_pid) {
        allow_and_close(r, raw);
        return;
    }
    auto path = read_link("/proc/self/fd/" + std::to_string(raw.fd));
    if (!path) {
        allow_and_close(r, raw);
        return;
    }
    RealtimeEventKind kind;
    if (mask & kFanOpenExecPerm)
        kind = RealtimeEventKind::Exec;
    else if (mask & kFanOpenPerm)
        kind = RealtimeEventKind::Open;
    else if (mask & kFanCloseWrite)
        kind = RealtimeEventKind::Write;
    else {
        close_fd(raw.fd);
        return;
    }
    // A key is recognised by its path and, once seen, by its file: a hard
    // link or a rename elsewhere is the same key under another name. A key
    // written while the service runs is one from its first close.
    KeyKind key_kind = procesos::key_kind_of_path(*path);
    struct stat file {};
    const bool have_file = ::fstat(raw.fd, &file) == 0;
    if (have_file) {
        if (key_kind != KeyKind::None)
            r.tables->keys.remember(file, key_kind);
        else
            key_kind = r.tables->keys.kind_of(file);
    }
    if (kind != RealtimeEventKind::Open) key_kind = KeyKind::None;
    if (key_kind == KeyKind::None) {
        const bool at_once = exempt_path(*path, cfg, r.state_dir) ||
                             (kind != RealtimeEventKind::Exec && !under_any(*path, cfg.realtime.watched_paths));
        if (at_once) {
            if (permission) write_fanotify_response(*r.group, raw.fd, true);
            // No scan stands behind this answer. On a filesystem that holds a
            // watched path a mark would follow the file there through a
            // rename or a link (the kernel keeps an inode's marks), and its
            // next open would go unscanned.
            if (kind == RealtimeEventKind::Open && !on_watched_filesystem(raw.fd, cfg.realtime.watched_paths))
                place_ignore_mark(*r.group, raw.fd, kFanOpenPerm, *r.evictable_marks);
            close_fd(raw.fd);
            return;
        }
    }
    // What the service itself starts (nft, package managers, helpers) must
    // never wait on the service's own queue.
    if (kind != RealtimeEventKind::Write && read_parent_pid(r.proc_root, static_cast<uint32_t>(raw.pid)) ==
                                                std::optional<uint32_t>(static_cast<uint32_t>(own_pid))) {
        allow_and_close(r, raw);
        return;
    }

    RealtimeEvent::Fields f;
    f.path = std::move(*path);
    f.exe = read_link_lossy(r.proc_root + "/" + std::to_string(raw.pid) + "/exe");
    f.deadline = deadline_after(r.timing.now(), cfg.realtime.scan_timeout_secs);
    f.received_at = r.timing.now();
    f.metadata = raw.metadata;
    f.fd = raw.fd;
    f.pid = raw.pid;
    f.kind = kind;
    f.key_kind = key_kind;
    auto event = std::make_shared<RealtimeEvent>(r.group, std::move(f));

    if (kind == RealtimeEventKind::Write) {
        if (r.writes.try_send(std::move(event))) {
            if (std::has_single_bit(++counters.descartados))
                log::event_key(log::Level::Warn, log_target::kRealtime, "svc.rt.write_queue_full",
                               {{"descartados", std::to_string(counters.descartados)}});
        }
        return;
    }
    // The deadline keeper walks its list every cycle anyway, and no deadline
    // is due within one cycle of the event's reception (the shortest scan
    // time-out is a second), so it is not woken for each event: that would
    // put a wake-up of a second thread in front of every hand-off to a worker.
    (void)r.deadlines.try_send_without_wake(WeakEventRef(event));
    const bool allow_on_saturation = cfg.realtime.timeout_action != config::LimitAction::Deny;
    const auto refused = r.permission.try_send(event);
    if (!refused) return;
    if (*refused == SendError::Closed) {
        answer_once(*event, true);
        return;
    }
    answer_once(*event, allow_on_saturation);
    if (std::has_single_bit(++counters.sin_analizar))
        log::event_key(log::Level::Warn, log_target::kRealtime, "svc.rt.saturated",
                       {{"sin_analizar", std::to_string(counters.sin_analizar)},
                        {"permitido", allow_on_saturation ? "true" : "false"}});
}

void realtime_reader(Reader r) {
    const pid_t own_pid = r.own_pid != 0 ? r.own_pid : ::getpid();
    ReaderCounters counters;
    const int fd = r.group->fd.get();
    for (;;) {
        beat(r);
        if (stopping(r)) {
            drain(r);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 500);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::event_key(log::Level::Error, log_target::kRealtime, "svc.rt.poll_failed", {{"error", i18n::os_error_text(errno)}});
            r.timing.pause(100ms);
            continue;
        }
        auto events = read_events(fd);
        if (!events) {
            if (errno == EINTR || errno == EAGAIN) continue;
            log::event_key(log::Level::Error, log_target::kRealtime, "svc.rt.read_failed", {{"error", i18n::os_error_text(errno)}});
            continue;
        }
        const auto cfg = r.state->current_config();
        for (const auto& raw : *events) {
            beat(r);
            if (r.before_event) r.before_event();
            handle_event(r, raw, *cfg, own_pid, counters);
        }
    }
}

}  // namespace vorlandmere::realtime
