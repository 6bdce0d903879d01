/*
 * Security events pass from `record_event` through an optional repeat check into the ring, then
 * the program log, then the events file, so a file that cannot be written costs neither of the
 * first two. The caller learns of a failed write from the returned text. The file descriptor is
 * kept between events, checked against the path before each write and opened afresh when it no
 * longer matches. Readers of recent events use the ring alone, while `events_file_read` parses the
 * file's text without any `EventLog`.
 */
#include "vorlandmere/quarantine/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/log_targets.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::quarantine {

namespace {

// Text before the last slash: "/a/b" gives "/a". Both "b" and "/b" give an empty string, which
// `open_event_log` takes as no folder to create.
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

// The action with its payload, for the program log.
std::string action_text(const records::Action& a) {
    std::string out(action_word(a.kind));
    switch (a.kind) {
        case records::ActionKind::Quarantined: out += " " + a.id; break;
        case records::ActionKind::QuarantineFailed: out += " " + a.reason; break;
        case records::ActionKind::KilledProcess: out += " " + std::to_string(a.pid); break;
        default: break;
    }
    return out;
}

std::string detection_names(const records::SecurityEvent& e, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < e.detections.size(); ++i) {
        if (i) out += sep;
        out += e.detections[i].name;
    }
    return out;
}

}  // namespace

std::string_view action_word(records::ActionKind kind) {
    switch (kind) {
        case records::ActionKind::Blocked: return "bloqueado";
        case records::ActionKind::Quarantined: return "cuarentena";
        case records::ActionKind::Alerted: return "alerta";
        case records::ActionKind::QuarantineFailed: return "cuarentena-fallida";
        case records::ActionKind::ProtectedBlocked: return "protegido";
        case records::ActionKind::KilledProcess: return "terminado";
    }
    return {};
}

// An alert is keyed by its detection names, so a file whose content changes but which still raises
// the same names stays a repeat. For the other actions a new SHA-256 makes a new key. The NUL
// between the fields keeps them from running together, since no Linux path holds one.
std::string repeat_key(const records::SecurityEvent& e) {
    std::string key = e.path;
    key += '\0';
    key += e.action.kind == records::ActionKind::Alerted ? detection_names(e, ",") : e.sha256.value_or("");
    key += '\0';
    key += action_word(e.action.kind);
    return key;
}

Result<UniqueFd, OsError> open_event_log(const std::string& path) {
    const std::string parent = parent_of(path);
    if (!parent.empty()) VL_TRY_VOID(create_directories(parent, 0750));
    // `c_str()` would end at an inner NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) return err(OsError{EINVAL, path});
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    // A file we may write but not read is still usable: the look at its last byte in `append_line`
    // then fails and the line is written as it is.
    if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd) return err(OsError{errno, path});
    return fd;
}

EventLog::EventLog(std::string events_path, Clock clock) : events_path_(std::move(events_path)), clock_(std::move(clock)) {
    if (events_path_.empty()) return;
    auto fd = open_event_log(events_path_);
    if (fd.is_ok()) {
        file_ = std::move(fd).value();
    } else {
        log::event_key(log::Level::Error, log_target::kRespond, "quar.log.event_log_open_failed",
                   {{"archivo", utf8::decode_lossy(events_path_)}, {"error", to_string(fd.error())}});
    }
}

// Looks up and stores the key under one lock, so two threads with the same key cannot both pass. A
// repeat does not renew the stored time: with a window of a day and the same event every hour, the
// one at hour 0 is recorded, hours 1 to 23 are dropped, and hour 24 is recorded again.
bool EventLog::is_repeat(const RepeatRule& rule) {
    // Read before the lock is taken, so another thread can store a slightly later time while this
    // one waits.
    const auto now = clock_.monotonic();
    std::lock_guard lock(keys_mu_);
    if (auto it = recent_keys_.find(rule.key); it != recent_keys_.end()) {
        // A stored time in the future counts as recent too.
        if (it->second > now || now - it->second < rule.window) return true;
    }
    // Bounds the memory: at 10000 keys those a day old or more are dropped, and if that frees
    // nothing the whole map goes. The price is that some repeats are recorded once more.
    if (recent_keys_.size() >= kRepeatKeysMax) {
        std::erase_if(recent_keys_, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kRepeatWindow; });
        if (recent_keys_.size() >= kRepeatKeysMax) recent_keys_.clear();
    }
    recent_keys_.insert_or_assign(rule.key, now);
    return false;
}

EventLog::Unrecorded EventLog::record_event(const records::SecurityEvent& event, std::optional<uint32_t> owner) {
    // Events from other sources skip the built-in rule and are recorded each time.
    const bool filtered = event.source == records::Source::Realtime || event.source == records::Source::Rootkit;
    if (filtered && is_repeat(RepeatRule{repeat_key(event), kRepeatWindow})) return std::nullopt;
    return record_unfiltered(event, owner);
}

EventLog::Unrecorded EventLog::record_event(const records::SecurityEvent& event, std::optional<uint32_t> owner,
                                            const RepeatRule& repeat) {
    if (is_repeat(repeat)) return std::nullopt;
    return record_unfiltered(event, owner);
}

EventLog::Unrecorded EventLog::record_unfiltered(const records::SecurityEvent& event, std::optional<uint32_t> owner) {
    {
        std::lock_guard lock(ring_mu_);
        // Numbered under the ring lock, so ring order is sequence order. The first number is 1,
        // which lets a reader pass 0 to ask for everything still held.
        const uint64_t seq = last_seq_.fetch_add(1) + 1;
        ring_.push_back(RingEntry{event, owner, seq});
        while (ring_.size() > kEventRingSize) ring_.pop_front();
    }

    log::Fields fields{{"ruta", event.path},
                        {"amenazas", detection_names(event, ", ")},
                        {"accion", action_text(event.action)},
                        {"origen", std::string(source_name(event.source))}};
    if (event.pid) fields.emplace_back("pid", std::to_string(*event.pid));
    log::event_key(log::Level::Warn, log_target::kRespond, "quar.log.threat_detected", std::move(fields));

    if (events_path_.empty()) return std::nullopt;
    return append_line(event);
}

EventLog::Unrecorded EventLog::append_line(const records::SecurityEvent& event) {
    const std::string archivo = utf8::decode_lossy(events_path_);
    std::lock_guard lock(file_mu_);

    // Reuse the descriptor only while the path still names its file: after
    // an outside rotation, move or removal, open the path afresh.
    bool current = false;
    // Both the device and the inode must match, because inode numbers repeat across file systems.
    if (file_) {
        struct stat held {}, named {};
        current = ::fstat(file_.get(), &held) == 0 && ::stat(events_path_.c_str(), &named) == 0 &&
                  held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
    if (!current) {
        auto fd = open_event_log(events_path_);
        if (fd.is_err()) {
            log::event_key(log::Level::Error, log_target::kRespond, "quar.log.event_log_reopen_failed",
                       {{"archivo", archivo}, {"error", to_string(fd.error())}});
            // An empty descriptor makes the next event try the path again.
            file_.reset();
            return i18n::t("quar.log.event_log_reopen_failed") + ": " + i18n::localize_os_errors(to_string(fd.error()));
        }
        file_ = std::move(fd).value();
    }

    std::string line = security_event_to_json(event);
    bool written;
    int code = 0;
    {
        // Other processes may append to the same file (clients in local
        // mode): the look at the last byte and the write go together.
        const bool locked = ::flock(file_.get(), LOCK_EX) == 0;
        // A line torn by an earlier failure (a full disk, a killed writer)
        // has no line feed: this line starts on a line of its own instead
        // of being glued to it, so only the torn one is lost.
        struct stat st {};
        // Starts as a line feed, so an empty file or a failed read adds nothing. In a file of 120
        // bytes the byte read is at offset 119.
        char last = '\n';
        if (::fstat(file_.get(), &st) == 0 && st.st_size > 0 && ::pread(file_.get(), &last, 1, st.st_size - 1) == 1 &&
            last != '\n')
            line.insert(line.begin(), '\n');
        written = write_all(file_.get(), line);
        // Saved at once, because the unlock below may overwrite `errno`.
        code = errno;
        if (locked) ::flock(file_.get(), LOCK_UN);
    }
    if (!written) {
        log::event_key(log::Level::Error, log_target::kRespond, "quar.log.event_log_write_failed",
                   {{"archivo", archivo}, {"error", os_error_text(code)}});
        return i18n::t("quar.log.event_log_write_failed") + ": " + archivo + ": " + i18n::os_error_text(code);
    }

    struct stat st {};
    // Checked after the append, so the line that reaches 50 MiB stays in the file that becomes
    // `.1`. If the renaming fails, the same file is opened again and the next event retries.
    if (::fstat(file_.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kEventsFileRotateBytes) {
        rotate();
        auto fd = open_event_log(events_path_);
        // A failed open is not reported here, as this event is already written; the empty
        // descriptor makes the next event open the path.
        file_ = fd.is_ok() ? std::move(fd).value() : UniqueFd();
    }
    return std::nullopt;
}

// Runs with `file_mu_` held by `append_line`. The oldest copy moves first: `.4` replaces `.5`,
// then `.3` becomes `.4`, down to `.1` becoming `.2`; the other direction would overwrite each
// copy before it had moved. Copies that do not exist yet make their rename fail, which is ignored.
void EventLog::rotate() {
    auto copy = [&](int n) { return events_path_ + "." + std::to_string(n); };
    for (int n = kEventsFileCopies - 1; n >= 1; --n) ::rename(copy(n).c_str(), copy(n + 1).c_str());
    if (::rename(events_path_.c_str(), copy(1).c_str()) != 0) {
        log::event_key(log::Level::Error, log_target::kRespond, "quar.log.event_log_rotate_failed",
                   {{"archivo", utf8::decode_lossy(events_path_)}, {"error", os_error_text(errno)}});
    }
}

RecentEvents EventLog::events_after(uint64_t after, uint32_t filter_uid) const {
    RecentEvents out;
    // Read before the ring is locked, so an event recorded in between may be returned with a
    // number above `last`. A reader that continues from `last` can then see it twice, but does not
    // miss it.
    out.last = last_seq_.load();
    std::lock_guard lock(ring_mu_);
    for (const auto& e : ring_) {
        if (e.seq <= after) continue;
        // An entry without an owner equals no uid, so a filtered reader does not get rootkit and
        // sensor events.
        if (filter_uid != 0 && e.owner != filter_uid) continue;
        out.events.emplace_back(e.seq, e.event);
    }
    return out;
}

// Walks from the newest entry so that it can stop at n matches, then reverses them. Unlike in
// `events_after`, uid 0 is no wildcard here: it matches only entries owned by root.
std::vector<records::SecurityEvent> EventLog::last_events(uint32_t uid, std::size_t n) const {
    std::vector<records::SecurityEvent> out;
    if (n == 0) return out;
    std::lock_guard lock(ring_mu_);
    for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < n; ++it)
        if (it->owner == uid) out.push_back(it->event);
    std::reverse(out.begin(), out.end());
    return out;
}

EventsFile events_file_read(std::string_view text) {
    EventsFile out;
    for (std::string_view line : Lines(text)) {
        line = utf8::trim(line);
        if (line.empty()) continue;
        auto e = records::security_event_from_json(line);
        if (e.is_ok())
            out.events.push_back(std::move(e).value());
        else
            ++out.bad_lines;
    }
    return out;
}

void log_unreadable_events(uint64_t count, std::string_view path) {
    if (count == 0 || !log::enabled(log::Level::Warn, log_target::kUnreadableEvents)) return;
    // The plural form is chosen from a signed number, so a huge count is clamped for that; the
    // text shows the count unclamped.
    const auto n = static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
    log::event(log::Level::Warn, log_target::kUnreadableEvents,
               i18n::t_plural("svc.events.unreadable", n, {{"n", std::to_string(count)}}),
               {{"archivo", std::string(path)}});
}

}  // namespace vorlandmere::quarantine
