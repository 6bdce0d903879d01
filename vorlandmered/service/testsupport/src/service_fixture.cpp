/*
 * Builds the surroundings a service test needs and runs the program inside them. A Sandbox has to
 * come before any file is written under its root, because its constructor mounts a fresh tmpfs
 * there that would hide earlier files. A ServiceProcess started afterwards inherits the sandbox's
 * namespaces through fork and writes its output to files that can be read back while it still
 * runs. The child's end is recorded once in status_, which wait(), running() and the destructor
 * share to know whether the pid is still theirs to reap.
 */
#include "vorlandmere/service/testing/service_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorlandmere::service::testing {

namespace {

struct Section {
    std::string name;
    std::vector<std::string> lines;
};

// Escapes the double quote and the backslash and passes other characters unchanged: a"b comes out
// as "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Only spaces are trimmed, so "enabled = false" and "enabled=true" both give "enabled". A line
// without '=' is its own key, since npos makes substr take the whole line.
std::string key_of(const std::string& line) {
    const auto eq = line.find('=');
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    while (!k.empty() && k.front() == ' ') k.erase(k.begin());
    return k;
}

// The reason comes from errno, so `ok` has to be the direct result of a call that sets it.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A new network namespace has only a loopback device, and that one down:
// the local fakes the tests serve on 127.0.0.1 need it up.
void loopback_up() {
    const auto r = vorlandmere::testing::run_program({"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (r.status != 0) throw std::runtime_error("lo up: " + r.err);
}

}  // namespace

std::string test_config_text(const std::string& root, const ConfigOverrides& overrides) {
    std::vector<Section> sections = {
        {"realtime", {"enabled = false"}},
        {"engine", {"signatures_dir = " + quoted(root + "/signatures"), "local_rules_dir = " + quoted(root + "/rules.d")}},
        {"quarantine", {"dir = " + quoted(root + "/quarantine")}},
        {"logging", {"events_file = " + quoted(root + "/log/events.jsonl")}},
        {"updates", {"enabled = false"}},
        {"sensors", {"enabled = false"}},
        {"console", {"enabled = false"}},
        {"telemetria", {"enabled = false"}},
        {"firewall", {"enabled = false"}},
    };
    // With {"realtime", {"enabled = true"}} the default line is replaced. A section name not
    // listed above is appended after the defaults.
    for (const auto& [name, lines] : overrides) {
        auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == name; });
        // The iterator is taken from insert because growing the vector invalidates the old one.
        if (it == sections.end()) it = sections.insert(sections.end(), Section{name, {}});
        for (const auto& line : lines) {
            // The search also sees lines added by this same override, so a repeated key keeps its
            // last value and appears once; TOML does not allow a key twice in a table.
            auto same = std::find_if(it->lines.begin(), it->lines.end(),
                                     [&](const std::string& l) { return key_of(l) == key_of(line); });
            if (same != it->lines.end()) {
                *same = line;
            } else {
                it->lines.push_back(line);
            }
        }
    }
    std::string out;
    for (const auto& s : sections) {
        out += "[" + s.name + "]\n";
        for (const auto& l : s.lines) out += l + "\n";
        out += "\n";
    }
    return out;
}

// Can be called again on the same root: folders that already exist stay as they are and the
// configuration is written anew.
std::string write_test_config(const std::string& root, const ConfigOverrides& overrides) {
    ::mkdir((root + "/signatures").c_str(), 0755);
    ::mkdir((root + "/rules.d").c_str(), 0755);
    const std::string path = root + "/vorlandmere-anv.toml";
    vorlandmere::testing::write_file(path, test_config_text(root, overrides));
    ::chmod(path.c_str(), 0644);
    return path;
}

bool running_as_root() { return ::geteuid() == 0; }

// unshare moves only the calling thread, and threads and children made later inherit its
// namespaces; this is why no other thread may be running yet.
Sandbox::Sandbox() {
    // The network namespace too: with the firewall off, the service deletes
    // its table at every start and reload, and a status request lists it;
    // in the machine's namespace that would be the machine's rule set.
    check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
    loopback_up();
    // Has to precede the tmpfs mounts: while mounts are still shared, they would propagate back to
    // the machine's namespace.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
    for (const char* dir : {"/run", "/var/lib", "/var/log"})
        check(::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, std::string("tmpfs on ") + dir);
    check(::mount("tmpfs", root().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "tmpfs on " + root());
}

// Runs before tmp_ is destroyed, since a folder that is still a mount point cannot be removed. The
// detach works even while files there are open.
Sandbox::~Sandbox() { ::umount2(root().c_str(), MNT_DETACH); }

ServiceProcess::ServiceProcess(const std::string& program, const ServiceOptions& o, const std::string& out_dir)
    : out_path_(out_dir + "/stdout"), err_path_(out_dir + "/stderr") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = o.env;
    // The name keeps its '=', so a caller's "PATHS=x" does not count as PATH, while "PATH=/x"
    // suppresses the default.
    for (std::string fallback : {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VORLANDMERE_ANV_LANG=es", "JOURNAL_STREAM=8:1"}) {
        const std::string name = fallback.substr(0, fallback.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); }))
            env.push_back(fallback);
    }
    std::vector<char*> cargv, cenv;
    // These pointers reach into argv and env, so neither may change from here until execve.
    // Building them before the fork keeps allocation out of the child.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errf = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(out >= 0 && errf >= 0, "output files");

    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    // Only the parent leaves the constructor. Each path of the child ends in execve or _exit, so
    // it never returns into the test.
    if (pid_ > 0) {
        ::close(out);
        ::close(errf);
        return;
    }
    // Child: only async-signal-safe calls from here on.
    ::dup2(out, 1);
    ::dup2(errf, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Set while the child still has its first uid, because raising a hard limit needs privilege.
    // The separate _exit codes from here on tell through wait() which step failed.
    if (o.nofile) {
        rlimit lim{o.nofile->first, o.nofile->second};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(121);
    }
    auto become_service = [&] {
        if (o.uid != 0) {
            // The order matters: after setuid to an ordinary user, the process may no longer
            // change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(o.uid) != 0) ::_exit(122);
        }
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    };
    if (!o.new_pid_namespace) become_service();

    // A new pid namespace takes effect for children. Its first process gets
    // a mount namespace and a /proc of its own and starts the service in a
    // further mount namespace, so the service's differs from process 1's as
    // under a unit that isolates files. Each forwarder passes the stop
    // signals on and ends with its child's status.
    sigset_t set, old;
    // sigwait needs these signals blocked, and blocking them before the forks keeps one that
    // arrives early pending instead of lost. The inner forwarder inherits the mask.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &set, &old);
    auto forward_until_exit = [&](pid_t child) {
        for (;;) {
            int sig = 0;
            ::sigwait(&set, &sig);
            if (sig == SIGCHLD) {
                int status = 0;
                // SIGCHLD can also come from a stopped child or from an orphan handed to process
                // 1, so the loop ends only when this child was reaped. A child killed by SIGKILL
                // gives 128 + 9 = 137.
                if (::waitpid(child, &status, WNOHANG) == child)
                    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            } else {
                ::kill(child, sig);
            }
        }
    };
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(123);
    const pid_t first = ::fork();
    if (first < 0) ::_exit(124);
    if (first > 0) forward_until_exit(first);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(125);
    const pid_t service = ::fork();
    if (service < 0) ::_exit(124);
    if (service > 0) forward_until_exit(service);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(126);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    // A signal mask survives execve; without the restore just above, the service would start with
    // its stop signals blocked.
    become_service();
}

// A status_ of -2 means the child has not been reaped. Once wait() has stored a result, the pid
// may belong to another process and must not be killed.
ServiceProcess::~ServiceProcess() {
    if (status_ == -2 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// With new_pid_namespace the signal reaches the outer forwarder, which passes on SIGTERM and
// SIGINT only.
void ServiceProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool ServiceProcess::running() const {
    if (status_ != -2) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so wait() can still collect its status. si_pid stays
    // 0 while the child has not ended.
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Polls every 10 ms and keeps the result, so later calls return the same value, including -1 after
// a timeout. Death by SIGTERM gives 128 + 15 = 143.
int ServiceProcess::wait(int timeout_secs) {
    if (status_ != -2) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            status_ = -1;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServiceProcess::out() const { return vorlandmere::testing::read_file(out_path_); }
std::string ServiceProcess::err() const { return vorlandmere::testing::read_file(err_path_); }

// Does not throw: an address too long for sun_path, or a failed socket or bind, leaves fd_ at -1
// and bound() false.
NotifyReceiver::NotifyReceiver(std::string address) : address_(std::move(address)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address_.starts_with('@')) {
        const std::string name = address_.substr(1);
        if (name.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        // An abstract name starts with the zero byte left at sun_path[0] and is not terminated, so
        // the length must be exact: "@abcd" gives 2 + 1 + 4 = 7. Counting more would make trailing
        // zeros part of the name.
        len = static_cast<socklen_t>(sizeof a.sun_family + 1 + name.size());
    } else {
        if (address_.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, address_.data(), address_.size());
        len = static_cast<socklen_t>(sizeof a.sun_family + address_.size() + 1);
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

NotifyReceiver::~NotifyReceiver() {
    if (fd_ >= 0) ::close(fd_);
    // A path socket leaves its file behind after close; an abstract one has none.
    if (!address_.starts_with('@')) ::unlink(address_.c_str());
}

std::optional<std::string> NotifyReceiver::receive(int timeout_ms, bool extensions) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Recomputed on each pass, so skipped extension requests do not prolong the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The clamp to 0 matters because a negative timeout makes poll wait forever; 0 still picks
        // up a datagram already queued.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        std::string message(buf, static_cast<std::size_t>(n));
        if (extensions || !message.starts_with("EXTEND_TIMEOUT_USEC=")) return message;
    }
}

// The returned lines carry no newline, and a last line without one is searched too.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace vorlandmere::service::testing
