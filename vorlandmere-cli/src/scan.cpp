#include "vorlandmere/zivize/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "output.hpp"
#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/protected_paths.hpp"
#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/single_scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/zivize/text_forms.hpp"

namespace vorlandmere::zivize {

namespace {

using Clock = std::chrono::steady_clock;

std::string walk_failed(int code) {
    return i18n::tr_args(i18n::current_lang(), "cli.scan.walk_failed", {{"cause", os_error_text(code)}});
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
};

class Walker {
public:
    Walker(const WalkOptions& o, Sender<std::string>& jobs, Sender<ScanOutcome>& results, std::string cwd)
        : o_(o), jobs_(jobs), results_(results), cwd_(std::move(cwd)) {}

    ~Walker() { close_all(); }

    // False once the job queue has no receiver left.
    bool walk_target(const std::string& target) {
        const std::string abs = absolute_of(target, cwd_);
        if (skipped(abs)) return true;
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return fail(target, errno);
        if (S_ISLNK(st.st_mode)) {
            // A link given as a target is entered when it leads to a folder;
            // the link itself is never scanned.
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
            return send_job(target);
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

    bool send_job(const std::string& path) { return !jobs_.send(path).has_value(); }

    // Walk errors never stop the walk; one the printer cannot take is lost.
    bool fail(const std::string& path, int code) {
        (void)results_.send(Failed{path, walk_failed(code)});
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
        if (o_.progress) {
            std::lock_guard lk(o_.progress->mu);
            o_.progress->current_dir = path;
        }
        stack_.push_back(Frame{path, abs, d, 0, st.st_dev, st.st_ino});
        return true;
    }

    // Reopens a folder whose handle was given up; it must still be the
    // same folder.
    bool reopen(Frame& f) {
        make_room();
        UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return false;
        DIR* d = ::fdopendir(fd.get());
        if (!d) return false;
        (void)fd.release();
        ::seekdir(d, f.cookie);
        f.dir = d;
        return true;
    }

    bool run() {
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (!top.dir && !reopen(top)) {
                fail(top.path, errno ? errno : ESTALE);
                stack_.pop_back();
                continue;
            }
            errno = 0;
            const dirent* e = ::readdir(top.dir);
            if (!e) {
                if (errno != 0) fail(top.path, errno);
                ::closedir(top.dir);
                stack_.pop_back();
                continue;
            }
            if (is_dot(e->d_name)) continue;
            // Copies: entering a folder below may move the stack.
            const std::string path = join_path(top.path, e->d_name);
            const std::string abs = join_path(top.abs, e->d_name);
            const std::string name = e->d_name;
            unsigned char type = e->d_type;
            if (skipped(abs)) continue;
            if (type == DT_REG) {
                if (!send_job(path)) return false;
                continue;
            }
            if (type != DT_DIR && type != DT_UNKNOWN) continue;
            struct stat st {};
            const int parent = ::dirfd(top.dir);
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
                fail(path, errno);
                continue;
            }
            if (S_ISREG(st.st_mode)) {
                if (!send_job(path)) return false;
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
    Sender<std::string>& jobs_;
    Sender<ScanOutcome>& results_;
    std::string cwd_;
    dev_t root_dev_ = 0;
    std::vector<Frame> stack_;
};

// ------------------------------------------------------------------ workers

// The workers' shared end of the job queue, and the paths whose request
// died with its connection, waiting for another worker.
struct JobSource {
    std::mutex mu;
    Receiver<std::string> jobs;
    std::deque<std::string> retry;
    unsigned alive = 0;
};

// `cwd` makes relative walked paths absolute for the request: the
// response and the service place files by absolute path. Outcomes keep the
// walked path.
void scan_worker(client::Backend backend, JobSource& source, Sender<ScanOutcome> results, bool act, std::string cwd) {
    const bool daemon = std::holds_alternative<client::Daemon>(backend);
    std::optional<std::string> broken;  // the text of the lost connection
    while (true) {
        std::string path;
        bool is_retry = false;
        {
            std::lock_guard lk(source.mu);
            if (!source.retry.empty()) {
                path = std::move(source.retry.front());
                source.retry.pop_front();
                is_retry = true;
            } else if (auto next = source.jobs.recv()) {
                path = std::move(*next);
            } else if (!source.retry.empty()) {
                path = std::move(source.retry.front());
                source.retry.pop_front();
                is_retry = true;
            } else {
                --source.alive;
                return;
            }
        }
        ScanOutcome outcome;
        if (broken) {
            outcome = Failed{path, *broken};
        } else {
            auto r = client::analizar_fd(backend, absolute_of(path, cwd), act);
            if (r.is_err() && daemon && r.error().connection_refused) {
                std::lock_guard lk(source.mu);
                // The service was busy: the workers it took go on without
                // this one. When it took none, the scan says so once and
                // stops, closing the queue so that the walk ends too.
                --source.alive;
                if (source.alive > 0) {
                    source.retry.push_back(std::move(path));
                    return;
                }
                source.retry.clear();
                source.jobs = Receiver<std::string>{};
                (void)results.send(Stopped{client::to_string(r.error())});
                return;
            }
            if (r.is_err() && daemon && connection_closed(r.error())) {
                std::lock_guard lk(source.mu);
                // Another worker with a live connection takes the path, once;
                // this one takes no more.
                if (!is_retry && source.alive > 1) {
                    source.retry.push_back(std::move(path));
                    --source.alive;
                    return;
                }
                // The last worker: the rest of the walk fails with its error
                // rather than being dropped or holding the walker forever.
                broken = client::to_string(r.error());
                outcome = Failed{path, *broken};
            } else if (r.is_err()) {
                const client::ClientError& e = r.error();
                switch (classify_scan_error(e)) {
                    case ScanErrorKind::Blocked: outcome = BlockedByRealtime{path}; break;
                    case ScanErrorKind::NoPermission:
                        outcome = Failed{path, i18n::tr(i18n::current_lang(), "cli.scan.no_permission")};
                        break;
                    case ScanErrorKind::Other: outcome = Failed{path, client::to_string(e)}; break;
                }
            } else {
                outcome = Scanned{path, std::move(r).value()};
            }
        }
        if (results.send(std::move(outcome)).has_value()) {
            std::lock_guard lk(source.mu);
            --source.alive;
            return;
        }
    }
}

// ------------------------------------------------------------------ printer

std::string action_text(const std::optional<records::Action>& action) {
    const i18n::Lang lang = i18n::current_lang();
    if (!action) return i18n::tr(lang, "action.result.none");
    const records::Action& a = *action;
    switch (a.kind) {
        case records::ActionKind::Blocked: return i18n::tr(lang, "action.result.blocked");
        case records::ActionKind::Quarantined: return i18n::tr_args(lang, "action.result.quarantined", {{"id", a.id}});
        case records::ActionKind::Alerted: return i18n::tr(lang, "action.result.alerted");
        case records::ActionKind::QuarantineFailed:
            return i18n::tr_args(lang, "action.result.quarantine_failed", {{"reason", a.reason}});
        case records::ActionKind::ProtectedBlocked: return i18n::tr(lang, "action.result.protected");
        case records::ActionKind::KilledProcess:
            return i18n::tr_args(lang, "action.result.killed", {{"pid", std::to_string(a.pid)}});
    }
    return i18n::tr(lang, "action.result.alerted");
}

std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Lines of the run, with the progress line (when shown) erased before any
// other line and redrawn later.
class Output {
public:
    explicit Output(const PrintOptions& o) : o_(o) {}

    void out(const std::string& line) { write(o_.out, line); }
    void err(const std::string& line) { write(o_.err, line); }

    void draw_progress(const std::string& text) {
        std::string line = "\r\x1b[K" + text;
        std::fwrite(line.data(), 1, line.size(), o_.err);
        std::fflush(o_.err);
        drawn_ = true;
    }
    void erase_progress() {
        if (!drawn_) return;
        std::fputs("\r\x1b[K", o_.err);
        std::fflush(o_.err);
        drawn_ = false;
    }

private:
    void write(std::FILE* f, const std::string& line) {
        erase_progress();
        // A line that cannot be written is dropped; the counts stay.
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
    const PrintOptions& o_;
    bool drawn_ = false;
};

struct Counters {
    uint64_t files = 0, bytes = 0, threats = 0, blocked = 0, errors = 0;
};

void print_outcome(Output& w, const ScanOutcome& outcome, const PrintOptions& o, Counters& c) {
    const i18n::Lang lang = i18n::current_lang();
    if (const auto* f = std::get_if<Failed>(&outcome)) {
        w.err(scan_tag("cli.scan.tag.error") + scan_text_path(f->path) + ": " + f->message);
        ++c.errors;
        return;
    }
    if (const auto* st = std::get_if<Stopped>(&outcome)) {
        w.err(scan_tag("cli.scan.tag.error") + st->message);
        ++c.errors;
        return;
    }
    if (const auto* b = std::get_if<BlockedByRealtime>(&outcome)) {
        if (o.json) {
            nlohmann::ordered_json j;
            j["path"] = utf8::decode_lossy(b->path);
            j["blocked"] = true;
            w.out(dump(j));
        } else {
            w.out(scan_tag("cli.scan.tag.blocked") + scan_text_path(b->path) + ": " +
                  i18n::tr(lang, "cli.scan.blocked_detail"));
        }
        ++c.blocked;
        return;
    }
    const auto& s = std::get<Scanned>(outcome);
    const records::ScanReport& r = s.result.report;
    if (r.detections.empty()) {
        if (o.json) {
            const std::string p = utf8::decode_lossy(s.path);
            if (o.detalle) {
                nlohmann::ordered_json j;
                j["path"] = p;
                j["clean"] = true;
                w.out(dump(j));
            }
            if (!r.incomplete.empty()) {
                nlohmann::ordered_json j;
                j["path"] = p;
                j["incomplete"] = r.incomplete;
                w.out(dump(j));
            }
        } else {
            const std::string p = scan_text_path(s.path);
            if (o.detalle) w.out(scan_tag("cli.scan.tag.clean") + p);
            for (const auto& note : r.incomplete)
                w.out(scan_tag("cli.scan.tag.partial") + p + ": " + log::escape_control(note));
        }
    } else if (o.json) {
        nlohmann::ordered_json j;
        j["path"] = utf8::decode_lossy(s.path);
        auto written = records::json::table_of<records::ScanResult>().write(s.result);
        if (written) {
            j["result"] = std::move(written).value();
        } else {
            j["result"]["report"] = records::scan_report_to_json(r);
            j["result"]["action"] = nullptr;
        }
        w.out(dump(j));
    } else {
        const std::string p = scan_text_path(s.path);
        for (const auto& d : r.detections) {
            std::string loc;
            if (!d.location.empty()) {
                loc = " [";
                for (std::size_t i = 0; i < d.location.size(); ++i) {
                    if (i) loc += " \u203A ";
                    loc += log::escape_control(d.location[i]);
                }
                loc += "]";
            }
            w.out(scan_tag("cli.scan.tag.threat") + p + loc + ": " + log::escape_control(d.name) + " (" +
                  log::escape_control(d.category) + ", " + std::string(severity_word(d.severity)) + ")");
        }
        w.out(std::string(10, ' ') + "\u2192 " + action_text(s.result.action));
    }
    ++c.files;
    c.bytes += r.size;
    if (!r.detections.empty()) ++c.threats;
}

uint64_t rate_of(uint64_t bytes, double seconds) {
    const double r = static_cast<double>(bytes) / seconds;
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The folder cut from the left to fit the terminal's width.
std::string fit_width(std::string text, std::size_t width) {
    if (width == 0 || utf8::count_code_points(text) <= width) return text;
    std::size_t drop = utf8::count_code_points(text) - width + 1;
    std::size_t pos = 0;
    while (drop > 0 && pos < text.size()) {
        pos += utf8::decode_at(text, pos).len;
        --drop;
    }
    return "\u2026" + text.substr(pos);
}

std::size_t terminal_width(std::FILE* f) {
    struct winsize ws {};
    if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

// ------------------------------------------------------------------ public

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
            return Failed{path, i18n::tr(i18n::current_lang(), "cli.scan.no_permission")};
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

std::string scan_tag(std::string_view key) {
    std::string tag = i18n::tr(i18n::current_lang(), key);
    for (std::size_t n = utf8::count_code_points(tag); n < 10; ++n) tag += ' ';
    return tag;
}

std::string scan_text_path(std::string_view path) { return plain_text(path); }

std::string scan_rate_line(uint64_t files, uint64_t bytes, double seconds) {
    const i18n::Lang lang = i18n::current_lang();
    return i18n::tr_args(lang, "cli.scan.rate",
                         {{"files", i18n::tr_plural(lang, "count.files", static_cast<int64_t>(files))},
                          {"size", format_size(bytes)},
                          {"secs", one_decimal(seconds)},
                          {"rate", format_size(rate_of(bytes, seconds))}});
}

uint8_t print_scan_results(Receiver<ScanOutcome>& results, const PrintOptions& o) {
    const i18n::Lang lang = i18n::current_lang();
    const auto start = Clock::now();
    Output w(o);
    Counters c;
    const bool progress = o.progress_line && !o.json;
    auto last_draw = start;
    auto maybe_draw = [&] {
        const auto now = Clock::now();
        if (now - start < std::chrono::seconds(1) || now - last_draw < std::chrono::milliseconds(250)) return;
        last_draw = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        std::string dir;
        if (o.progress) {
            std::lock_guard lk(o.progress->mu);
            dir = o.progress->current_dir;
        }
        std::string head = i18n::tr_plural(lang, "count.files", static_cast<int64_t>(c.files)) + ", " +
                           format_size(c.bytes) + " (" + format_size(rate_of(c.bytes, secs)) + "/s)  ";
        const std::size_t width = terminal_width(o.err);
        const std::size_t used = utf8::count_code_points(head);
        w.draw_progress(head + fit_width(scan_text_path(dir), width > used + 1 ? width - used - 1 : 1));
    };
    while (true) {
        std::optional<ScanOutcome> next;
        if (progress) {
            auto got = results.recv_timeout(std::chrono::milliseconds(250));
            if (got.error == RecvError::Timeout) {
                maybe_draw();
                continue;
            }
            next = std::move(got.value);
        } else {
            next = results.recv();
        }
        if (!next) break;
        print_outcome(w, *next, o, c);
        if (progress) maybe_draw();
    }
    w.erase_progress();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!(seconds >= 0.001)) seconds = 0.001;
    if (o.json) {
        nlohmann::ordered_json s;
        s["files"] = c.files;
        s["bytes"] = c.bytes;
        s["seconds"] = std::round(seconds * 1000.0) / 1000.0;
        s["threats"] = c.threats;
        s["blocked"] = c.blocked;
        s["errors"] = c.errors;
        nlohmann::ordered_json j;
        j["summary"] = std::move(s);
        w.out(dump(j));
    } else {
        w.out("");
        w.out(scan_rate_line(c.files, c.bytes, seconds));
        w.out(i18n::tr_args(lang, "cli.scan.totals",
                            {{"threats", std::to_string(c.threats)},
                             {"blocked", std::to_string(c.blocked)},
                             {"errors", std::to_string(c.errors)}}));
    }
    if (c.threats + c.blocked > 0) return 1;
    return c.errors > 0 ? 2 : 0;
}

CommandResult cmd_analizar(const client::Backend& backend, const Args& args, std::FILE* out) {
    const bool act = !args.solo_informar;
    const bool daemon = std::holds_alternative<client::Daemon>(backend);
    const unsigned workers =
        scan_worker_count(args.hilos, args.hilos ? std::nullopt : usable_processors(), daemon, ::geteuid() == 0);

    auto [job_tx, job_rx] = make_channel<std::string>(kScanQueueCapacity);
    auto [result_tx, result_rx] = make_channel<ScanOutcome>(kScanQueueCapacity);
    JobSource source;
    source.jobs = std::move(job_rx);

    // Every connection first: a service that refuses one gets no scan at all.
    std::vector<client::Backend> backends;
    backends.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        if (!daemon) {
            backends.push_back(client::Local{std::get<client::Local>(backend)});
            continue;
        }
        auto conn = client::conectar_servicio(client::kSocketPath);
        if (conn.is_err()) return err(std::move(conn).error());
        backends.push_back(client::Daemon{std::move(conn).value()});
    }

    std::string cwd;
    if (char* c = ::getcwd(nullptr, 0)) {
        cwd = c;
        std::free(c);
    }
    ScanProgress progress;
    std::vector<std::thread> threads;
    source.alive = workers;
    for (auto& b : backends)
        threads.emplace_back(scan_worker, std::move(b), std::ref(source), result_tx, act, cwd);

    WalkOptions walk;
    walk.one_file_system = !args.cruzar_montajes;
    walk.homes = user_homes();
    walk.progress = &progress;
    std::thread walker(walk_scan_tree, args.rutas, walk, std::move(job_tx), result_tx);
    result_tx.reset();

    PrintOptions po;
    po.detalle = args.detalle;
    po.json = args.json;
    po.out = out;
    po.err = stderr;
    po.progress_line = !args.json && ::isatty(STDERR_FILENO) == 1;
    po.progress = &progress;
    const uint8_t code = print_scan_results(result_rx, po);
    walker.join();
    for (auto& t : threads) t.join();
    return code;
}

}  // namespace vorlandmere::zivize
