/*
 * Keeps the scan engine and mail settings that connections use, and replaces them while the filter
 * runs. Two endless loops ask for a replacement: one waits for SIGHUP and reads the configuration
 * again, the other compares the signature folders with the last stored snapshot after each period.
 * Both load a complete new engine first, check it against the one in use and swap the pointer only
 * if it passes, so a failed reload leaves the old engine working. Locks are taken in the order
 * report_mu, reload_mu, current_mu; the last is held just long enough to copy or swap pointers, so
 * loading does not hold up readers.
 */
#include "vorlandmere/base/words.hpp"
#include "vorlandmere/mail/engine_holder.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"

namespace vorlandmere::mail {

namespace {

// Component by component, so a folder's own files stay together ("a/b"
// before "a-b/c").
bool path_less(std::string_view a, std::string_view b) {
    // A plain byte comparison would put "a-b/c" first, since '-' (0x2D) sorts before '/' (0x2F).
    auto x = path_components(a);
    auto y = path_components(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](const PathComponent& l, const PathComponent& r) {
                                            return l.kind != r.kind ? l.kind < r.kind : l.text < r.text;
                                        });
}

// Compares position by position, so both snapshots must be in the same sorted order. The
// four-iterator form also reports different lengths as unequal, which catches an added or removed
// file. The inode reveals a file replaced by another with the same size and modification time.
bool same_snapshot(const SignatureSnapshot& a, const SignatureSnapshot& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SignatureStamp& x, const SignatureStamp& y) {
        return same_path(x.path, y.path) && x.size == y.size && x.mtime_sec == y.mtime_sec &&
               x.mtime_nsec == y.mtime_nsec && x.inode == y.inode;
    });
}

void add_folder(const std::string& dir, SignatureSnapshot& out) {
    // An unset or unopenable folder adds no stamps and is no error here; if it could be read
    // before, its files vanish from the snapshot and that counts as a change.
    if (dir.empty()) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join_path(dir, name);
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is stamped with its target's
        // data. Subfolders are not entered, and a file deleted since readdir is skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(SignatureStamp{std::move(path), static_cast<uint64_t>(st.st_size),
                                     static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                                     static_cast<uint64_t>(st.st_ino)});
    }
    ::closedir(d);
}

Result<core::ScanEngine, records::EngineError> load_with(const milter_engine_holder& holder,
                                                         const config::Engine& settings) {
    // An empty loader function means the real engine loader; a supplied one takes its place at
    // start and at every reload.
    return holder.load ? holder.load(settings) : core::load_engine(settings);
}

// Returns its own shared reference, so the engine stays alive after the lock is released even if a
// reload swaps it out.
std::shared_ptr<const core::ScanEngine> current_engine(const milter_engine_holder& holder) {
    std::shared_lock lock(holder.current_mu);
    return holder.engine;
}

MilterReloadError of_kind(MilterReloadError::Kind kind) {
    MilterReloadError e;
    e.kind = kind;
    return e;
}

}  // namespace

MailRuntime mail_runtime(const config::Mail& mail) {
    MailRuntime r;
    r.scan_timeout = std::chrono::seconds(mail.scan_timeout_secs);
    r.max_message_bytes = config::mb_to_bytes(mail.max_message_mb);
    r.add_status_header = mail.add_status_header;
    r.action = mail.action;
    return r;
}

SignatureSnapshot signature_folder_snapshot(const config::Engine& settings) {
    SignatureSnapshot out;
    add_folder(settings.signatures_dir, out);
    add_folder(settings.local_rules_dir, out);
    // readdir gives no fixed order, so without sorting two snapshots of an unchanged folder could
    // differ and cause a needless reload.
    std::stable_sort(out.begin(), out.end(),
                     [](const SignatureStamp& a, const SignatureStamp& b) { return path_less(a.path, b.path); });
    return out;
}

// Each kind reads just the fields its creator filled in. Paths may hold bytes that are not UTF-8,
// so they are decoded lossily before they enter a text.
std::string reload_error_text(const MilterReloadError& e) {
    using K = MilterReloadError::Kind;
    switch (e.kind) {
        case K::Config:
            return config::config_error_fmt(e.config);
        case K::ConfigMissing:
            return i18n::t("milter.reload.config_missing", {{"path", utf8::decode_lossy(e.path)}});
        case K::Engine:
            return core::engine_error_text(e.engine);
        case K::Rejected:
            return i18n::t("milter.reload.rejected", {{"files", join_texts(e.files, ", ")}});
        case K::DirUnreadable:
            return i18n::t("milter.reload.dir_unreadable", {{"dir", utf8::decode_lossy(e.dir)}, {"error", e.error}});
        case K::NoSignatures:
            return i18n::t("milter.reload.no_signatures");
    }
    // Reached only if the kind holds a value outside the enumeration.
    return {};
}

Result<EngineHolderPtr, records::EngineError> build_engine_holder(const config::Config& c, EngineLoader load) {
    auto holder = std::make_shared<milter_engine_holder>();
    holder->load = std::move(load);
    // Taken before loading: a file that changes during the load then differs from this snapshot,
    // and the watcher loads again. Taken afterwards, the change would go unnoticed.
    holder->snapshot = signature_folder_snapshot(c.engine);
    // The first engine is not put through check_reload_request, as there is none to compare it
    // with; just a loader error stops the start.
    auto engine = load_with(*holder, c.engine);
    if (engine.is_err()) return err(std::move(engine).error());
    holder->engine = std::make_shared<const core::ScanEngine>(std::move(engine).value());
    holder->settings = std::make_shared<const MailRuntime>(mail_runtime(c.mail));
    holder->engine_settings = c.engine;
    return holder;
}

// Copies both pointers under one lock, so a caller never pairs the engine of one reload with the
// settings of another.
CurrentEngine engine_holder_current(const milter_engine_holder& holder) {
    std::shared_lock lock(holder.current_mu);
    return CurrentEngine{holder.engine, holder.settings};
}

// Refuses an engine that would be a step back from the current one. Files already rejected are
// tolerated: with "a" rejected now and "a", "b" in the next, only "b" is reported; with "a" in
// both, the check goes on.
Result<void, MilterReloadError> check_reload_request(const core::ScanEngine& next, const core::ScanEngine& current,
                                                     const std::string& signatures_dir) {
    if (next.dir_error) {
        MilterReloadError e = of_kind(MilterReloadError::Kind::DirUnreadable);
        e.dir = signatures_dir;
        e.error = *next.dir_error;
        return err(std::move(e));
    }
    std::vector<std::string> newly;
    for (const std::string& file : next.rejected) {
        if (std::find(current.rejected.begin(), current.rejected.end(), file) == current.rejected.end()) {
            newly.push_back(file);
        }
    }
    if (!newly.empty()) {
        MilterReloadError e = of_kind(MilterReloadError::Kind::Rejected);
        e.files = std::move(newly);
        return err(std::move(e));
    }
    // Hashes and rules count together: going from 100 hashes and 5 rules to 0 and 5 passes, going
    // to 0 and 0 is refused, and 0 after 0 is accepted.
    const std::size_t next_total = next.hash_signatures() + next.rule_count();
    const std::size_t current_total = current.hash_signatures() + current.rule_count();
    if (next_total == 0 && current_total > 0) return err(of_kind(MilterReloadError::Kind::NoSignatures));
    return ok();
}

Result<config::Config, MilterReloadError> read_config_for_reload(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int code = errno;
        if (code == ENOENT) {
            MilterReloadError e = of_kind(MilterReloadError::Kind::ConfigMissing);
            e.path = path;
            return err(std::move(e));
        }
        MilterReloadError e = of_kind(MilterReloadError::Kind::Config);
        e.config.kind = config::ConfigError::Kind::Read;
        e.config.path = path;
        e.config.cause = os_error_text(code);
        return err(std::move(e));
    }
    auto c = config::load_config(path);
    if (c.is_err()) {
        MilterReloadError e = of_kind(MilterReloadError::Kind::Config);
        e.config = std::move(c).error();
        return err(std::move(e));
    }
    return std::move(c).value();
}

// Every early return comes before the first change to the holder, so after a failure the engine,
// settings, folders and snapshot all remain those of the last success.
ReloadOutcome reload_engine_holder(milter_engine_holder& holder, const config::Config& next) {
    std::lock_guard reload(holder.reload_mu);
    SignatureSnapshot snapshot = signature_folder_snapshot(next.engine);
    auto loaded = load_with(holder, next.engine);
    if (loaded.is_err()) {
        MilterReloadError e = of_kind(MilterReloadError::Kind::Engine);
        e.engine = std::move(loaded).error();
        return e;
    }
    auto engine = std::make_shared<const core::ScanEngine>(std::move(loaded).value());
    // Holding reload_mu keeps this the engine in use until the swap, since the watcher's reload
    // takes the same mutex.
    auto current = current_engine(holder);
    if (auto checked = check_reload_request(*engine, *current, next.engine.signatures_dir); checked.is_err()) {
        return std::move(checked).error();
    }
    auto settings = std::make_shared<const MailRuntime>(mail_runtime(next.mail));
    // Counted before the swap, after which `engine` points to the previous engine.
    Reloaded done{engine->hash_signatures(), engine->rule_count()};
    {
        std::unique_lock lock(holder.current_mu);
        holder.engine.swap(engine);
        holder.settings = std::move(settings);
    }
    // Guarded by reload_mu, not current_mu: only the reload functions use these two fields once
    // the holder is built.
    holder.engine_settings = next.engine;
    holder.snapshot = std::move(snapshot);
    // `engine` now holds the previous one: released here unless a
    // connection still has it, outside the lock.
    return done;
}

WatchOutcome reload_if_signatures_changed(milter_engine_holder& holder) {
    std::lock_guard reload(holder.reload_mu);
    SignatureSnapshot snapshot = signature_folder_snapshot(holder.engine_settings);
    if (same_snapshot(snapshot, holder.snapshot)) return Unchanged{};
    // Stored before the load, unlike in reload_engine_holder, so a faulty set of files is tried
    // and reported once, not every period. The next attempt waits for another change in the
    // folders or a SIGHUP.
    holder.snapshot = std::move(snapshot);
    auto loaded = load_with(holder, holder.engine_settings);
    if (loaded.is_err()) {
        MilterReloadError e = of_kind(MilterReloadError::Kind::Engine);
        e.engine = std::move(loaded).error();
        return e;
    }
    auto engine = std::make_shared<const core::ScanEngine>(std::move(loaded).value());
    auto current = current_engine(holder);
    if (auto checked = check_reload_request(*engine, *current, holder.engine_settings.signatures_dir);
        checked.is_err()) {
        return std::move(checked).error();
    }
    Reloaded done{engine->hash_signatures(), engine->rule_count()};
    {
        std::unique_lock lock(holder.current_mu);
        // The mail settings stay as they are, since no configuration was read.
        holder.engine.swap(engine);
    }
    return done;
}

void log_milter_reload(ReloadOutcome outcome) {
    if (const auto* r = std::get_if<Reloaded>(&outcome)) {
        log::event_key(log::Level::Info, log_target::kMilter, "milter.log.reloaded",
                       {{"hashes", std::to_string(r->hashes)}, {"reglas", std::to_string(r->rules)}});
    } else {
        log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.reload_failed",
                       {{"error", reload_error_text(std::get<MilterReloadError>(outcome))}});
    }
}

// The signals in the set must be blocked in every thread, or SIGHUP could be delivered with its
// default action, which ends the process, instead of being picked up here.
void sighup_reload_thread(std::string config_path, EngineHolderPtr holder, sigset_t signals) {
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&signals, &info);
        if (sig < 0) {
            // Another signal's handler ran meanwhile: wait again.
            if (errno == EINTR) continue;
            log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.signal_wait_failed",
                           {{"error", os_error_text(errno)}});
            // Ends this thread, so no later SIGHUP is handled by it; the watcher's loop does not
            // depend on it.
            return;
        }
        if (sig != SIGHUP) continue;
        auto next = read_config_for_reload(config_path);
        if (next.is_err()) {
            log::event_key(log::Level::Warn, log_target::kMilter, "milter.log.config_reload_failed",
                           {{"error", reload_error_text(next.error())}});
            // Nothing in the holder has been touched, so mail goes on with the previous
            // configuration.
            continue;
        }
        // Held over both the reload and its log line, so the lines of the two threads appear in
        // the order their reloads took place.
        std::lock_guard order(holder->report_mu);
        log_milter_reload(reload_engine_holder(*holder, *next));
    }
}

void signature_watcher_thread(EngineHolderPtr holder, std::chrono::nanoseconds period, Clock clock) {
    for (;;) {
        // Sleeps to an absolute instant: waking early only shortens one
        // step, never the period.
        const auto until = clock.monotonic() + period;
        for (auto now = clock.monotonic(); now < until; now = clock.monotonic()) {
            // The cap at one period bounds a single sleep even if the supplied clock steps
            // backwards.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, period));
        }
        std::lock_guard order(holder->report_mu);
        WatchOutcome outcome = reload_if_signatures_changed(*holder);
        // An unchanged folder matches neither branch and logs nothing.
        if (auto* r = std::get_if<Reloaded>(&outcome)) {
            log_milter_reload(*r);
        } else if (auto* e = std::get_if<MilterReloadError>(&outcome)) {
            log_milter_reload(std::move(*e));
        }
    }
}

}  // namespace vorlandmere::mail
