// Fixture trees standing in for /proc, /sys and /etc, and child processes
// that the tests start and always reap.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::rootkit::testing {

// Texts in the tests are the Spanish base catalog's.
inline const bool kSpanish = [] {
    ::setenv("VORLANDMERE_ANV_LANG", "es", 1);
    // The value itself means nothing; it lets a variable's initialiser call setenv, so the
    // language is set during static initialisation, replacing one set by the caller.
    return true;
}();

// A temporary directory whose helpers take paths relative to its root. They are const because they
// change the disk, not the object.
class Tree {
public:
    // The three roots exist from the start, so options() names real folders; a test that wants one
    // missing points the option elsewhere.
    Tree() {
        mkdir("proc");
        mkdir("sys");
        mkdir("etc");
    }
    std::string root() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_ / rel; }

    void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
    // Creates missing parent folders first. The content carries its own length, so text with NUL
    // bytes inside, such as an environ file, can be passed.
    void write(const std::string& rel, std::string_view content) const {
        const auto p = std::filesystem::path(path(rel));
        std::filesystem::create_directories(p.parent_path());
        vorlandmere::testing::write_file(p.string(), content);
    }
    // The target is stored as given and need not exist. An existing entry at `rel` makes symlink
    // fail, which throws.
    void link(const std::string& target, const std::string& rel) const {
        const auto p = std::filesystem::path(path(rel));
        std::filesystem::create_directories(p.parent_path());
        if (::symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink " + rel);
    }
    // Sets the exact mode, since chmod ignores the umask. The path must exist already, as the
    // result is not looked at.
    void chmod(const std::string& rel, mode_t mode) const { ::chmod(path(rel).c_str(), mode); }

    // A process folder with its comm.
    void process(int32_t pid, const std::string& comm) const {
        write("proc/" + std::to_string(pid) + "/comm", comm + "\n");
    }

    // Options over this tree; no probing unless a test sets it up.
    RootkitOptions options() const {
        RootkitOptions o;
        o.proc_root = path("proc");
        o.sys_root = path("sys");
        o.etc_root = path("etc");
        // Both probes answer false whatever they are asked, so the processes of the real machine
        // cannot change a result.
        o.probe = ProcessProbe{[](int32_t) { return false; }, [](const std::string&, int32_t) { return false; }};
        o.pid_max = 1;
        return o;
    }

private:
    vorlandmere::testing::TempDir dir_;
};

// Joins the evidence in the order of the findings. An empty `title_part` takes every finding;
// otherwise the title must contain it, letter case included.
inline std::vector<std::string> evidence_of(const std::vector<Finding>& fs, std::string_view title_part = {}) {
    std::vector<std::string> ev;
    for (const auto& f : fs) {
        if (title_part.empty() || f.title.find(title_part) != std::string::npos) ev.insert(ev.end(), f.evidence.begin(), f.evidence.end());
    }
    return ev;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// A child process killed and reaped when the guard goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Leaves -1 behind so that one guard alone owns the pid. Otherwise the second would signal a
    // number that may belong to another process by then.
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ~Child() { reap(); }

    // Starts argv (a full path) with `env` added to the environment.
    static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            // putenv keeps the pointer instead of copying, which is enough here: the strings live
            // in the child's memory until execv replaces it. The parent's environment stays as it
            // was.
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv needs the null pointer to find the end of the list. It returns only on
            // failure, and _exit then ends the child without running the exit handlers inherited
            // from the parent; the caller of spawn still gets a Child.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return Child(pid);
    }

    pid_t pid() const { return pid_; }
    void reap() {
        // May be called again after the first time. The test also keeps -1 away from kill, where
        // it would mean every process this one may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            // A signal can interrupt the wait; without the retry the child would stay a zombie.
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Waits up to five seconds for a condition on a live process.
inline bool wait_for(const std::function<bool()>& cond) {
    // The steady clock keeps the limit at five seconds even when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline bool maps_contain(pid_t pid, std::string_view text) {
    try {
        // The file cannot be opened once the process is gone. That counts as "not there", so the
        // function can be polled through wait_for.
        return vorlandmere::testing::read_file("/proc/" + std::to_string(pid) + "/maps").find(text) != std::string::npos;
    } catch (...) {
        return false;
    }
}

inline std::string exe_of(pid_t pid) {
    return read_link_lossy("/proc/" + std::to_string(pid) + "/exe").value_or("");
}

}  // namespace vorlandmere::rootkit::testing
