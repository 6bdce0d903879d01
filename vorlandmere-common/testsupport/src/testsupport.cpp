/*
 * Starts and supervises child processes for tests, and supplies the files, sockets, text checks
 * and polling around them. Python scripts go through run_program, which hands the work to
 * run_process and turns its result into a plain status and two strings. Child and HeldChild
 * instead fork directly and own a pid until it has been reaped; a pid of -1 means there is nothing
 * left to kill or wait for. HeldChild also ties parent and child together with two pipes, one
 * carrying the body's text back and one telling the child to end.
 */
#include "vorlandmere/testing/testsupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in this very buffer, so
    // the string holds the real folder name afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vl-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Child Child::spawn(const std::vector<std::string>& argv, const Options& options) {
    // The pointers refer to the caller's strings and are gathered before the fork, which leaves
    // the child only system calls to make before exec. execv needs the closing null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        // A traced process stops with SIGTRAP when its exec succeeds, and the parent's waitpid
        // below sees that stop.
        if (options.stop_at_exec && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // From here on the guard owns the process.
    Child child(pid);
    if (options.stop_at_exec) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Here waitpid has reported an end, not a stop, so the process is already reaped. Clearing
        // the pid keeps the destructor from signalling a number the system may have given to
        // another process.
        if (!WIFSTOPPED(status)) {
            child.pid_ = -1;
            throw std::runtime_error("child did not reach exec: " + argv[0]);
        }
    }
    return child;
}

// The source is left with -1, so its destructor does nothing and only the new owner kills and
// reaps.
Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Child::~Child() {
    // Besides skipping a moved-from guard, this keeps -1 away from kill, where it would address
    // every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

RunResult run_program(const std::vector<std::string>& argv, std::string_view input, int timeout_secs) {
    RunOptions options;
    options.input = std::string(input);
    options.search_path = true;
    options.time_limit = std::chrono::seconds(timeout_secs);
    // Tests compare whole outputs: keep everything they could sensibly write.
    options.stdout_limit = std::size_t{1} << 30;
    options.stderr_limit = std::size_t{1} << 30;
    auto run = run_process(argv, options);
    RunResult r;
    if (run.is_err()) {
        // Only a failure to start becomes a result, with 127 as shells use for a command not
        // found; failures at other stages throw.
        if (run.error().stage != ProcessError::Stage::Start)
            throw std::runtime_error("run_program: " + os_error_text(run.error().code));
        r.status = 127;
        r.err = "spawn failed";
        return r;
    }
    r.status = run->status();
    r.out = std::move(run->out);
    r.err = std::move(run->err);
    return r;
}

const char* python3() {
#ifdef VORLANDMERE_PYTHON3
    return VORLANDMERE_PYTHON3;
#else
    return "/usr/bin/python3";
#endif
}

std::string asan_options_without_leak_check() {
    const char* now = std::getenv("ASAN_OPTIONS");
    std::string value = now != nullptr ? now : "";
    // Options are separated by colons and a later one overrides an earlier one, so the entry goes
    // last: abort_on_error=1 becomes abort_on_error=1:detect_leaks=0.
    if (!value.empty()) value += ':';
    return "ASAN_OPTIONS=" + value + "detect_leaks=0";
}

RunResult run_python(std::string_view script, std::string_view input, const std::vector<std::string>& args) {
    // With -c, the script sees the extra arguments from sys.argv[1] on.
    std::vector<std::string> argv{python3(), "-c", std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

void write_file(const std::string& path, std::string_view contents) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // Inserting an empty file's buffer sets the fail bit on ss, which is harmless here: str()
    // still returns the empty string.
    ss << f.rdbuf();
    return ss.str();
}

std::string read_first_line(int fd, int limit_ms) {
    std::string line;
    // The deadline is fixed once, so output arriving in small pieces cannot stretch the wait: each
    // poll gets only the time that remains.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
}

int free_loopback_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which asks the kernel to pick a free one; getsockname then reads back
    // which it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

bool loopback_accepts(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The probe's connection is closed on return, so a listening server sees a client that
    // connects and leaves without sending anything.
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool seqpacket_socket_accepts(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which comes from the zeroed structure because copy()
    // writes none.
    if (path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

HeldChild::HeldChild(uid_t uid, const std::function<std::string()>& body) {
    // Each side closes the pipe ends it does not use. The parent must drop its write end of the
    // report pipe, or report() would never see end of file.
    int release[2], report[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(release[0]);
        ::close(release[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Bounds a child that hangs. Close to the sanitizer build's test
        // limit (three times 60 s): a sanitized test's child on a busy
        // machine may be slow without being hung.
        ::alarm(170);
        ::close(release[1]);
        ::close(report[0]);
        // The user is switched last: once root is given up, the groups could no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        const std::string text = body();
        // A pipe may take only part of a long text, so the loop continues from what was written.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(121);
            done += static_cast<std::size_t>(n);
        }
        ::close(report[1]);
        // The child waits here, keeping what the body left open, until release() writes its byte
        // or the last write end is closed.
        char go = 0;
        (void)!::read(release[0], &go, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(report[1]);
    release_fd_ = release[1];
    report_fd_ = report[0];
}

HeldChild::~HeldChild() { (void)release(); }

// Reads until the child closes its end, so it blocks while the body is still running. The text is
// consumed: a second call returns an empty string, as does a call after release().
std::string HeldChild::report() {
    std::string text;
    char buf[256];
    for (ssize_t n; report_fd_ >= 0 && (n = ::read(report_fd_, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

int HeldChild::release() {
    // A repeated call, such as the destructor's after an explicit release, returns the stored
    // status without waiting again.
    if (pid_ <= 0) return status_;
    const char go = 'x';
    (void)!::write(release_fd_, &go, 1);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, its own alarm included, gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    for (int* fd : {&release_fd_, &report_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    return status_;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Runs one step past the end with a space in place of a character, so a word that ends the
    // text is stored too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            // Setting bit 0x20 lower-cases an ASCII letter: 'A' is 0x41 and becomes 0x61.
            word += static_cast<char>(c | 0x20);
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    return words;
}

std::vector<std::string> english_words(std::string_view text, std::initializer_list<std::string_view> more) {
    static const std::set<std::string, std::less<>> english = {
        "the",       "failed",    "could", "cannot",    "invalid",  "not",      "with",       "from",     "stream", "did",
        "contain",   "operation", "permitted", "denied", "directory", "such",   "unexpected", "argument", "initialize", "busy"};
    std::string plain;
    // Holds the character that closes the quoted part being skipped, or zero outside one. An
    // opener that is never closed drops the rest of the text.
    char skip = 0;
    for (char c : text) {
        if (skip) {
            if (c == skip) skip = 0;
            continue;
        }
        if (c == '{') skip = '}';
        else if (c == '`' || c == '"') skip = c;
        else plain += c;
    }
    std::vector<std::string> found;
    for (std::string& word : words_of(plain)) {
        bool listed = english.contains(word);
        // words_of gives lower-case words, so entries in either list match only when written in
        // lower case. Repeated words are reported each time they occur, in text order.
        for (std::string_view m : more) listed |= word == m;
        if (listed) found.push_back(std::move(word));
    }
    return found;
}

std::vector<std::string> reader_english_words(std::string_view text) {
    return english_words(text, {"expected", "found", "missing", "key",    "duplicate", "unknown", "variant", "tag",
                                "array",    "object", "string", "integer", "values",   "exactly", "wrong",   "length",
                                "range",    "year",   "outside", "offset", "malformed", "number", "boolean", "value",
                                "nothing",  "name",   "more",   "least",  "most",      "date",    "time",    "trailing"});
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // Asks once more after the time is up, so a condition that came true during the last sleep
        // still counts. With a limit of zero the predicate is still checked.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vorlandmere::testing
