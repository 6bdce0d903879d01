#include "vorlandmere/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/unique_fd.hpp"

extern char** environ;

namespace vorlandmere {

namespace {

using Clock = std::chrono::steady_clock;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The spawn settings; destroyed with the object.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One output stream of the child: kept up to its limit, the rest dropped.
struct Stream {
    UniqueFd fd;
    std::string* into;
    std::size_t limit;
    bool* cut;

    // Reads what is there; false with errno on a read error. The descriptor
    // is closed at the end of the stream.
    bool drain() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                const auto got = static_cast<std::size_t>(n);
                const std::size_t room = limit - std::min(limit, into->size());
                into->append(buf, std::min(room, got));
                if (got > room) *cut = true;
                continue;
            }
            if (n == 0) {
                fd.reset();
                return true;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
};

// Writes to the child's standard input without this process dying of
// SIGPIPE when the child stops reading: the signal is blocked in this thread
// while the child runs, and one this thread raised is taken back.
class StdinFeeder {
public:
    StdinFeeder(UniqueFd fd, std::string_view text) : fd_(std::move(fd)), text_(text) {
        if (text_.empty()) {
            fd_.reset();
            return;
        }
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pipe_was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        masked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_) == 0;
    }
    ~StdinFeeder() {
        fd_.reset();
        if (!masked_) return;
        if (raised_pipe_ && !pipe_was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    StdinFeeder(const StdinFeeder&) = delete;
    StdinFeeder& operator=(const StdinFeeder&) = delete;

    bool open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Writes what the pipe takes. A child that closed its input has read all
    // it wants: that ends the feeding, it is no failure.
    void feed() {
        while (written_ < text_.size()) {
            const ssize_t n = ::write(fd_.get(), text_.data() + written_, text_.size() - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EPIPE) raised_pipe_ = true;
            break;
        }
        fd_.reset();
    }

private:
    UniqueFd fd_;
    std::string_view text_;
    std::size_t written_ = 0;
    sigset_t old_mask_{};
    bool masked_ = false;
    bool pipe_was_pending_ = false;
    bool raised_pipe_ = false;
};

// Kills the child's group. The child is still unreaped here, so its id
// cannot have been reused as another group's.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void reap(pid_t pid, RunOutput& out) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(st)) out.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
}

int poll_timeout_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (;;) {
        const auto colon = path_list.find(':');
        const std::string_view dir = path_list.substr(0, colon);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = join_path(dir, name);
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return find_program(name, path);
}

bool is_service_manager_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view v : {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "WATCHDOG_PID",
                               "WATCHDOG_USEC"})
        if (name == v) return true;
    return false;
}

std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!is_service_manager_variable(*e)) env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

Result<RunOutput, ProcessError> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    using Stage = ProcessError::Stage;
    if (argv.empty()) return err(ProcessError{Stage::Start, EINVAL});
    std::string program = argv[0];
    if (options.search_path && program.find('/') == std::string::npos) {
        auto found = find_program(program);
        if (!found) return err(ProcessError{Stage::Start, ENOENT});
        program = std::move(*found);
    }

    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
    if ((options.input && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return err(ProcessError{Stage::Start, errno});

    SpawnSetup setup;
    if (options.input) {
        posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
    // Whatever else this process has open, with or without close-on-exec,
    // is none of the child's business.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A group of its own, so that the kill at the limit also ends what the
    // child started; and the signal state of a fresh program, not whatever
    // this thread blocks or this process ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto deadline = Clock::now() + options.time_limit;
    pid_t pid = -1;
    std::vector<char*> env = child_environment();
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (rc != 0) return err(ProcessError{Stage::Start, rc});

    RunOutput out;
    auto fail = [&](int code) -> Result<RunOutput, ProcessError> {
        kill_group(pid);
        reap(pid, out);
        return err(ProcessError{Stage::Run, code});
    };

    // Tells when the child ends without reaping it, so that it can be
    // waited for in the same poll as the pipes.
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd) return fail(errno);
    if (!set_nonblocking(out_r.get()) || !set_nonblocking(err_r.get()) || (in_w && !set_nonblocking(in_w.get())))
        return fail(errno);

    Stream streams[2] = {{std::move(out_r), &out.out, options.stdout_limit, &out.out_cut},
                         {std::move(err_r), &out.err, options.stderr_limit, &out.err_cut}};
    StdinFeeder feeder(std::move(in_w), options.input ? std::string_view(*options.input) : std::string_view());
    bool exited = false;
    while (!exited || streams[0].fd || streams[1].fd) {
        const int wait_ms = poll_timeout_ms(deadline);
        if (wait_ms == 0) {
            out.timed_out = true;
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        int in_at = -1, stream_at[2] = {-1, -1}, pid_at = -1;
        if (feeder.open()) {
            in_at = static_cast<int>(n);
            fds[n++] = {feeder.fd(), POLLOUT, 0};
        }
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].fd) continue;
            stream_at[i] = static_cast<int>(n);
            fds[n++] = {streams[i].fd.get(), POLLIN, 0};
        }
        if (!exited) {
            pid_at = static_cast<int>(n);
            fds[n++] = {pidfd.get(), POLLIN, 0};
        }
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (in_at >= 0 && fds[in_at].revents != 0) feeder.feed();
        for (int i = 0; i < 2; ++i) {
            if (stream_at[i] >= 0 && fds[stream_at[i]].revents != 0 && !streams[i].drain()) return fail(errno);
        }
        if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
    }
    if (out.timed_out) kill_group(pid);
    streams[0].fd.reset();
    streams[1].fd.reset();
    reap(pid, out);
    return out;
}

}  // namespace vorlandmere
