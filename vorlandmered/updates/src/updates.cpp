/*
 * Fetches a manifest from the configured server, downloads the bundle it names when its serial is
 * newer than the one in use, verifies it and puts it in the signature folder by a rename. The
 * periodic thread and the on-demand hook both end in check_updates and share one Updater, whose
 * lock covers download, verification and install. After an install the lock is released first,
 * then the engine is told to reload and the mail filter is nudged. Results travel back as
 * UpToDate, Updated or Failed, and the transient flag of Failed decides how soon the periodic
 * thread tries again.
 */
#include "vorlandmere/updates/updates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/core/update.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::updates {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::steady_clock;

// The periodic thread sleeps in pieces of this size and looks at its stop flag between them, so a
// stop during a long wait is seen after about half a second.
constexpr milliseconds kSlice{500};
constexpr milliseconds kLockSlice{250};
constexpr std::chrono::seconds kDayOfWarnings{86'400};
constexpr std::chrono::seconds kSystemctlLimit{30};
constexpr std::chrono::seconds kFirstDelayOnStart{20};
constexpr uint64_t kMinimumPeriodMinutes = 15;
// Used in order, one entry per transient failure in a row. Each is capped by the normal period:
// with a period of 15 minutes the waits are 2, 5, 15 and 15, and 15 from then on.
constexpr std::array<uint64_t, 4> kBackoffMinutes{2, 5, 15, 30};

// Asks whether the level is enabled before translating, so a suppressed message costs no catalogue
// lookup.
void log_key(log::Level level, std::string_view key, const log::Fields& fields = {}, const i18n::Args& args = {}) {
    if (!log::enabled(level, kLogTarget)) return;
    log::event(level, kLogTarget, i18n::t(key, args), fields);
}

// Failures that may pass by themselves: the network, the far end being
// busy or broken, a stopped transfer.
bool is_transient(const red::NetError& e) {
    switch (e.kind) {
        case red::ErrorKind::Io:
        case red::ErrorKind::Timeout:
        case red::ErrorKind::HostNotFound:
        case red::ErrorKind::ConnectFailed: return true;
        // 429 and the 5xx answers may clear up by themselves. Another status, such as 404, counts
        // as lasting, and the periodic thread then waits a full period instead of backing off.
        case red::ErrorKind::Status: return e.status == 429 || e.status >= 500;
        default: return false;
    }
}

// The key chooses the wording only; whether the failure is transient comes from the error itself.
// The URL goes through url_para_mostrar before it enters the text, as the other URLs shown or
// logged here do.
Failed net_failure(std::string_view key, const std::string& url, const red::NetError& e) {
    return Failed{is_transient(e), i18n::t(key, {{"url", red::url_para_mostrar(url)}, {"error", e.text}})};
}

// Paths are joined with their own slash, so a base ending in "sig//" becomes "sig" and the request
// ends in "sig/manifest.json".
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Without an engine the serial is 0, so a manifest with serial 1 or higher counts as newer and
// gets installed.
uint32_t engine_serial(const service::ServiceState& state) {
    auto engine = state.current_engine();
    return engine ? engine->installed_serial() : 0;
}

// Waits for the install lock, looking at the caller's flag between tries.
std::optional<std::unique_lock<std::timed_mutex>> take_install_lock(Updater& updater, const red::StopFlag& stop) {
    std::unique_lock lock(updater.install_mu, std::defer_lock);
    while (!lock.try_lock_for(kLockSlice)) {
        // The flag is read only after a try has failed; a free lock is taken even when a stop is
        // already set. A null flag means the wait cannot be cancelled.
        if (stop && stop->load()) return std::nullopt;
    }
    return lock;
}

std::chrono::milliseconds minutes_ms(uint64_t m) {
    // Minutes above this bound are clamped before the multiplication, so a huge configured
    // interval cannot overflow the millisecond count and turn negative.
    constexpr uint64_t kMax = uint64_t(milliseconds::max().count()) / 60'000;
    return milliseconds(static_cast<milliseconds::rep>(std::min(m, kMax) * 60'000));
}

std::string os_text(int code) { return os_error_text(code); }

}  // namespace

red::PlazosAgente update_plazos() {
    return red::PlazosAgente{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(7'200)};
}

UpdateResult check_updates(service::ServiceState& state, Updater& updater, const red::StopFlag& stop) {
    // One configuration snapshot serves the whole check, so the server URL and the signature
    // folder belong together even if the configuration is replaced during a long download.
    const auto cfg = state.current_config();
    if (!cfg || !cfg->updates.enabled) return Failed{false, i18n::t("updates.disabled")};

    const std::string base = without_trailing_slashes(cfg->updates.url);
    const std::string manifest_url = base + "/manifest.json";
    const red::Agente agent = red::crear_agente(update_plazos(), std::nullopt, stop);

    // Read as bytes and checked here, so that a body that is not text tells
    // itself apart from a failed request.
    auto manifest_reply = agent.get_bytes(manifest_url, kManifestLimit);
    if (manifest_reply.is_err()) {
        const auto& e = manifest_reply.error();
        // An oversized manifest is an answer of the wrong shape, not a failed request, hence the
        // other text. It is not transient either, since is_transient does not list BodyTooLarge.
        if (e.kind == red::ErrorKind::BodyTooLarge) return net_failure("svc.upd.bad_response", manifest_url, e);
        return net_failure("svc.upd.query_failed", manifest_url, e);
    }
    const std::string& text = manifest_reply->body;
    if (!utf8::is_valid(text))
        return Failed{true, i18n::t("svc.upd.bad_response", {{"url", red::url_para_mostrar(manifest_url)},
                                                             {"error", i18n::t("svc.red.body_not_utf8")}})};

    auto manifest = core::parse_manifest(text);
    // A manifest that is valid text but does not parse is a lasting failure, unlike the body that
    // is not UTF-8 just above, which is retried soon.
    if (manifest.is_err()) return Failed{false, manifest.error()};

    uint32_t current = engine_serial(state);
    // This first comparison runs without the lock, so a check with nothing to install never waits
    // behind another one's download. An equal serial counts as up to date.
    if (manifest->serial <= current) {
        log_key(log::Level::Debug, "svc.upd.up_to_date", {{"serie", std::to_string(current)}});
        return UpToDate{};
    }

    const std::string bundle_url = base + "/" + manifest->bundle;
    auto lock = take_install_lock(updater, stop);
    if (!lock)
        return Failed{true, i18n::t("svc.upd.download_failed", {{"url", red::url_para_mostrar(bundle_url)},
                                                                {"error", i18n::t("svc.red.stopped")}})};
    // Another check may have installed while this one waited; the reload
    // that puts it in use may still be under way.
    current = std::max(engine_serial(state), updater.installed_here);
    if (manifest->serial <= current) {
        log_key(log::Level::Debug, "svc.upd.up_to_date", {{"serie", std::to_string(current)}});
        return UpToDate{};
    }

    log_key(log::Level::Info, "svc.upd.downloading",
            {{"nueva", std::to_string(manifest->serial)}, {"vigente", std::to_string(current)}});

    auto bundle_reply = agent.get_bytes(bundle_url, kBundleLimit);
    if (bundle_reply.is_err()) {
        const auto& e = bundle_reply.error();
        // Too many bytes, or a timeout while the body was arriving, means that the transfer had
        // begun, so the text speaks of an incomplete download. Only the wording differs: the
        // timeout is still transient, the oversized body is not.
        const bool in_body = e.kind == red::ErrorKind::BodyTooLarge ||
                             (e.kind == red::ErrorKind::Timeout && e.phase == red::Phase::Body);
        return net_failure(in_body ? "svc.upd.incomplete" : "svc.upd.download_failed", bundle_url, e);
    }
    std::string bytes = std::move(bundle_reply->body);

    uint32_t serial = 0;
    std::size_t files = 0;
    {
        // Only the serial and the file count are needed here: the contents
        // are checked, never copied out of the inflated body.
        auto verified =
            core::verify_downloaded_bundle(bytes, *manifest, current, state.bundle_keys, core::EntryData::Checked);
        // Nothing has been written to the signature folder at this point, so a bundle that fails
        // verification leaves the installed one as it was.
        if (verified.is_err()) return Failed{false, core::update_error_text(verified.error())};
        serial = verified->serial;
        files = verified->entries.size();
    }  // the inflated body goes before the install

    auto installed = install_bundle(cfg->engine.signatures_dir, bytes);
    if (installed.is_err()) return Failed{false, installed.error()};
    // Must be set while the lock is still held and only after the install succeeded: a waiting
    // check reads it as soon as it gets the lock, and a failed install must not make that check
    // believe the serial is in place.
    updater.installed_here = serial;
    lock->unlock();

    (void)state.send_reload_signal();
    if (updater.nudge_mail_filter)
        updater.nudge_mail_filter();
    else
        avisar_milter();

    log_key(log::Level::Warn, "svc.upd.updated", {{"serie", std::to_string(serial)}, {"archivos", std::to_string(files)}});
    return Updated{serial};
}

Result<void, std::string> install_bundle(const std::string& dir, std::string_view bytes) {
    auto made = create_directories(dir, 0777);
    if (made.is_err()) return err(os_text(made.error().code));

    const std::string tmp = dir + "/" + std::string(kTemporaryName);
    const std::string target = dir + "/" + std::string(kInstalledName);
    // Takes the error code as an argument so that it is fixed before unlink runs, which could
    // overwrite errno. Only for failures after the exclusive create, when the temporary file is
    // known to be this call's own.
    auto write_failed = [&](int code) {
        ::unlink(tmp.c_str());
        return err(i18n::t("svc.upd.write_failed", {{"error", os_text(code)}}));
    };

    // A leftover (or anything planted at the name) is removed, never
    // followed; the exclusive create then fails if it comes back.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return err(i18n::t("svc.upd.write_failed", {{"error", os_text(errno)}}));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return err(i18n::t("svc.upd.write_failed", {{"error", os_text(errno)}}));
    // The mode given to open is reduced by the process umask; this sets exactly 0644 whatever the
    // umask is.
    if (::fchmod(fd.get(), 0644) != 0) return write_failed(errno);
    // EIO stands in when the write fails without setting errno, so the message does not carry the
    // text for code 0.
    if (!write_all(fd.get(), bytes)) return write_failed(errno ? errno : EIO);
    // The data must be on disk before the rename, or a crash could leave the installed name
    // pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) return write_failed(errno);
    // Closed by hand because close can still report a write error, which a destructor would have
    // no way to return. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return write_failed(errno);

    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return err(i18n::t("svc.upd.install_failed", {{"error", os_text(errno)}}));
    // Syncing the folder makes the rename itself durable. It is best effort: the new bundle is
    // already in place, so a failure here does not fail the install.
    if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());

    // Other bundle files would be loaded beside the new one.
    if (DIR* listing = ::opendir(dir.c_str())) {
        // Names are gathered first and removed after the listing is closed, so the folder does not
        // change while readdir walks it. A failed removal is ignored.
        std::vector<std::string> stale;
        while (dirent* ent = ::readdir(listing)) {
            std::string name = ent->d_name;
            if (name == kInstalledName) continue;
            if (std::filesystem::path(name).extension() == ".esig") stale.push_back(std::move(name));
        }
        ::closedir(listing);
        for (const auto& name : stale) (void)::unlink((dir + "/" + name).c_str());
    }
    return ok();
}

void reload_mail_filter() {
    auto program = find_program("systemctl");
    if (!program) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    // Opening the null device directly on descriptors 0, 1 and 2 replaces whatever the service had
    // there.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The service blocks its signals; the child starts with none blocked
    // and every signal at its default.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args{*program, "--no-block", "try-reload-or-restart", "vorlandmere-anv-milter.service"};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must not be changed or destroyed
    // before posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // What every child gets: this environment less the service manager's
    // variables.
    std::vector<char*> env = child_environment();
    // posix_spawn returns the error code itself and does not report through errno. The actions and
    // attributes are released on both outcomes before rc is examined.
    const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return;

    const auto until = steady_clock::now() + kSystemctlLimit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Ends when the child has been reaped, whatever its exit status, or when waitpid fails for
        // a reason other than an interruption, for example because there is no such child left.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            // After the kill a blocking wait collects the child, so no zombie stays behind in the
            // long-running service.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
}

void avisar_milter() {
    try {
        // Detached so that the check does not wait up to 30 seconds for systemctl. The lambda
        // captures nothing, so the thread cannot outlive an object it refers to.
        spawn_named("avisar-milter", [] { reload_mail_filter(); }).detach();
    } catch (...) {
        // Without the thread the mail filter keeps its signatures until its
        // own watcher sees the folder change.
    }
}

void updates_thread(const red::StopFlag& stop, const service::StatePtr& state, Updater& updater,
                    std::chrono::milliseconds first_delay, const ThreadOptions& options) {
    const Clock& clock = options.clock;
    auto sleep = [&](milliseconds d) {
        if (options.sleep)
            options.sleep(d);
        else
            std::this_thread::sleep_for(d);
    };
    auto check = [&]() {
        return options.check ? options.check(stop) : check_updates(*state, updater, stop);
    };

    const auto start = clock.monotonic();
    auto next = start + first_delay;
    uint32_t fallos_seguidos = 0;
    std::size_t step = 0;
    bool up_to_date_logged = false;
    auto last_warning = start;

    for (;;) {
        if (stop->load()) return;
        if (clock.monotonic() < next) {
            sleep(kSlice);
            continue;
        }
        UpdateResult result = check();
        const bool success = !std::holds_alternative<Failed>(result);
        // Clearing up_to_date_logged makes the first check after an outage log its "up to date"
        // line again, although later ones stay quiet.
        if (success && fallos_seguidos > 0) {
            log_key(log::Level::Info, "svc.upd.server_back", {{"fallos", std::to_string(fallos_seguidos)}});
            fallos_seguidos = 0;
            up_to_date_logged = false;
        }
        // Read anew in each round, so a changed interval takes effect after the next check without
        // restarting the thread. The null test on state matters when options.check replaces the
        // real check.
        const auto cfg = state ? state->current_config() : nullptr;
        const uint64_t interval = cfg ? cfg->updates.interval_minutes : kMinimumPeriodMinutes;
        milliseconds wait = minutes_ms(std::max(interval, kMinimumPeriodMinutes));

        if (auto* updated = std::get_if<Updated>(&result)) {
            log_key(log::Level::Info, "svc.upd.auto_updated", {{"serie", std::to_string(updated->serial)}});
            up_to_date_logged = true;
            step = 0;
        } else if (std::holds_alternative<UpToDate>(result)) {
            if (!up_to_date_logged) {
                const uint32_t serial = state ? engine_serial(*state) : 0;
                log_key(log::Level::Info, "svc.upd.up_to_date_serial", {}, {{"serial", std::to_string(serial)}});
            }
            up_to_date_logged = true;
            step = 0;
        } else {
            const auto& failed = std::get<Failed>(result);
            if (fallos_seguidos < UINT32_MAX) ++fallos_seguidos;
            // Transient failures shorten the wait step by step; a lasting one keeps the full
            // period and resets the steps, since asking again soon would not help.
            if (failed.transient) {
                // After the fourth passing failure in a row the period applies.
                if (step < kBackoffMinutes.size()) wait = std::min(wait, minutes_ms(kBackoffMinutes[step++]));
            } else {
                step = 0;
            }
            const auto now = clock.monotonic();
            // Warns on the first failure of a run and then at most once per 24 hours while the run
            // lasts; the failures in between are logged at debug level.
            const bool warn = fallos_seguidos == 1 || now - last_warning >= kDayOfWarnings;
            if (warn) last_warning = now;
            log_key(warn ? log::Level::Warn : log::Level::Debug, "svc.upd.error",
                    {{"fallos_seguidos", std::to_string(fallos_seguidos)}}, {{"error", failed.message}});
        }
        // Counted from the end of the check, so a download that took an hour does not make the
        // next check due at once.
        next = clock.monotonic() + wait;
    }
}

std::chrono::milliseconds first_delay(const config::Updates& settings) {
    return settings.check_on_start ? milliseconds(kFirstDelayOnStart) : minutes_ms(settings.interval_minutes);
}

// The closure holds its own shared pointers to the stop flag, the state and the updater, so they
// live as long as the thread needs them. The enabled setting is read here to decide on the thread,
// and check_updates reads it again on each check.
service::ModuleHandle updates_start(const service::StatePtr& state, const std::shared_ptr<Updater>& updater) {
    auto stop = red::new_stop_flag();
    const auto cfg = state->current_config();
    if (!cfg || !cfg->updates.enabled) {
        log_key(log::Level::Warn, "svc.upd.disabled");
        return service::ModuleHandle{};
    }
    std::thread thread;
    try {
        thread = spawn_named("updates", [stop, state, updater, delay = first_delay(cfg->updates)] {
            updates_thread(stop, state, *updater, delay);
        });
    } catch (...) {
        // The service goes on without periodic checks; update_now still works.
        return service::ModuleHandle{};
    }
    log_key(log::Level::Info, "svc.upd.active",
            {{"cada_minutos", std::to_string(cfg->updates.interval_minutes)},
             {"url", red::url_para_mostrar(cfg->updates.url)}});
    return service::ModuleHandle(stop, std::move(thread));
}

namespace {

// The control socket hands its own flag by reference; the agent's workers
// may outlive the call, so they get a flag of their own that follows it.
UpdateResult check_with_borrowed_flag(service::ServiceState& state, Updater& updater, const std::atomic<bool>& stop) {
    auto mine = red::new_stop_flag();
    std::atomic<bool> done{false};
    std::thread follower([&] {
        while (!done.load()) {
            if (stop.load()) {
                mine->store(true);
                return;
            }
            std::this_thread::sleep_for(milliseconds(25));
        }
    });
    UpdateResult result = check_updates(state, updater, mine);
    done.store(true);
    follower.join();
    return result;
}

}  // namespace

void install_update_hooks(service::ModuleHooks& hooks) {
    // Both hooks capture this same Updater; separate ones would let a periodic and an on-demand
    // check install the same bundle twice. nudge_mail_filter stays empty here, so check_updates
    // calls avisar_milter.
    auto updater = std::make_shared<Updater>();
    hooks.updates_start = [updater](const service::StatePtr& state) { return updates_start(state, updater); };
    hooks.operations.check_updates = [updater](service::ServiceState& state, const std::atomic<bool>& stop)
        -> Result<std::optional<uint32_t>, std::string> {
        UpdateResult r = check_with_borrowed_flag(state, *updater, stop);
        if (auto* u = std::get_if<Updated>(&r)) return std::optional<uint32_t>(u->serial);
        // An empty optional is success with nothing new, which keeps it apart from an installed
        // serial and from the error text of a failed check.
        if (std::holds_alternative<UpToDate>(r)) return std::optional<uint32_t>();
        return err(std::get<Failed>(std::move(r)).message);
    };
}

}  // namespace vorlandmere::updates
