#include "vorlandmere/core/file_queue.hpp"
#include "vorlandmere/client/tree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>

#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/protected_paths.hpp"
#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/single_scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::client {

namespace {

std::string walk_failed(int code) {
    return i18n::tr_args(i18n::current_lang(), "cli.scan.walk_failed", {{"cause", i18n::os_error_text(code)}});
}

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// The walked path as the skip test sees it: relative targets are taken
// from the working folder.
std::string absolute_of(const std::string& path, const std::string& cwd) {
    if (!path.empty() && path.front() == '/') return path;
    return join_path(cwd, path);
}

// A folder on the walk's stack. Only the newest ones keep their handle;
// an older one is closed with its read position noted and reopened when
// the walk comes back to it.
struct Frame {
    std::string path;  // as walked
    std::string abs;   // for the skip test
    DIR* dir = nullptr;
    long cookie = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool dead = false;  // its handle could not be taken back; already reported
};

class Walker {
public:
    Walker(const WalkOptions& o, const JobSink& jobs, Sender<ScanOutcome>& results, std::string cwd)
        : o_(o), jobs_(jobs), results_(results), cwd_(std::move(cwd)) {}

    ~Walker() { close_all(); }

    // False once the job queue has no receiver left.
    bool walk_target(const std::string& target) {
        const std::string abs = absolute_of(target, cwd_);
        if (skipped(abs)) return true;
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return fail(target, errno);
        if (S_ISLNK(st.st_mode)) {
            // A link given as a target is entered when it leads to a folder
            // (where the caller allows it); the link itself is never scanned.
            if (!o_.follow_target_link) return true;
            struct stat to {};
            if (::stat(target.c_str(), &to) != 0 || !S_ISDIR(to.st_mode)) return true;
            st = to;
        }
        if (S_ISREG(st.st_mode)) {
            // A file of a pseudo file system named as a target gives nothing
            // either, like the folders it sits in.
            struct statfs fsst {};
            if (::statfs(target.c_str(), &fsst) == 0 && is_pseudo_fs_type(static_cast<int64_t>(fsst.f_type)))
                return true;
            return send_job(target, uint64_t(st.st_size));
        }
        if (!S_ISDIR(st.st_mode)) return true;
        // O_NOFOLLOW is left out only here: a target link to a folder is
        // walked under the link's own path.
        UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) return fail(target, errno);
        struct stat dst {};
        if (::fstat(fd.get(), &dst) != 0) return fail(target, errno);
        if (on_pseudo_fs(fd.get())) return true;
        root_dev_ = dst.st_dev;
        return push(target, abs, std::move(fd), dst) && run();
    }

private:
    bool skipped(const std::string& abs) const { return skipped_by_path(abs, o_.homes); }

    bool send_job(const std::string& path, uint64_t size) { return jobs_(path, size); }

    // Walk errors never stop the walk; one the printer cannot take is lost.
    bool fail(const std::string& path, int code) {
        (void)results_.send(Failed{path, walk_failed(code), Failed::Kind::Walk});
        return true;
    }

    std::size_t open_handles() const {
        std::size_t n = 0;
        for (const auto& f : stack_) n += f.dir != nullptr;
        return n;
    }

    void close_all() {
        for (auto& f : stack_)
            if (f.dir) ::closedir(f.dir);
        stack_.clear();
    }

    // Makes room for one more handle by closing the oldest open one; the
    // newest folder, the one being read, keeps its handle.
    void make_room() {
        if (open_handles() < kMaxWalkHandles) return;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            Frame& f = stack_[i];
            if (!f.dir) continue;
            f.cookie = ::telldir(f.dir);
            ::closedir(f.dir);
            f.dir = nullptr;
            return;
        }
    }

    // The caller made room before opening `fd`.
    bool push(const std::string& path, const std::string& abs, UniqueFd fd, const struct stat& st) {
        DIR* d = ::fdopendir(fd.get());
        if (!d) return fail(path, errno);
        (void)fd.release();
        stack_.push_back(Frame{path, abs, d, 0, st.st_dev, st.st_ino, false});
        return true;
    }

    // Takes back the handle of a folder that gave it up. The way back is
    // its child's "..", opened while the child's handle is still held: it
    // works at any depth and also for a target that is a link (whose own
    // path must be followed, which the path of a folder below it never
    // is). A handle found that way must still be the same folder; without
    // a child to go through, the folder's own path is tried.
    bool reopen(Frame& f, int child = -1) {
        make_room();
        UniqueFd fd;
        if (child >= 0) fd = UniqueFd(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
            const int follow = &f == &stack_.front() ? 0 : O_NOFOLLOW;
            fd = UniqueFd(::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC | O_NONBLOCK));
            if (!fd.valid()) return false;
            if (::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
                errno = ESTALE;
                return false;
            }
        }
        DIR* d = ::fdopendir(fd.get());
        if (!d) return false;
        (void)fd.release();
        ::seekdir(d, f.cookie);
        f.dir = d;
        return true;
    }

    bool stopped() const { return o_.stop && o_.stop(); }

    // Ends the newest folder; its parent, when it gave up its handle, takes
    // it back through this one first.
    void finish_top() {
        Frame& done = stack_.back();
        if (stack_.size() > 1) {
            Frame& parent = stack_[stack_.size() - 2];
            if (!parent.dir && !reopen(parent, ::dirfd(done.dir))) {
                fail(parent.path, errno ? errno : ESTALE);
                parent.dead = true;
            }
        }
        ::closedir(done.dir);
        stack_.pop_back();
    }

    bool run() {
        while (!stack_.empty()) {
            if (stopped()) return false;
            Frame& top = stack_.back();
            if (top.dead) {
                if (top.dir) ::closedir(top.dir);
                stack_.pop_back();
                continue;
            }
            if (!top.dir && !reopen(top)) {
                fail(top.path, errno ? errno : ESTALE);
                stack_.pop_back();
                continue;
            }
            errno = 0;
            const dirent* e = ::readdir(top.dir);
            if (!e) {
                if (errno != 0) fail(top.path, errno);
                finish_top();
                continue;
            }
            if (is_dot(e->d_name)) continue;
            // Copies: entering a folder below may move the stack.
            const std::string path = join_path(top.path, e->d_name);
            const std::string abs = join_path(top.abs, e->d_name);
            const std::string name = e->d_name;
            unsigned char type = e->d_type;
            if (skipped(abs)) continue;
            if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) continue;
            struct stat st {};
            const int parent = ::dirfd(top.dir);
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
                // A file that is gone by now still goes to a worker, which
                // reports it as it finds it.
                if (type == DT_REG) {
                    if (!send_job(path, 0)) return false;
                    continue;
                }
                fail(path, errno);
                continue;
            }
            // The size orders the queue: large files first.
            if (S_ISREG(st.st_mode)) {
                if (!send_job(path, uint64_t(st.st_size))) return false;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) continue;
            // Another file system: listed but not entered unless asked.
            if (o_.one_file_system && st.st_dev != root_dev_) continue;
            make_room();
            UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (!fd.valid()) {
                fail(path, errno);
                continue;
            }
            if (on_pseudo_fs(fd.get())) continue;
            push(path, abs, std::move(fd), st);
        }
        return true;
    }

    const WalkOptions& o_;
    const JobSink& jobs_;
    Sender<ScanOutcome>& results_;
    std::string cwd_;
    dev_t root_dev_ = 0;
    std::vector<Frame> stack_;
};

// ------------------------------------------------------------------ workers

// In local mode, a worker gives its freed heap back after a file larger than this.
constexpr uint64_t kTrimAfter = 1u << 20;

// The workers' shared queue of walked files, and the paths whose request
// died with its connection, waiting for another worker.
struct JobSource {
    explicit JobSource(std::size_t window) : queue(kScanByteBudget, window) {}
    core::FileQueue queue;
    std::mutex mu;
    std::deque<std::string> retry;
    unsigned alive = 0;
};

// `cwd` makes relative walked paths absolute for the request: the
// response and the service place files by absolute path. Outcomes keep the
// walked path.
// The workers' hooks: the stop test and the call before each open.
struct WorkerHooks {
    std::function<bool()> stop;
    std::function<void(const std::string&)> before_open;
    std::chrono::milliseconds busy_wait{0};
    ScanProgress* progress = nullptr;
};

// The last worker out abandons the job queue, so a walker still sending
// into a full queue is not left waiting for nobody.
void worker_gone(JobSource& source) {
    if (--source.alive == 0) source.queue.abandon();
}

// Connects again and again, a tenth of a second apart, while the service
// refuses the connection as busy and `wait` is not over; the scan of
// `path` on the first connection it takes, else the last refusal.
Result<records::ScanResult, ClientError> scan_when_admitted(client::Backend& backend, const std::string& path,
                                                           bool act, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto conn = conectar_servicio(kSocketPath);
        if (conn.is_err()) return err(std::move(conn).error());
        backend = client::Daemon{std::move(conn).value()};
        auto r = client::analizar_fd(backend, path, act);
        if (r.is_ok() || !r.error().connection_refused || std::chrono::steady_clock::now() >= until) return r;
    }
}

void scan_worker(client::Backend backend, JobSource& source, Sender<ScanOutcome> results, bool act, std::string cwd,
                 const WorkerHooks& hooks) {
    const bool daemon = std::holds_alternative<client::Daemon>(backend);
    std::optional<std::string> broken;  // the text of the lost connection
    while (true) {
        std::string path;
        bool is_retry = false;
        std::optional<core::QueuedFile> taken;
        {
            std::lock_guard lk(source.mu);
            if (!source.retry.empty()) {
                path = std::move(source.retry.front());
                source.retry.pop_front();
                is_retry = true;
            }
        }
        if (!is_retry) {
            taken = source.queue.take();
            std::lock_guard lk(source.mu);
            if (taken) {
                path = taken->path;
            } else if (!source.retry.empty()) {
                path = std::move(source.retry.front());
                source.retry.pop_front();
                is_retry = true;
            } else {
                worker_gone(source);
                return;
            }
        }
        // The file's share of the budget is given back once its scan ends.
        struct Done {
            JobSource& s;
            std::optional<core::QueuedFile>& f;
            ~Done() {
                if (f) s.queue.finish(*f);
            }
        } done{source, taken};
        // Asked to stop: the rest of the queue is taken and dropped.
        if (hooks.stop && hooks.stop()) continue;
        if (hooks.progress) {
            const std::size_t slash = path.rfind('/');
            std::lock_guard lk(hooks.progress->mu);
            hooks.progress->current_dir.assign(path, 0, slash == std::string::npos ? 0 : slash);
        }
        ScanOutcome outcome;
        if (broken) {
            outcome = Failed{path, *broken};
        } else {
            if (hooks.before_open) hooks.before_open(path);
            auto r = client::analizar_fd(backend, absolute_of(path, cwd), act);
            // A large file's scan in process leaves what it worked in (a
            // container's contents, the rule pass's matches) free but kept
            // in this thread's part of the heap; given back, the workers do
            // not each hold their largest file's worth for the rest of the
            // run beside the files in flight.
            if (!daemon && taken && taken->size > kTrimAfter) (void)::malloc_trim(0);
            if (r.is_err() && daemon && r.error().connection_refused) {
                {
                    // The service was busy: the workers it took go on
                    // without this one and take its file.
                    std::lock_guard lk(source.mu);
                    if (source.alive > 1) {
                        source.retry.push_back(std::move(path));
                        worker_gone(source);
                        return;
                    }
                }
                // It took none: the last worker asks again until the
                // service takes a connection or the wait is over; past it
                // this file and every later one fail with the refusal, each
                // named, rather than being dropped.
                r = scan_when_admitted(backend, absolute_of(path, cwd), act, hooks.busy_wait);
                if (r.is_err() && r.error().connection_refused) {
                    broken = client::to_string(r.error());
                    outcome = Failed{path, *broken};
                    if (results.send(std::move(outcome)).has_value()) {
                        std::lock_guard lk(source.mu);
                        worker_gone(source);
                        return;
                    }
                    continue;
                }
            }
            if (r.is_err() && daemon && connection_closed(r.error()) && !is_retry) {
                {
                    std::lock_guard lk(source.mu);
                    // Another worker with a live connection takes the path,
                    // once; this one takes no more.
                    if (source.alive > 1) {
                        source.retry.push_back(std::move(path));
                        worker_gone(source);
                        return;
                    }
                }
                // No other worker lives (they may simply have finished
                // first): the path gets its one more try on a new
                // connection of this worker's, which then serves the rest.
                if (auto conn = conectar_servicio(kSocketPath); conn.is_ok()) {
                    backend = client::Daemon{std::move(conn).value()};
                    r = client::analizar_fd(backend, absolute_of(path, cwd), act);
                }
            }
            if (r.is_err() && daemon && connection_closed(r.error())) {
                // Lost again, or no new connection: the rest of this
                // worker's files fail with its error rather than being
                // dropped or holding the walker forever.
                broken = client::to_string(r.error());
                outcome = Failed{path, *broken};
            } else if (r.is_err()) {
                const client::ClientError& e = r.error();
                switch (classify_scan_error(e)) {
                    case ScanErrorKind::Blocked: outcome = BlockedByRealtime{path}; break;
                    case ScanErrorKind::NoPermission:
                        outcome = Failed{path, i18n::tr(i18n::current_lang(), "cli.scan.no_permission"),
                                         Failed::Kind::NoPermission};
                        break;
                    case ScanErrorKind::Other: outcome = Failed{path, client::to_string(e)}; break;
                }
            } else {
                outcome = Scanned{path, std::move(r).value()};
            }
        }
        if (results.send(std::move(outcome)).has_value()) {
            std::lock_guard lk(source.mu);
            worker_gone(source);
            return;
        }
    }
}


}  // namespace

unsigned scan_worker_count(uint64_t hilos, std::optional<unsigned> processors, bool daemon, bool root) {
    uint64_t n = hilos;
    if (n == 0) n = processors && *processors > 0 ? std::min(*processors, kMaxAutoWorkers) : kUnknownProcessorsWorkers;
    if (daemon) n = std::min<uint64_t>(n, root ? kMaxDaemonWorkers : kMaxUserDaemonWorkers);
    return static_cast<unsigned>(std::min<uint64_t>(n, std::numeric_limits<unsigned>::max()));
}

ScanErrorKind classify_scan_error(const client::ClientError& e) {
    for (const auto& link : e.chain) {
        if (link.os_code == EPERM) return ScanErrorKind::Blocked;
        if (link.os_code == EACCES) return ScanErrorKind::NoPermission;
    }
    return ScanErrorKind::Other;
}

bool connection_closed(const client::ClientError& e) {
    for (const auto& link : e.chain) {
        if (link.key == "conn.daemon_closed") return true;
        if (link.os_code == EPIPE || link.os_code == ECONNRESET || link.os_code == ENOTCONN) return true;
    }
    return false;
}

ScanOutcome scan_one_path(const client::Backend& backend, const std::string& path, bool act) {
    auto r = client::analizar_fd(backend, path, act);
    if (r) return Scanned{path, std::move(r).value()};
    switch (classify_scan_error(r.error())) {
        case ScanErrorKind::Blocked: return BlockedByRealtime{path};
        case ScanErrorKind::NoPermission:
            return Failed{path, i18n::tr(i18n::current_lang(), "cli.scan.no_permission"), Failed::Kind::NoPermission};
        case ScanErrorKind::Other: break;
    }
    return Failed{path, client::to_string(r.error())};
}

std::vector<std::string> user_homes() {
    std::vector<std::string> homes;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        if (!pw->pw_dir || pw->pw_dir[0] != '/') continue;
        const std::string home = pw->pw_dir;
        // A home of "/" would make every folder a home.
        if (path_components(home).size() <= 1) continue;
        homes.push_back(home);
    }
    ::endpwent();
    return homes;
}

bool skipped_by_path(const std::string& abs_path, const std::vector<std::string>& homes) {
    if (path_starts_with(abs_path, kOwnStateTree)) return true;
    if (!is_own_settings_path(abs_path)) return false;
    for (const auto& home : homes) {
        const std::string folder = join_path(home, ".config/vorlandmere");
        // The folder itself is entered: its vorlandmere-anv subfolder holds
        // no settings of the programs and is scanned like any other.
        if (path_starts_with(abs_path, folder) && !same_path(abs_path, folder)) return true;
    }
    return false;
}

void walk_scan_tree(std::vector<std::string> targets, const WalkOptions& options, Sender<std::string> jobs,
                    Sender<ScanOutcome> results) {
    walk_scan_tree(
        std::move(targets), options, [&](const std::string& path, uint64_t) { return !jobs.send(path).has_value(); },
        std::move(results));
}

void walk_scan_tree(std::vector<std::string> targets, const WalkOptions& options, const JobSink& jobs,
                    Sender<ScanOutcome> results) {
    std::string cwd;
    if (char* c = ::getcwd(nullptr, 0)) {
        cwd = c;
        std::free(c);
    }
    for (const auto& target : targets) {
        Walker w(options, jobs, results, cwd);
        if (!w.walk_target(target)) return;
    }
}


struct TreeScan::Shared {
    JobSource source{kScanQueueCapacity};
    WorkerHooks hooks;
    // The walk's own stop test; and up when the scan is dropped before its
    // workers started.
    std::function<bool()> walk_stop;
    std::atomic<bool> dropped{false};
    bool workers_started = false;
    // Held for the workers until they start.
    std::optional<Sender<ScanOutcome>> results;
    std::string cwd;
};

TreeScan::~TreeScan() {
    // A caller that stopped reading: the workers' sends fail, the last one
    // out closes the job queue, and the walker ends. Without workers, the
    // walk is stopped and the queue let go.
    results_.close();
    if (shared_ && !shared_->workers_started) {
        shared_->dropped = true;
        shared_->source.queue.abandon();
    }
    join();
}

void TreeScan::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

namespace {

// Every worker's backend: in daemon mode a connection each, every one
// opened first, so that a service that refuses one gets no scan at all.
Result<std::vector<Backend>, ClientError> worker_backends(const Backend& backend, uint64_t hilos) {
    const bool daemon = std::holds_alternative<Daemon>(backend);
    const unsigned workers = scan_worker_count(hilos, hilos ? std::nullopt : usable_processors(), daemon, ::geteuid() == 0);
    std::vector<Backend> backends;
    backends.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        if (!daemon) {
            backends.push_back(Local{std::get<Local>(backend)});
            continue;
        }
        auto conn = conectar_servicio(kSocketPath);
        if (conn.is_err()) return err(std::move(conn).error());
        backends.push_back(Daemon{std::move(conn).value()});
    }
    return backends;
}

}  // namespace

void TreeScan::start_walk(std::vector<std::string> targets, WalkOptions walk) {
    shared_ = std::make_shared<Shared>();
    Shared& shared = *shared_;
    if (char* c = ::getcwd(nullptr, 0)) {
        shared.cwd = c;
        std::free(c);
    }
    auto [result_tx, result_rx] = make_channel<ScanOutcome>(kScanQueueCapacity);
    results_ = std::move(result_rx);
    shared.walk_stop = walk.stop;
    walk.stop = [&shared] { return shared.dropped.load() || (shared.walk_stop && shared.walk_stop()); };
    // The walk feeds the file queue (largest first, a byte budget for the
    // large files in flight) and closes it when it ends, so the workers end
    // once it is drained.
    threads_.emplace_back([&shared, targets = std::move(targets), walk = std::move(walk), tx = result_tx]() mutable {
        walk_scan_tree(
            std::move(targets), walk,
            [&](const std::string& path, uint64_t size) { return shared.source.queue.push({path, size}); },
            std::move(tx));
        shared.source.queue.close();
    });
    shared.results = std::move(result_tx);
}

void TreeScan::start_workers(std::vector<Backend> backends, ScanWorkerOptions options) {
    Shared& shared = *shared_;
    if (shared.workers_started) return;  // a scan has one set of workers
    shared.source.alive = unsigned(backends.size());
    shared.hooks = WorkerHooks{shared.walk_stop, std::move(options.before_open), options.busy_wait, options.progress};
    shared.workers_started = true;
    for (auto& b : backends)
        threads_.emplace_back(scan_worker, std::move(b), std::ref(shared.source), *shared.results, options.act,
                              shared.cwd, std::cref(shared.hooks));
    shared.results.reset();
}

Result<std::unique_ptr<TreeScan>, ClientError> start_tree_scan(const Backend& backend, std::vector<std::string> targets,
                                                               TreeScanOptions options) {
    VL_TRY(std::vector<Backend> backends, worker_backends(backend, options.hilos));
    auto scan = std::make_unique<TreeScan>();
    scan->start_walk(std::move(targets), std::move(options.walk));
    scan->start_workers(std::move(backends), std::move(options));
    return scan;
}

std::unique_ptr<TreeScan> start_tree_walk(std::vector<std::string> targets, WalkOptions walk) {
    auto scan = std::make_unique<TreeScan>();
    scan->start_walk(std::move(targets), std::move(walk));
    return scan;
}

Result<void, ClientError> start_tree_workers(TreeScan& scan, const Backend& backend, ScanWorkerOptions options) {
    VL_TRY(std::vector<Backend> backends, worker_backends(backend, options.hilos));
    scan.start_workers(std::move(backends), std::move(options));
    return ok();
}

}  // namespace vorlandmere::client
