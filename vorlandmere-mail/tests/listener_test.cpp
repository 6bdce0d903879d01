// The listener: binding the Unix and TCP sockets and what is left at the
// socket path, concurrent sessions (miltertest and raw clients), the session
// cap, and the snapshot a connection keeps across a reload. The accept loop
// never returns, so each test leaves it running on a detached thread; every
// test runs in a process of its own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mail_test_support.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/listener.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::mail {
namespace {

using namespace std::chrono_literals;
using Kind = MilterListenError::Kind;
using test::names_in;

// Big-endian, as milter frames want their integers: be(0x1FF) gives the bytes 00 00 01 FF. The
// braces build the string from four chars, so zero bytes are kept and the size is four for any
// value.
std::string be(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Engine and settings as the listener takes them. The settings are filled in before any thread can
// see the holder, so no lock is taken here. With the default Reject, an infected message ends in a
// 'y' frame in the tests below.
EngineHolderPtr holder(config::MailAction action = config::MailAction::Reject) {
    auto h = std::make_shared<milter_engine_holder>();
    h->engine = test::test_engine_ptr();
    auto rt = std::make_shared<MailRuntime>();
    rt->scan_timeout = 30s;
    rt->action = action;
    h->settings = rt;
    return h;
}

// The descriptor moves into the thread, which owns it from then on; the lambda is mutable so that
// it can move it out again. The holder is captured as a shared_ptr, so it outlives the test body
// that made it.
void serve_in_background(UniqueFd listener, EngineHolderPtr h, std::size_t max_connections = kMaxMilterConnections,
                         std::size_t scan_slots = kMaxConcurrentScans, IdleLimits idle = {20s, 20s}) {
    std::thread([fd = std::move(listener), h, max_connections, scan_slots, idle]() mutable {
        serve_milter_connections(std::move(fd), h, ListenerOptions{max_connections, scan_slots, idle});
    }).detach();
}

// The expected message is built from the same catalog key in the process language, so the tests
// hold whatever that language is.
std::string listen_failed_text(const std::string& addr) { return i18n::t("milter.listen_failed", {{"addr", addr}}); }

// A raw milter client: one frame at a time, each read bounded.
class Client {
public:
    // connect() succeeds once the kernel has queued the connection, so a Client in hand does not
    // prove that the listener accepted it; negotiate() does. The zeroed address and the size minus
    // one keep the path NUL-terminated, but a longer path would be cut short.
    static Client unix_socket(const std::string& path) {
        Client c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        return c;
    }
    // The family comes from the address itself, so the same call serves IPv4 and IPv6 listeners.
    static Client tcp(const sockaddr_storage& addr, socklen_t len) {
        Client c(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(c.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
        return c;
    }
    void send(char cmd, std::string_view payload = {}) {
        EXPECT_TRUE(write_all(fd_.get(), milter_frame(cmd, payload)).is_ok());
    }
    // The next frame, or none when nothing came within `wait`.
    std::optional<MilterPacket> frame(std::chrono::milliseconds wait = 20s) {
        // `wait` bounds the four length bytes. The body gets its own 20 seconds, so a short wait
        // for whether anything comes does not cut off a frame that has begun.
        std::string head = read_n(4, wait);
        if (head.size() < 4) return std::nullopt;
        // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
        // otherwise spread its sign over the higher bits. Bytes 00 00 01 02 give 258.
        const uint32_t len = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                             uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
        std::string body = read_n(len, 20s);
        // The length counts the command byte, so a bare command has length 1 and an empty payload.
        // Length 0 would leave no command to read. A timeout, a closed connection and a cut frame
        // all come back as nullopt.
        if (body.size() < len || len == 0) return std::nullopt;
        return MilterPacket{body[0], body.substr(1)};
    }
    // Offers protocol version 6, the action bits 0x1FF and no protocol step flags. With no step
    // offered as skippable or unanswered, the filter replies to each command, which is what
    // message() counts on.
    bool negotiate(std::chrono::milliseconds wait = 20s) {
        send('O', be(6) + be(0x1FF) + be(0));
        auto f = frame(wait);
        return f && f->command == 'O';
    }
    // One message, headers one by one; the frames answering its end.
    std::vector<MilterPacket> message(const std::string& msg) {
        // `msg` must hold a blank line and use bare LF. For "A: 1\nB: 2\n\nx" split is 9: the head
        // is the first 10 characters, with the newline that ends its last header, and the body
        // starts at 11.
        const std::size_t split = msg.find("\n\n");
        // The envelope sender goes out NUL-terminated. The NUL is added as a char because a string
        // literal would be cut at it.
        send('M', std::string("<a@example.org>") + '\0');
        expect_continue();
        std::size_t pos = 0;
        const std::string head = msg.substr(0, split + 1);
        std::vector<std::pair<std::string, std::string>> headers;
        while (pos < head.size()) {
            const std::size_t eol = head.find('\n', pos);
            std::string line = head.substr(pos, eol - pos);
            pos = eol + 1;
            // A folded line belongs to the header before it and keeps its newline and leading
            // blank, so "Subject: a" followed by " b" gives the value "a\n b". The first line must
            // therefore be a real header.
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                headers.back().second += "\n" + line;
                continue;
            }
            const std::size_t colon = line.find(':');
            // Skips the colon and the one blank after it: in "Subject: adjunto" the colon is at 7
            // and the value starts at 9. A line that ends right at its colon would make substr
            // throw.
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        for (auto& [n, v] : headers) {
            send('L', milter_header_payload(n, v));
            expect_continue();
        }
        send('N');
        expect_continue();
        send('B', msg.substr(split + 2));
        expect_continue();
        // The filter may send changes to the message, such as an added header, before its verdict,
        // so frames are gathered until one that ends the exchange.
        send('E');
        std::vector<MilterPacket> out;
        for (;;) {
            auto f = frame();
            if (!f) {
                ADD_FAILURE() << "no verdict";
                return out;
            }
            out.push_back(*f);
            // The final replies: accept, continue, reply code, reject, temporary failure and
            // discard. Other commands, such as 'h' for an added header, are collected and the loop
            // goes on.
            if (std::string_view("acyrtd").find(f->command) != std::string_view::npos) return out;
        }
    }
    void close() { fd_.reset(); }
    // Whether the listener closed the connection within `wait`.
    bool closed_by_peer(std::chrono::milliseconds wait) {
        // poll() also wakes on a hang-up, and the read tells that from data: 0 is an orderly
        // close, ECONNRESET a close with bytes still unread. A byte that does arrive is consumed
        // and counts as not closed.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return false;
        char c;
        const ssize_t r = ::read(fd_.get(), &c, 1);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

private:
    // Takes ownership of the raw descriptor; fd_ closes it when the client goes.
    explicit Client(int fd) : fd_(fd) {}
    void expect_continue() {
        // A wrong or missing reply is recorded but does not stop the message, so one lost answer
        // can cost the full 20 seconds of frame().
        auto f = frame();
        EXPECT_TRUE(f && f->command == 'c');
    }
    // Returns fewer than `n` bytes on timeout, error or end of stream; the callers compare sizes.
    std::string read_n(std::size_t n, std::chrono::milliseconds wait) {
        std::string out;
        // One deadline for the whole read. The time left is worked out anew on each pass, so bytes
        // that trickle in do not extend it.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // A negative timeout would make poll() wait without end, so the check has to come
            // before it.
            if (left.count() <= 0) break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[65536];
            // Never asks for more than is still missing, so the bytes of a following frame stay in
            // the socket for the next call.
            const ssize_t r = ::read(fd_.get(), buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, std::size_t(r));
        }
        return out;
    }
    UniqueFd fd_;
};

std::string eicar_message() {
    // The EICAR test file as an attachment: a harmless sample that scanners report by convention.
    return test::py_message(R"(
m = MIMEMultipart(); m['From'] = 'a@example.org'; m['Subject'] = 'adjunto'
m.attach(MIMEText('hola\n'))
attach(m, eicar, filename='eicar.com')
out(m)
)");
}

// A socket file left at `path`, as a run that ended without cleaning up leaves it.
void leave_socket(const std::string& path) {
    // bind() creates the file, and closing the descriptor does not remove it, so the name stays
    // with nobody listening behind it.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

// ------------------------------------------------------------------ Unix

TEST(MilterUnixListener, MakesTheFolderAndTheSocketIsGroupOnly) {
    testing::TempDir dir;
    const std::string path = dir / "run/vorlandmere-anv/milter.sock";
    log::Capture cap;
    // Under an open umask too, the folders made are not writable by others.
    const mode_t umask_before = ::umask(0);
    // The umask belongs to the whole process. It is zero just for this call and is put back before
    // the first ASSERT, which may leave the test early.
    auto fd = bind_unix_milter_socket(path);
    ::umask(umask_before);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    struct stat st;
    for (const std::string& folder : {dir / "run", dir / "run/vorlandmere-anv"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    // lstat, so that a link at the path would show up as a link and not as the socket it leads to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // The final name stands alone in the folder: the staging name used on the way is gone.
    EXPECT_EQ(names_in(dir / "run/vorlandmere-anv"), std::vector<std::string>{"milter.sock"});
    bool listening = false;
    for (auto& r : cap.records())
        if (r.target == log_target::kMilter && r.message == i18n::t("milter.log.listening"))
            listening = r.fields == log::Fields{{"socket", path}};
    EXPECT_TRUE(listening) << cap.text();

    serve_in_background(std::move(fd).value(), holder());
    Client c = Client::unix_socket(path);
    EXPECT_TRUE(c.negotiate());
}

TEST(MilterUnixListener, OldSocketIsReplaced) {
    testing::TempDir dir;
    const std::string path = dir / "milter.sock";
    leave_socket(path);
    // A second name keeps the old inode alive, so the new socket cannot reuse it.
    ASSERT_EQ(::link(path.c_str(), (dir / "old.sock").c_str()), 0);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    serve_in_background(std::move(fd).value(), holder());
    // The client goes in by path, which shows that the name leads to the new listener and not to
    // the dead socket.
    EXPECT_TRUE(Client::unix_socket(path).negotiate());
}

// The socket is made ready under a staging name beside it; a socket left
// there by a start that died half-way is taken away, not in the way.
TEST(MilterUnixListener, AStagingSocketLeftBehindDoesNotBlockTheStart) {
    testing::TempDir dir;
    const std::string path = dir / "milter.sock";
    const std::string staging = transport::staging_path(path);
    // With an empty name leave_socket would bind an abstract address and leave no file, and the
    // test would prove nothing.
    ASSERT_FALSE(staging.empty());
    leave_socket(staging);
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"milter.sock"});
    serve_in_background(std::move(fd).value(), holder());
    EXPECT_TRUE(Client::unix_socket(path).negotiate());
}

TEST(MilterUnixListener, WhatIsNotASocketStaysAndTheStartFails) {
    struct Case {
        const char* what;
        // A plain function pointer, which lambdas without captures convert to. A failed ASSERT
        // inside one leaves only the lambda; the lstat after the call then stops the test if
        // nothing was made.
        void (*make)(const std::string& path, const std::string& dir);
    };
    const Case cases[] = {
        {"regular file", [](const std::string& p, const std::string&) { testing::write_file(p, "datos"); }},
        {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"link to a socket",
         [](const std::string& p, const std::string& d) {
             // A check that follows links would see a socket here and take the link away as stale.
             leave_socket(d + "/real.sock");
             ASSERT_EQ(::symlink((d + "/real.sock").c_str(), p.c_str()), 0);
         }},
        {"dangling link", [](const std::string& p, const std::string&) { ASSERT_EQ(::symlink("/nowhere", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string path = dir / "milter.sock";
        c.make(path, dir.path());
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::vector<std::string> names_before = names_in(dir.path());
        auto fd = bind_unix_milter_socket(path);
        ASSERT_TRUE(fd.is_err());
        EXPECT_EQ(fd.error().kind, Kind::ListenFailed);
        EXPECT_EQ(fd.error().message, listen_failed_text(path));
        // All four cases report the address as in use, whatever kind of thing is in the way.
        EXPECT_EQ(fd.error().cause, os_error_text(EADDRINUSE));
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // Same inode and mode: the entry was neither replaced by a copy nor given the socket's
        // permissions.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        // Nor is anything left beside it.
        EXPECT_EQ(names_in(dir.path()), names_before);
    }
}

TEST(MilterUnixListener, PathLongerThanASocketAddress) {
    testing::TempDir dir;
    std::string path = dir.path() + "/";
    // sun_path has 108 bytes on Linux, NUL included. The padding fills up to exactly that: after a
    // prefix of 20 characters come 88 letters, and no room is left for the terminator.
    path += std::string(108 - path.size(), 'a');
    ASSERT_EQ(path.size(), 108u);
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_err());
    EXPECT_EQ(fd.error().kind, Kind::ListenFailed);
    EXPECT_EQ(fd.error().message, listen_failed_text(path));
    EXPECT_FALSE(fd.error().cause.empty());

    // One byte shorter still fits, with its terminating NUL.
    path.pop_back();
    auto shorter = bind_unix_milter_socket(path);
    EXPECT_TRUE(shorter.is_ok()) << shorter.error().text();
}

TEST(MilterUnixListener, StaleSocketThatMayNotBeRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    testing::TempDir dir;
    // Others may enter the folder and look at the socket, but only its owner may write to it,
    // which unlinking needs.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "milter.sock";
    leave_socket(path);
    // The child runs as nobody: it may look at the socket but not unlink it
    // from a folder owned by root.
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Exit code 2 reaches the parent through the status check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto fd = bind_unix_milter_socket(path);
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels through the pipe as the kind's number, a newline and the text.
        std::string report = fd.is_ok() ? "ok" : std::to_string(int(fd.error().kind)) + "\n" + fd.error().text();
        (void)vorlandmere::write_all(pipefd[1], report);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // The parent has closed its own write end by now, or this read would not see the end of the
    // data. It comes before waitpid so that the child cannot hang on a full pipe.
    auto report = read_all(pipefd[0]);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(report.is_ok());
    const std::string expected = std::to_string(int(Kind::SocketStale)) + "\n" +
                                 i18n::t("milter.socket_stale", {{"path", path}, {"error", os_error_text(EACCES)}});
    EXPECT_EQ(report.value(), expected);
    struct stat st;
    // The refused socket is still in place.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

TEST(MilterListenAddress, OtherPrefixesAreRefused) {
    for (const char* listen : {"tcp:127.0.0.1:1", "UNIX:/tmp/x.sock", "/tmp/x.sock", ""}) {
        SCOPED_TRACE(listen);
        // Called on the test's own thread: a refused address returns at once with the error,
        // whereas one that was accepted would go on to serve. The prefix is matched by case, so
        // "UNIX:" is refused too.
        MilterListenError e = serve_milter_listen_address(listen, holder());
        EXPECT_EQ(e.kind, Kind::BadListen);
        EXPECT_EQ(e.text(), i18n::t("milter.bad_listen"));
    }
}

// ------------------------------------------------------------------- TCP

sockaddr_storage local_address(int fd, socklen_t& len) {
    sockaddr_storage a{};
    // getsockname takes the room available in `len` and gives back the real size, which the caller
    // then hands to connect().
    len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

// Anything other than IPv6 is read as IPv4. The port is stored in network order, hence ntohs.
uint16_t port_of(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

TEST(MilterTcpListener, LoopbackAddressServes) {
    log::Capture cap;
    auto fd = bind_tcp_milter_socket("127.0.0.1:0");
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    socklen_t len;
    // Port 0 lets the kernel choose, so the client needs the address read back from the socket.
    // The log line checked below still shows the address as it was configured.
    sockaddr_storage a = local_address(fd.value().get(), len);
    EXPECT_EQ(a.ss_family, AF_INET);
    bool listening = false;
    for (auto& r : cap.records())
        if (r.message == i18n::t("milter.log.listening"))
            listening = r.fields == log::Fields{{"direccion", "127.0.0.1:0"}};
    EXPECT_TRUE(listening) << cap.text();

    serve_in_background(std::move(fd).value(), holder());
    Client c = Client::tcp(a, len);
    ASSERT_TRUE(c.negotiate());
    auto verdict = c.message(eicar_message());
    ASSERT_FALSE(verdict.empty());
    EXPECT_EQ(verdict.back().command, 'y');
}

TEST(MilterTcpListener, LocalhostBindsTheFirstAddressTheResolverGives) {
    // Python's resolver is the oracle for the order.
    auto r = testing::run_python(
        "import socket\nprint(socket.getaddrinfo('localhost', 0, type=socket.SOCK_STREAM)[0][0] == socket.AF_INET6)");
    ASSERT_EQ(r.status, 0) << r.err;
    auto fd = bind_tcp_milter_socket("localhost:0");
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    socklen_t len;
    sockaddr_storage a = local_address(fd.value().get(), len);
    // Which family comes first depends on the machine, so neither is assumed.
    EXPECT_EQ(a.ss_family, r.out == "True\n" ? AF_INET6 : AF_INET);
    serve_in_background(std::move(fd).value(), holder());
    EXPECT_TRUE(Client::tcp(a, len).negotiate());
}

TEST(MilterTcpListener, UnknownHostGivesTheResolversText) {
    // The .invalid domain is reserved and does not resolve. The text is printed without a newline
    // so that it can be compared as it is.
    auto r = testing::run_python(R"(
import socket
try:
    socket.getaddrinfo('no.such.host.invalid', 1, type=socket.SOCK_STREAM)
except socket.gaierror as e:
    print(e.strerror, end='')
)");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    auto fd = bind_tcp_milter_socket("no.such.host.invalid:1");
    ASSERT_TRUE(fd.is_err());
    EXPECT_EQ(fd.error().kind, Kind::ListenFailed);
    EXPECT_EQ(fd.error().message, listen_failed_text("no.such.host.invalid:1"));
    EXPECT_EQ(fd.error().cause, r.out);
}

TEST(MilterTcpListener, PortInUseGivesTheBindError) {
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port is 0 in the address, so the kernel picks a free one. Listening on it matters: Linux
    // then refuses the bind even to a socket that sets SO_REUSEADDR.
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t len;
    const std::string addr = "127.0.0.1:" + std::to_string(port_of(local_address(taken.get(), len)));
    auto fd = bind_tcp_milter_socket(addr);
    ASSERT_TRUE(fd.is_err());
    EXPECT_EQ(fd.error().message, listen_failed_text(addr));
    EXPECT_EQ(fd.error().cause, os_error_text(EADDRINUSE));
}

// The cause is the filter's own text, in the process language like the
// message it follows (the administrator reads both on one line).
TEST(MilterTcpListener, MalformedAddresses) {
    // `cause` is a catalog key, looked up when compared. A missing colon counts as no port, also
    // after a closing bracket; a name, an empty port and 70000, above the limit of 65535, count as
    // bad ports.
    const struct {
        const char* addr;
        const char* cause;
    } cases[] = {
        {"127.0.0.1", "milter.listen.no_port"},      {"[::1]8890", "milter.listen.no_port"},
        {"127.0.0.1:smtp", "milter.listen.bad_port"}, {"127.0.0.1:70000", "milter.listen.bad_port"},
        {"127.0.0.1:", "milter.listen.bad_port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto fd = bind_tcp_milter_socket(c.addr);
        ASSERT_TRUE(fd.is_err());
        EXPECT_EQ(fd.error().message, listen_failed_text(c.addr));
        EXPECT_EQ(fd.error().cause, i18n::t(c.cause));
    }
}

// ------------------------------------------------------------- sessions

TEST(MilterListenerSessions, TwoMiltertestRunsOverlap) {
    testing::TempDir dir;
    const std::string path = dir / "milter.sock";
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    serve_in_background(std::move(fd).value(), holder());

    // A opens its session and gets a verdict, then holds the connection
    // open until B has had its whole session, then asks again.
    const std::string message =
        "if mt.mailfrom(conn, '<a@example.org>') ~= nil then error('mailfrom') end\n"
        "if mt.header(conn, 'Subject', 'hola') ~= nil then error('header') end\n"
        "if mt.eoh(conn) ~= nil then error('eoh') end\n"
        "if mt.bodystring(conn, 'hola mundo\\n') ~= nil then error('body') end\n"
        "if mt.eom(conn) ~= nil then error('eom') end\n"
        "if not mt.eom_check(conn, MT_HDRADD, 'X-VorlandMere', 'limpio') then error('no header') end\n"
        "if mt.getreply(conn) ~= SMFIR_ACCEPT then error('not accepted') end\n";
    // `conn` is a Lua global, so the message text can be run twice in one script over the same
    // connection.
    const std::string connect = "conn = mt.connect('unix:" + path + "', 5, 0.2)\n"
                                "if conn == nil then error('connect') end\n"
                                "mt.set_timeout(20)\n"
                                "if mt.conninfo(conn, 'localhost', '127.0.0.1') ~= nil then error('conninfo') end\n";
    // The scripts signal each other through flag files. 300 tries 0.1 seconds apart give about 30
    // seconds, after which the script fails by itself, within the 60 seconds each run is allowed.
    auto wait_for = [&](const std::string& flag) {
        return "for i = 1, 300 do if io.open('" + (dir / flag) + "') then break end mt.sleep(0.1) end\n"
               "if not io.open('" + (dir / flag) + "') then error('no " + flag + "') end\n";
    };
    auto mark = [&](const std::string& flag) { return "io.open('" + (dir / flag) + "', 'w'):close()\n"; };
    // If sessions were served one after another, B could not finish while A holds its connection,
    // and A would give up waiting for b-done.
    testing::write_file(dir / "a.lua", connect + message + mark("a-open") + wait_for("b-done") + message +
                                           "mt.disconnect(conn)\n");
    testing::write_file(dir / "b.lua", wait_for("a-open") + connect + message + "mt.disconnect(conn)\n" + mark("b-done"));
    testing::RunResult a, b;
    // Each thread writes its own result, and both are read after the joins, so no lock is needed.
    std::thread ta([&] { a = testing::run_program({"miltertest", "-s", dir / "a.lua"}, {}, 60); });
    std::thread tb([&] { b = testing::run_program({"miltertest", "-s", dir / "b.lua"}, {}, 60); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(b.status, 0) << b.out << b.err;
}

TEST(MilterListenerSessions, CapHoldsTheNextConnectionInTheBacklog) {
    testing::TempDir dir;
    const std::string path = dir / "milter.sock";
    log::Capture cap;
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    serve_in_background(std::move(fd).value(), holder(), 2);

    Client first = Client::unix_socket(path);
    ASSERT_TRUE(first.negotiate());
    Client second = Client::unix_socket(path);
    ASSERT_TRUE(second.negotiate());
    Client third = Client::unix_socket(path);  // the kernel completes it in the backlog
    // Sent without negotiate(), which would wait for the answer. The bytes stay in the kernel's
    // buffer until the listener accepts the connection, and the same request is answered once the
    // first client has gone.
    third.send('O', be(6) + be(0x1FF) + be(0));
    EXPECT_FALSE(third.frame(1500ms)) << "answered while two sessions were open";
    first.close();
    auto reply = third.frame(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, 'O');
    EXPECT_TRUE(second.negotiate());  // a session in progress is unaffected

    std::vector<log::Capture::Record> full;
    for (auto& r : cap.records())
        if (r.message == i18n::t("milter.log.sessions_full")) full.push_back(r);
    // Exactly one warning for the whole wait; a line for each pass of a waiting loop would show up
    // here.
    ASSERT_EQ(full.size(), 1u) << cap.text();
    EXPECT_EQ(full[0].level, log::Level::Warn);
    EXPECT_EQ(full[0].fields, (log::Fields{{"max", "2"}}));
    EXPECT_EQ(full[0].target, log_target::kMilter);
}

TEST(MilterListenerSessions, ThreadThatCannotStartClosesTheConnectionAndFreesTheSlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    testing::TempDir dir;
    // The child binds after giving up root, so it needs leave to create files in this folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "milter.sock";
    int logpipe[2];
    ASSERT_EQ(::pipe2(logpipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The listener as nobody with no room for another thread: every
        // connection thread fails to start. One slot, so a slot that was
        // not given back would leave the next connection waiting.
        ::dup2(logpipe[1], STDERR_FILENO);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto fd = bind_unix_milter_socket(path);
        if (fd.is_err()) ::_exit(3);
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv("JOURNAL_STREAM");
        ::unsetenv("VORLANDMERE_ANV_LOG");
        log::init_logging("info");
        // The limit counts the user's threads, and the one already running uses it up, so starting
        // another fails with EAGAIN. Root is exempt, which is why the user is switched first.
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
        serve_milter_connections(std::move(fd).value(), holder(), ListenerOptions{1, 1, {20s, 20s}});
    }
    ::close(logpipe[1]);
    // The child serves until it is killed. A destructor does it, so an early return from the test
    // leaves neither a running process nor a zombie.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};

    auto connect = [&] {
        for (int i = 0; i < 200; ++i) {
            struct stat st;
            // Waits for the socket with its final mode, up to 200 times 50 ms, or 10 seconds. If
            // it does not appear, the connect below records the failure.
            if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0660) break;
            std::this_thread::sleep_for(50ms);
        }
        return Client::unix_socket(path);
    };
    // The first turn shows the close, the second that the only slot came back.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Closed without a word, before the client has said anything.
        Client c = connect();
        EXPECT_TRUE(c.closed_by_peer(10s));
    }

    // The written line words the system error in the process language.
    const std::string rejected = i18n::t("milter.log.connection_rejected") + " error=" + i18n::os_error_text(EAGAIN);
    std::string log;
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t found = 0;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{logpipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t r = ::read(logpipe[0], buf, sizeof buf);
            // The end of the pipe means the child is gone; no more lines can come.
            if (r <= 0) break;
            log.append(buf, std::size_t(r));
        }
        found = 0;
        // A line may arrive split over two reads, so the whole text is counted afresh each time
        // instead of just the new part.
        for (std::size_t at = log.find(rejected); at != std::string::npos; at = log.find(rejected, at + 1)) ++found;
        if (found == 2) break;
    }
    ::close(logpipe[0]);
    EXPECT_EQ(found, 2u) << log;
}

TEST(MilterListenerSessions, ConnectionKeepsTheSettingsItWasAcceptedWith) {
    testing::TempDir dir;
    const std::string path = dir / "milter.sock";
    EngineHolderPtr h = holder(config::MailAction::Reject);
    auto fd = bind_unix_milter_socket(path);
    ASSERT_TRUE(fd.is_ok()) << fd.error().text();
    serve_in_background(std::move(fd).value(), h);
    const std::string infected = eicar_message();

    Client before = Client::unix_socket(path);
    // The answer proves that the connection was accepted before the settings change; connecting
    // alone would leave that open.
    ASSERT_TRUE(before.negotiate());
    {
        // What a reload installs: new settings behind the holder's lock.
        auto tag = std::make_shared<MailRuntime>(*h->settings);
        // The change goes into a copy. Altering the shared object would reach the open connection
        // too, since it may hold the same pointer.
        tag->action = config::MailAction::Tag;
        // Exclusive, because connection threads may be reading the holder. It is released at the
        // end of the block, before the next message.
        std::unique_lock<std::shared_mutex> lock(h->current_mu);
        h->settings = tag;
    }
    // Two messages on the one connection: the old settings last as long as the connection does,
    // not just for its first message.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto v = before.message(infected);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back().command, 'y');
    }
    Client after = Client::unix_socket(path);
    ASSERT_TRUE(after.negotiate());
    auto v = after.message(infected);
    // Under Tag the infected message is let through: one frame adds a header, the next accepts,
    // where Reject answered 'y'.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].command, 'h');
    EXPECT_EQ(v[1].command, 'a');
}

}  // namespace
}  // namespace vorlandmere::mail
