// Helpers for the test binaries only: temporary folders, running programs
// (the Python oracle among them) and reading files back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a bare name looked up in PATH's absolute folders) with the
// given standard input, killing it and what it started after `timeout_secs`.
RunResult run_program(const std::vector<std::string>& argv, std::string_view input = {}, int timeout_secs = 30);

// "ASAN_OPTIONS=..." for a child run under strace or where it may not start
// a thread: a sanitizer build's leak check at exit needs to trace the
// process with a thread of its own, and would end such a child with an error
// of its own. The other options of the environment are kept; in a normal
// build the entry changes nothing.
std::string asan_options_without_leak_check();

// True in a build with AddressSanitizer: its shadow memory and the freed
// blocks it holds back make a bound on a process's memory meaningless, so
// tests of such bounds skip there.
inline constexpr bool kMemoryIsSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The interpreter the tests use as an oracle: Debian's, never the first
// python3 on PATH.
const char* python3();
// Runs a Python script given as text, with `args` after it.
RunResult run_python(std::string_view script, std::string_view input = {}, const std::vector<std::string>& args = {});

// A child process started by the test, killed and reaped when the guard goes.
class Child {
public:
    struct Options {
        std::string cwd;            // the child's working folder; the test's own when empty
        bool stop_at_exec = false;  // traced, held right after exec: its cmdline, cwd and exe are final and nothing has run
    };
    // Starts argv[0] (a path) with the arguments after it; throws when it
    // cannot be started or, held at exec, did not reach it.
    static Child spawn(const std::vector<std::string>& argv, const Options& options);
    static Child spawn(const std::vector<std::string>& argv) { return spawn(argv, Options{}); }

    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();
    pid_t pid() const { return pid_; }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// A forked copy of the test switched to `uid` (its group the same, no
// supplementary groups) that runs `body` and hands back its text; the child
// then stays, holding whatever `body` left open, until released. For callers
// of another user that must keep connections while the test goes on. Needs
// root; the child ends within 60 s whatever happens.
class HeldChild {
public:
    HeldChild(uid_t uid, const std::function<std::string()>& body);
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    ~HeldChild();  // releases it
    // The body's text, once it is done ("" when the child failed first).
    std::string report();
    // Lets the child end and gives its exit status (-1 when it did not end
    // normally).
    int release();

private:
    pid_t pid_ = -1;
    int release_fd_ = -1, report_fd_ = -1;
    int status_ = -1;
};

void write_file(const std::string& path, std::string_view contents);
std::string read_file(const std::string& path);

// What a helper program prints first on `fd` (its readiness line), up to and
// including the first line feed, or whatever came before `limit_ms` ran out
// or the pipe closed.
std::string read_first_line(int fd, int limit_ms);

// A loopback TCP port that was free a moment ago (bound, read, closed), or
// -1; for helper servers (openssl s_server, Postfix) given a port to listen
// on.
int free_loopback_port();
// Whether something accepts connections on the loopback port now.
bool loopback_accepts(int port);
// Whether something listens on the local SOCK_SEQPACKET socket now: its
// file appears at bind, a moment before the listen.
bool seqpacket_socket_accepts(const std::string& path);

// The words of `text`, ASCII letters lower-cased: runs of letters, where a
// byte of a multi-byte character belongs to the word ("válido" is one word,
// never "v" and "lido"). For tests that look for English words left in a
// text of another language.
std::vector<std::string> words_of(std::string_view text);

// The English words of a text shown in another language: the words an
// English fragment (a C library error, a toolkit's message) is made of, and
// `more` of the caller's, among the words outside backticks, double quotes
// and catalog placeholders ({name}), which are code and data, not words.
std::vector<std::string> english_words(std::string_view text, std::initializer_list<std::string_view> more = {});
// The same with the words of the JSON readers' English errors ("missing",
// "key", "expected", ...), for texts that word a reading error.
std::vector<std::string> reader_english_words(std::string_view text);

// Polls `pred` every 20 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace vorlandmere::testing
