#include "vorlandmere/console/commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/config_file.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/core/file_queue.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/quarantine/respond.hpp"
#include "vorlandmere/service/rootkit.hpp"
#include "vorlandmere/base/path.hpp"

namespace vorlandmere::console {

std::atomic<bool> console_rootkit_running{false};
std::atomic<bool> policy_changed_firewall{false};

bool policy_key_forbidden(std::string_view key) {
    static constexpr std::string_view kForbidden[] = {
        "quarantine.dir",
        "logging.events_file",
        "engine.signatures_dir",
        "engine.allow_unsigned_signatures",
        "general.grupos_administradores",
        "quarantine.users_can_restore",
    };
    for (std::string_view k : kForbidden)
        if (key == k) return true;
    return key.starts_with("console.");
}

namespace {

// ------------------------------------------------------------------ scan

// Regular files only, and never waiting on one: a FIFO or device swapped in
// for a file after the walk saw it is neither followed nor blocked on.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Tested on the path before anything is opened there, so nothing under
// /proc or /sys is ever opened by the walk.
bool on_pseudo_fs_path(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && is_pseudo_fs_type(static_cast<int64_t>(fs.f_type));
}

// The scan's workers: a few, since the service's other work goes on beside
// it; the files they hold open and the bytes of the large ones in flight
// are bounded by the queue.
constexpr unsigned kConsoleScanWorkers = 4;
constexpr uint64_t kConsoleScanBudget = 256ull << 20;
constexpr std::size_t kConsoleScanWindow = 256;

// The walk runs on the caller's thread and opens every file itself, by name
// in the folder it holds open, so a path swapped after the walk saw it
// leads nowhere else; the workers take the open files largest first and
// scan them. Acting on a detection, and the count of files reached, are one
// worker at a time, each after a look at the stop flag: once it is up, no
// further file is counted or acted on, whichever worker finishes next.
class ConsoleScan {
public:
    ConsoleScan(service::ServiceState& state, const std::atomic<bool>& stop, uint64_t& reached)
        : state_(state), stop_(stop), reached_(reached), queue_(kConsoleScanBudget, kConsoleScanWindow) {}

    ~ConsoleScan() { end_workers(); }

    // False when the stop flag ended the walk.
    bool walk(const std::string& root) {
        cfg_ = state_.current_config();
        engine_ = state_.current_engine();
        if (!cfg_ || !engine_) return true;
        start_workers();
        walk_tree(root);
        end_workers();
        return !interrupted_;
    }

private:
    void walk_tree(const std::string& root) {
        // The given path is followed when it is a link.
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return;
        if (on_pseudo_fs_path(root)) return;
        if (stopped()) return;
        if (S_ISREG(st.st_mode)) {
            offer(UniqueFd(::open(root.c_str(), kFileFlags)), root);
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;

        // Folders still to read, by path: one folder is open at a time,
        // whatever the depth.
        std::vector<std::string> pending{root};
        bool top = true;
        while (!pending.empty()) {
            const std::string dir = std::move(pending.back());
            pending.pop_back();
            if (!top && on_pseudo_fs_path(dir)) continue;
            UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (top ? 0 : O_NOFOLLOW)));
            top = false;
            if (!dfd || on_pseudo_fs(dfd.get())) continue;
            DIR* d = ::fdopendir(dfd.get());
            if (!d) continue;
            (void)dfd.release();
            std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
            while (const dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat est {};
                    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
                }
                if (stopped()) return;
                if (type == DT_DIR) {
                    pending.push_back(join_path(dir, e->d_name));
                    continue;
                }
                if (type != DT_REG) continue;
                offer(UniqueFd(::openat(::dirfd(d), e->d_name, kFileFlags | O_NOFOLLOW)), join_path(dir, e->d_name));
            }
        }
    }

    bool stopped() {
        if (!stop_.load()) return false;
        std::lock_guard lk(mu_);
        interrupted_ = true;
        return true;
    }

    // A regular file the walk reached. One that could not be opened, or is
    // no regular file once open, counts as reached and is not scanned.
    void offer(UniqueFd fd, std::string path) {
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::lock_guard lk(mu_);
            (void)reach();
            return;
        }
        core::QueuedFile file{std::move(path), uint64_t(st.st_size), std::make_shared<const UniqueFd>(std::move(fd))};
        if (workers_.empty()) {
            scan_regular(file);
            return;
        }
        (void)queue_.push(std::move(file));
    }

    // Under mu_: counts the file unless the stop flag is up.
    bool reach() {
        if (stop_.load()) {
            interrupted_ = true;
            return false;
        }
        ++reached_;
        return true;
    }

    void start_workers() {
        for (unsigned i = 0; i < kConsoleScanWorkers; ++i) {
            try {
                workers_.push_back(spawn_named("consola-analisis", [this] { work(); }));
            } catch (const std::system_error&) {
                break;  // fewer workers; with none the walk scans each file itself
            }
        }
    }

    void end_workers() {
        queue_.close();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        workers_.clear();
    }

    void work() {
        while (auto file = queue_.take()) {
            // Once stopped, the rest of the queue is taken and dropped.
            if (!stopped()) scan_regular(*file);
            queue_.finish(*file);
        }
    }

    void scan_regular(const core::QueuedFile& file) {
        const int fd = file.handle->get();
        const std::string& path = file.path;
        auto scanned = core::scan_file(*engine_, fd, path, engine_->limits.timeout, engine_->limits);
        std::lock_guard lk(mu_);
        if (!reach() || scanned.is_err()) return;
        const records::ScanReport& report = *scanned;
        if (report.detections.empty() || config::is_excepted_sha256(*cfg_, report.sha256)) return;

        const config::ResponseMode mode = quarantine::decide_response_mode(*cfg_, path, report.detections, fd, false);
        quarantine::ResponseContext context;
        context.pid = static_cast<int32_t>(::getpid());
        (void)quarantine::apply_response(&state_.quarantine, state_.events, *cfg_, mode, fd, path, report,
                                         records::Source::OnDemand, context, true);
        if (state_.block_c2_from_file) state_.block_c2_from_file(state_, cfg_->firewall, mode, fd, report);
    }

    service::ServiceState& state_;
    const std::atomic<bool>& stop_;
    uint64_t& reached_;  // under mu_
    std::shared_ptr<const config::Config> cfg_;
    std::shared_ptr<const core::ScanEngine> engine_;
    core::FileQueue queue_;
    std::vector<std::thread> workers_;
    std::mutex mu_;  // the count, the flag below, and acting on detections
    bool interrupted_ = false;
};

std::string paths_field(const std::vector<std::string>& paths) {
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ------------------------------------------------------------------ policy

// In place, no temporary file: the heartbeat reads it, nothing else.
void write_policy_applied(const std::string& dir, const PolicyRef& policy) {
    const std::string path = dir + "/" + std::string(kPolicyAppliedFile);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return;
    const std::string text = policy.id + " " + std::to_string(policy.version);
    (void)write_all(fd.get(), text);
}

void apply_config(service::ServiceState& state, const ApplyConfigCommand& command, const CommandEnv& env,
                  const std::atomic<bool>& stop) {
    const std::string version = std::to_string(command.policy.version);
    log_key(log::Level::Info, "svc.console.applying_policy",
            {{"politica", command.policy.id}, {"version", version}, {"ajustes", std::to_string(command.overrides.size())}});

    const auto running = state.current_config();
    if (!running) return;

    // The policy edits the file as it is on disk, never the running
    // configuration: what the running one still holds (a used enrolment
    // token, say) and the file no longer does is not written back. A policy
    // with a refused key is not recorded as applied, so the console, seeing
    // the older policy reported, can tell.
    bool refused = false;
    auto changed = config::change_config_file(
        state.config_path,
        [&](config::Config& working) {
            for (const PolicyOverride& o : command.overrides) {
                if (policy_key_forbidden(o.key)) {
                    refused = true;
                    log_key(log::Level::Warn, "svc.console.override_rejected",
                            {{"clave", o.key}, {"error", i18n::t("svc.console.override_forbidden", {{"key", o.key}})}});
                    continue;
                }
                auto next = config::set_setting(working, o.key, o.value);
                if (next.is_err()) {
                    refused = true;
                    log_key(log::Level::Warn, "svc.console.override_rejected",
                            {{"clave", o.key}, {"error", config::setting_error_fmt(next.error())}});
                    continue;
                }
                working = std::move(next).value();
            }
            return true;
        },
        config::LockWait{std::chrono::milliseconds(5000), &stop});
    if (changed.is_err()) {
        log_key(log::Level::Error, "svc.console.config_write_failed", {{"error", config::to_string(changed.error())}});
        return;
    }
    if (!refused) write_policy_applied(env.console_dir, command.policy);
    if (changed->after.firewall != running->firewall) policy_changed_firewall.store(true);
    if (!refused)
        log_key(log::Level::Info, "svc.console.policy_applied", {{"politica", command.policy.id}, {"version", version}});
    (void)state.send_reload_signal();
}

void start_rootkit(const service::StatePtr& state, const CommandEnv& env) {
    if (console_rootkit_running.exchange(true)) {
        log_key(log::Level::Info, "svc.console.rootkit_busy");
        return;
    }
    log_key(log::Level::Info, "svc.console.rootkit_requested");
    try {
        spawn_named("consola-rootkit", [state, env] { console_rootkit_thread(state, env); }).detach();
    } catch (const std::system_error& e) {
        console_rootkit_running.store(false);
        log_key(log::Level::Error, "svc.console.thread_failed", {{"error", os_error_text(e.code().value())}});
    }
}

void update_signatures(service::ServiceState& state, const std::atomic<bool>& stop) {
    log_key(log::Level::Info, "svc.console.update_requested");
    if (!state.operations.check_updates) return;
    auto checked = state.operations.check_updates(state, stop);
    if (checked.is_err())
        log_key(log::Level::Warn, "svc.console.update_failed", {{"error", checked.error()}});
    else if (*checked)
        log_key(log::Level::Info, "svc.console.updated", {{"serie", std::to_string(**checked)}});
}

}  // namespace

ConsoleScanOutcome console_scan(service::ServiceState& state, const std::vector<std::string>& paths,
                                const std::atomic<bool>& stop) {
    ConsoleScanOutcome out;
    for (const std::string& path : paths) {
        // Snapshots are taken per path and released before the next one.
        ConsoleScan scan(state, stop, out.reached);
        if (!scan.walk(path)) {
            out.interrupted = true;
            break;
        }
    }
    if (out.interrupted)
        log_text(log::Level::Warn, "svc.console.scan_interrupted", {{"n", std::to_string(out.reached)}}, {});
    return out;
}

void console_rootkit_thread(const service::StatePtr& state, const CommandEnv& env) {
    records::Report report;
    try {
        report = env.run_rootkit ? env.run_rootkit(*state) : service::run_rootkit_scan(*state);
    } catch (...) {
        // The panic hook reports it; the next command may start a run.
        console_rootkit_running.store(false);
        throw;
    }
    console_rootkit_running.store(false);
    log_key(log::Level::Info, "svc.console.rootkit_done", {{"hallazgos", std::to_string(report.findings.size())}});
}

void execute_console_command(const service::StatePtr& state, const Command& command, const std::atomic<bool>& stop,
                             const CommandEnv& env) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ReloadCommand>) {
                log_key(log::Level::Info, "svc.console.reload_requested");
                (void)state->send_reload_signal();
            } else if constexpr (std::is_same_v<T, UpdateSignaturesCommand>) {
                update_signatures(*state, stop);
            } else if constexpr (std::is_same_v<T, RootkitCommand>) {
                start_rootkit(state, env);
            } else if constexpr (std::is_same_v<T, ScanCommand>) {
                log_key(log::Level::Info, "svc.console.scan_requested", {{"rutas", paths_field(c.paths)}});
                (void)console_scan(*state, c.paths, stop);
            } else {
                apply_config(*state, c, env, stop);
            }
        },
        command);
}

}  // namespace vorlandmere::console
