#include "vorlandmere/realtime/worker.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/respond.hpp"
#include "vorlandmere/realtime/log_targets.hpp"

namespace vorlandmere::realtime {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;

int64_t millis_between(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(saturating_between(from, to)).count();
}

bool allow_unless_deny(config::LimitAction action) { return action != config::LimitAction::Deny; }

// Empties the worker's busy slot however the event ends.
class SlotGuard {
public:
    SlotGuard(BusySlots* busy, std::optional<std::size_t> index) : busy_(busy), index_(index) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() {
        if (index_) busy_->clear(*index_);
    }

private:
    BusySlots* busy_;
    std::optional<std::size_t> index_;
};

void key_rule(const Worker& w, RealtimeEvent& event, const config::Config& cfg, KeyKind kind) {
    procesos::KeyRead read{event.path, event.exe, event.pid, kind};
    auto verdict = procesos::key_verdict(read, cfg, w.key_setup);
    answer_once(event, verdict.allow);
    // The denial is reported even when the deadline keeper answered first,
    // every one of them: only the same program reading the same key again
    // within a minute is the same event.
    if (verdict.denial) {
        procesos::log_key_denial(*verdict.denial);
        w.state->events.record_event(verdict.denial->event, std::nullopt,
                                     quarantine::RepeatRule{verdict.denial->repeat_key, procesos::kKeyDenialRepeatWindow});
    }
}

// The exemption of the suite's own settings files holds only for a read by
// their owner or by root, through a program that runs no file's code: what
// a shell, an interpreter or the dynamic loader reads there is scanned, and
// so is a second name of some other file (a hard link put there).
bool settings_read_exempt(const Worker& w, const RealtimeEvent& event, const struct stat& st) {
    if (st.st_nlink != 1 || !event.exe || procesos::runs_code_of_files(*event.exe)) return false;
    if (!is_user_settings_file(event.path, st, w.home_of)) return false;
    const auto uid = event.pid > 0 ? read_fs_uid(w.proc_root, static_cast<uint32_t>(event.pid)) : std::nullopt;
    return uid && (*uid == 0 || *uid == st.st_uid);
}

// Whether a written file was closed by a program that may read keys; a
// writer already gone (its link unreadable) counts as one.
bool written_by_key_reader(const RealtimeEvent& event) {
    if (!event.exe) return true;
    const std::string_view exe = *event.exe;
    const std::size_t slash = exe.rfind('/');
    return procesos::is_key_reader(strip_deleted_suffix(slash == std::string_view::npos ? exe : exe.substr(slash + 1)));
}

bool runs_file(const Worker& w, const RealtimeEvent& event) {
    switch (event.kind) {
        case RealtimeEventKind::Exec: return true;
        case RealtimeEventKind::Write: return false;
        case RealtimeEventKind::Open:
            return event.exe && procesos::runs_as_script(event.pid, *event.exe, event.path, w.proc_root);
    }
    return false;
}

// A retryable incomplete scan is not a verdict to remember.
bool final_report(const records::ScanReport& r) { return r.incomplete.empty() || !r.reintentable; }

// After a scan found the file clean (or only alerted on it, for opening and
// running alike), the kernel stops reporting the unchanged file: it drops
// the mark at the next modification. Writes through a shared mapping raise
// no modification, so a file that anyone holds open for writing, or mapped
// writable, is not marked: its opens keep coming and are scanned again. (The
// kernel refuses such a mark itself; asking first keeps the rule here.) A
// written file is marked too, so that its first reopen costs nothing.
//
// The answer goes out before the mark, so the opener may have written the
// file in between (an open for writing raises an open event too, and its
// writes may be done by the time the mark is placed). The kernel clears the
// mark at a modification only after it is placed: a version that is no
// longer the scanned one loses the mark again.
void mark_clean(const Worker& w, const RealtimeEvent& event, const std::optional<FileKey>& scanned) {
    if (!event.group || open_for_writing(event.fd)) return;
    add_ignore_mark(*event.group, event.fd, *w.evictable_marks);
    struct stat now {};
    if (!scanned || ::fstat(event.fd, &now) != 0 || file_key_of(now) != *scanned)
        remove_ignore_mark(*event.group, event.fd);
}

// The cached verdict of this version, if it still holds. A file someone may
// be rewriting through a mapping changes without a new version (once a page
// is writable its writes touch no time stamp), so a clean verdict is only
// trusted while nobody holds the file open for writing; a deny always is.
std::optional<Verdict> trusted_verdict(const Worker& w, const RealtimeEvent& event, const FileKey& key) {
    const auto cached = w.tables->verdicts.get(key);
    if (cached == Verdict::Allow && open_for_writing(event.fd)) return std::nullopt;
    return cached;
}

// A key (or a file that was one) is judged afresh at every open: no mark and
// no remembered allow may stand for it.
void process_scanned(const Worker& w, RealtimeEvent& event, const config::Config& cfg, int wfd,
                     const std::optional<FileKey>& key, bool key_file, const Instant limit, records::ScanReport report) {
    const std::string text_path = utf8::decode_lossy(event.path);
    auto remember_allow = [&] {
        if (key_file) return;
        mark_clean(w, event, key);
        if (key) w.tables->verdicts.put(*key, Verdict::Allow);
    };
    if (!report.detections.empty() && config::is_excepted_sha256(cfg, report.sha256)) {
        answer_once(event, true);
        if (final_report(report) && !key_file) mark_clean(w, event, key);
        return;
    }

    const bool executed = runs_file(w, event);
    const bool had_reserved = !report.reservadas.empty();
    if (executed && had_reserved)
        report.detections.insert(report.detections.end(), report.reservadas.begin(), report.reservadas.end());

    if (report.detections.empty()) {
        if (report.timed_out) {
            const bool allow = allow_unless_deny(cfg.realtime.timeout_action);
            if (answer_once(event, allow))
                log_limit_event(event, allow, i18n::t("svc.rt.timed_out"), w.tables->busy, w.timing.now());
            return;
        }
        answer_once(event, true);
        if (!had_reserved && final_report(report)) remember_allow();
        return;
    }

    std::optional<FileClaim> claim;
    if (key) {
        auto got = w.tables->claims.claim(*key, limit);
        if (!got) {
            answer_once(event, allow_unless_deny(cfg.realtime.timeout_action));
            return;
        }
        claim.emplace(std::move(*got));
        // Another worker may have decided this version while we scanned.
        if (auto cached = trusted_verdict(w, event, *key)) {
            answer_once(event, *cached == Verdict::Allow);
            return;
        }
    }

    const config::ResponseMode mode = quarantine::decide_response_mode(cfg, text_path, report.detections, wfd, executed);
    const bool alert = mode == config::ResponseMode::Alert;
    answer_once(event, alert);
    if (!alert) {
        if (key) w.tables->verdicts.put(*key, Verdict::Deny);
    } else if (executed ||
               quarantine::decide_response_mode(cfg, text_path, report.detections, wfd, true) == config::ResponseMode::Alert) {
        // The verdict holds for opening and for running alike.
        remember_allow();
    } else if (key) {
        // Alerted on open only: remembered apart, so that running the file
        // is still judged, and the alert is not repeated within the hour.
        if (w.tables->alerted.get(*key)) return;
        w.tables->alerted.put(*key, Verdict::Allow);
    }

    quarantine::ResponseContext context;
    context.exe = event.exe;
    context.pid = event.pid;
    context.executing = executed;
    (void)quarantine::apply_response(&w.state->quarantine, w.state->events, cfg, mode, wfd, text_path, report,
                                     records::Source::Realtime, context, event.kind != RealtimeEventKind::Write);
    if (w.state->block_c2_from_file) w.state->block_c2_from_file(*w.state, cfg.firewall, mode, wfd, report);
}

}  // namespace

core::ScanLimits realtime_limits(const core::ScanLimits& engine_limits) {
    core::ScanLimits l = engine_limits;
    l.max_depth = std::min(l.max_depth, kRealtimeMaxDepth);
    l.max_files = std::min(l.max_files, kRealtimeMaxFiles);
    l.max_extracted = std::min(l.max_extracted, kRealtimeMaxExtracted);
    l.stream_cap = std::min(l.stream_cap, kRealtimeEntryCap);
    return l;
}

Instant cut_off(Instant deadline) {
    // Within the margin of the clock's lowest instant there is nothing to
    // take off: the deadline itself is the cut-off.
    if (deadline < saturating_add(Instant::min(), kAnswerMargin)) return deadline;
    return deadline - kAnswerMargin;
}

std::chrono::nanoseconds scan_budget(Instant deadline, Instant now) {
    if (deadline <= now) return kMinScanBudget;
    const auto left = saturating_between(now, deadline);
    if (left < kAnswerMargin + kMinScanBudget) return kMinScanBudget;
    return left - kAnswerMargin;
}

std::optional<std::string> passwd_home(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (int attempt = 0; attempt < 4; ++attempt) {
        passwd pw{};
        passwd* found = nullptr;
        const int e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (e == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (e != 0 || !found || !pw.pw_dir) return std::nullopt;
        return std::string(pw.pw_dir);
    }
    return std::nullopt;
}

bool is_user_settings_file(std::string_view path, const struct stat& st, const HomeLookup& home_of) {
    using K = PathComponent::Kind;
    if (!S_ISREG(st.st_mode)) return false;
    const auto parts = path_components(path);
    // <home>, ".config", "vorlandmere", <program>, <file>
    if (parts.size() < 5) return false;
    for (const auto& p : parts)
        if (p.kind == K::ParentDir) return false;
    const std::size_t n = parts.size();
    if (parts[n - 1].kind != K::Normal || parts[n - 4].text != ".config" || parts[n - 3].text != "vorlandmere" ||
        std::find(kSettingsPrograms.begin(), kSettingsPrograms.end(), parts[n - 2].text) == kSettingsPrograms.end())
        return false;
    const auto home = home_of(st.st_uid);
    // A home of "/" would make every folder one.
    if (!home || !home->starts_with('/') || path_components(*home).size() <= 1) return false;
    const std::vector<PathComponent> owner_home(parts.begin(), parts.end() - 4);
    return same_path(join_components(owner_home), *home);
}

bool open_for_writing(int fd) {
    // A read lease is refused while the file is open for writing anywhere
    // (a writable mapping holds its file open). The lease is let go at once.
    // While it is held, a writer's open would signal this process; the signal
    // is one whose default is to do nothing, instead of the one that ends it.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return true;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

bool needs_extraction_memory(std::string_view head) {
    if (core::container_format_of(head)) return true;
    return head.starts_with("\x7f" "ELF") && head.find("UPX!") != std::string_view::npos;
}

void process_event(const Worker& w, RealtimeEvent& event) {
    const Instant started = w.timing.now();
    event.set_scan_started(started);
    std::optional<std::size_t> slot;
    if (w.busy_slot) {
        w.tables->busy.set(*w.busy_slot, event.path, started);
        slot = w.busy_slot;
    }
    SlotGuard guard(&w.tables->busy, slot);

    const auto cfg = w.state->current_config();
    if (!cfg) {
        answer_once(event, true);
        return;
    }
    // A file that is or was a key under another name is one as well.
    KeyKind key_kind = event.key_kind;
    struct stat opened {};
    const bool have_stat = ::fstat(event.fd, &opened) == 0;
    if (key_kind == KeyKind::None && event.kind == RealtimeEventKind::Open && have_stat)
        key_kind = w.tables->keys.kind_of(opened);
    if (key_kind != KeyKind::None) {
        key_rule(w, event, *cfg, key_kind);
        return;
    }

    const auto engine = w.state->current_engine();
    UniqueFd wfd(::fcntl(event.fd, F_DUPFD_CLOEXEC, 3));
    if (!engine || !wfd) {
        if (!wfd)
            log::event_key(log::Level::Error, log_target::kRealtime, "svc.rt.dup_failed", {{"error", i18n::os_error_text(errno)}});
        answer_once(event, true);
        return;
    }
    const std::string text_path = utf8::decode_lossy(event.path);

    struct stat st {};
    std::optional<FileKey> key;
    uint64_t size = 0;
    bool key_file = false;
    if (::fstat(wfd.get(), &st) == 0) {
        key = file_key_of(st);
        size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        key_file = w.tables->keys.kind_of(st) != KeyKind::None;
        if (event.kind == RealtimeEventKind::Open && settings_read_exempt(w, event, st)) {
            // The suite's own settings, read by their owner: read often,
            // never run, nothing to remember for them.
            answer_once(event, true);
            return;
        }
        if (auto cached = key_file ? std::nullopt : trusted_verdict(w, event, *key)) {
            answer_once(event, *cached == Verdict::Allow);
            if (*cached == Verdict::Allow) mark_clean(w, event, key);
            return;
        }
        if (size > config::mb_to_bytes(cfg->realtime.max_file_size_mb)) {
            const bool allow = allow_unless_deny(cfg->realtime.oversize_action);
            answer_once(event, allow);
            log::event_key(log::Level::Debug, log_target::kRealtime, "svc.rt.too_large",
                           {{"ruta", text_path}, {"tam_mb", std::to_string(size / kMiB)}, {"permitido", allow ? "true" : "false"}});
            return;
        }
    }

    const core::ScanLimits limits = realtime_limits(engine->limits);
    char head[512];
    const ssize_t got = ::pread(wfd.get(), head, sizeof head, 0);
    const std::string_view head_bytes(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    const bool extracts = needs_extraction_memory(head_bytes);
    if (const KeyKind content = procesos::key_kind_of_content(head_bytes); content != KeyKind::None) {
        // Key text under a name that is no key's: never remembered as
        // harmless, since a rename into a key folder keeps the inode's marks.
        // A copy written by a program that may read keys (an agent's rsync
        // or scp of a key it could not read itself) is protected as a key.
        key_file = true;
        if (event.kind == RealtimeEventKind::Write && written_by_key_reader(event) && key) w.tables->keys.remember(st, content);
    }
    uint64_t need = size > UINT64_MAX / 2 ? UINT64_MAX : size * 2;
    if (extracts) need = need > UINT64_MAX - limits.max_extracted ? UINT64_MAX : need + limits.max_extracted;

    const Instant limit = cut_off(event.deadline);
    if (!w.tables->memory.reserve(need, limit)) {
        const bool allow = allow_unless_deny(cfg->realtime.timeout_action);
        answer_once(event, allow);
        log::event_key(log::Level::Warn, log_target::kRealtime, "svc.rt.out_of_memory",
                       {{"ruta", text_path}, {"permitido", allow ? "true" : "false"}});
        return;
    }
    MemoryReservation reservation(w.tables->memory, need);

    if (w.before_scan) w.before_scan(event);
    const auto budget = scan_budget(event.deadline, w.timing.now());
    auto scanned = w.scan ? w.scan(*engine, wfd.get(), text_path, budget, limits)
                          : core::scan_file(*engine, wfd.get(), text_path, budget, limits);
    if (scanned.is_err()) {
        log::event_key(log::Level::Debug, log_target::kRealtime, "svc.rt.scan_failed",
                       {{"ruta", text_path}, {"error", core::engine_error_text(scanned.error())}});
        answer_once(event, true);
        return;
    }
    process_scanned(w, event, *cfg, wfd.get(), key, key_file, limit, std::move(scanned).value());
}

void scan_realtime_event(const Worker& w, EventQueue& queue) {
    for (;;) {
        auto got = queue.recv_timeout(500ms);
        if (!got.value) {
            if (got.error == RecvError::Closed) return;
            if (w.stop && w.stop->load()) return;
            continue;
        }
        EventRef event = std::move(*got.value);
        if (w.stop && w.stop->load()) {
            answer_once(*event, true);
            continue;
        }
        if (event->answered.load()) continue;
        process_event(w, *event);
        if (w.after_event) w.after_event(*event);
    }
}

void log_limit_event(const RealtimeEvent& event, bool allow, std::string_view message, const BusySlots& busy,
                     Instant now) {
    const auto slots = busy.snapshot();
    std::vector<std::string> entries;
    for (const auto& s : slots)
        if (s) entries.push_back(utf8::decode_lossy(s->path) + " (" + std::to_string(millis_between(s->since, now)) + " ms)");
    std::string analysing;
    for (const auto& e : entries) analysing += (analysing.empty() ? "" : "; ") + e;
    if (entries.empty()) analysing = i18n::t("svc.rt.none");

    const auto started = event.scan_started_at();
    const int64_t waited = millis_between(event.received_at, started.value_or(now));
    const std::string running = started ? std::to_string(millis_between(*started, now)) : i18n::t("svc.rt.not_started");
    log::warn(log_target::kRealtime, message,
              {{"ruta", utf8::decode_lossy(event.path)},
               {"tipo", kind_name(event.kind)},
               {"permitido", allow ? "true" : "false"},
               {"espera_cola_ms", std::to_string(waited)},
               {"analisis_ms", running},
               {"ocupados", std::to_string(entries.size()) + "/" + std::to_string(slots.size())},
               {"analizando", analysing}});
}

}  // namespace vorlandmere::realtime
