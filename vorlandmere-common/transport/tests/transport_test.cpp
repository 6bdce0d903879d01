/*
 * Runs the transport's listen, accept, connect, send and receive calls against real Unix sockets
 * in temporary folders. The fixture cases start from a connected pair made on one thread and look
 * at packets and the descriptors passed with them; the path cases open their own listeners, since
 * the path, its folder or the queue is what they vary. Input the transport would not produce
 * itself comes from raw system calls. Failures are told apart by system error code or by message
 * key, and descriptor leaks by counting the process's open descriptors before and after.
 */
#include "vorlandmere/transport/transport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using vorlandmere::UniqueFd;
using vorlandmere::testing::TempDir;
namespace i18n = vorlandmere::i18n;
using namespace vorlandmere::transport;

namespace {

// Meant for comparing a count taken before a step with one taken after it. Eleven entries besides
// the dot ones give 10, and -1 means the folder could not be opened.
int open_fd_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the listing's own descriptor
}

// Tells which file is behind a descriptor. A descriptor received over a socket gets a new number,
// so only the inode can show that it is the file that was sent. A failed fstat gives 0.
ino_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A sender that does what the transport never does: several descriptors in
// one packet, or a payload over the limit through a raised send buffer.
void raw_send(int fd, std::string_view payload, const std::vector<int>& fds) {
    // iovec has no const form; sendmsg only reads through the pointer.
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE counts the header and the padding after the data, while cmsg_len below leaves the
    // trailing padding out. For one int on 64-bit Linux that is 24 bytes of buffer and a length of
    // 20.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(payload.size())) << std::strerror(errno);
}

// A listening socket in a fresh folder with one connected pair.
class Connection : public ::testing::Test {
protected:
    // The order matters: the kernel completes the connect as soon as the listener has room in its
    // queue, so one thread can connect first and accept afterwards. A fatal failure here keeps the
    // test body from running.
    void SetUp() override {
        path_ = dir_ / "run/ctl.sock";
        auto l = listen_control_socket(path_);
        ASSERT_TRUE(l) << to_string(l.error());
        listener_ = std::move(*l);
        auto c = connect_control_socket(path_);
        ASSERT_TRUE(c) << to_string(c.error());
        client_ = std::move(*c);
        auto s = accept_conn(listener_.get());
        ASSERT_TRUE(s) << to_string(s.error());
        server_ = std::move(*s);
    }

    TempDir dir_;
    std::string path_;
    // Declared after dir_, so these are destroyed before the folder object is.
    UniqueFd listener_, client_, server_;
};

// The one-byte read takes a waiting packet off the queue, so this suits the end of a check. A
// closed peer or an empty packet makes recv return 0, which counts as something pending.
bool nothing_pending(int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

TEST_F(Connection, PacketsKeepTheirBoundariesUpToTheLimit) {
    const std::string whole(kMaxPacket, 'a');
    ASSERT_TRUE(send_packet(server_.get(), whole));
    // Nothing has been read yet, so both packets sit in the queue together and the receives must
    // split them at the right place.
    ASSERT_TRUE(send_packet(server_.get(), R"({"ok":true})"));
    auto first = recv_packet(client_.get());
    // There are two layers to check: the result says whether the receive worked, the optional
    // inside it whether there was a packet or the end of the stream.
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->size, kMaxPacket);
    EXPECT_EQ((*first)->payload(), whole);
    EXPECT_FALSE((*first)->fd.valid());
    auto second = recv_packet(client_.get());
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->payload(), R"({"ok":true})");

    // The other way round too.
    ASSERT_TRUE(send_packet(client_.get(), R"({"cmd":"status"})"));
    auto req = recv_packet(server_.get());
    ASSERT_TRUE(req && req->has_value());
    EXPECT_EQ((*req)->payload(), R"({"cmd":"status"})");
}

TEST_F(Connection, OneByteOverTheLimitIsNotSent) {
    auto r = send_packet(server_.get(), std::string(kMaxPacket + 1, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "conn.message_too_large");
    EXPECT_EQ(r.error().text, i18n::t("conn.message_too_large"));
    // The refusal must come before any byte leaves; a shortened packet would show up here.
    EXPECT_TRUE(nothing_pending(client_.get()));
}

TEST_F(Connection, AcceptedConnectionsCanSendAWholePacket) {
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(server_.get(), SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
    // Linux reports twice the size that was asked for, so only a lower bound is checked.
    EXPECT_GE(size, kConnSendBuffer);
    for (int fd : {listener_.get(), client_.get(), server_.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(Connection, AnOversizedPacketIsTruncatedAndItsDescriptorClosed) {
    const int big = 4 * static_cast<int>(kMaxPacket);
    // A packet has to fit into the send buffer whole, so the buffer is raised first. This option
    // may exceed the system-wide maximum but needs CAP_NET_ADMIN; without it the test stops here.
    ASSERT_EQ(::setsockopt(client_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big), 0);
    UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Counted after the open above, so the sender's own descriptor is in both counts.
    const int before = open_fd_count();
    raw_send(client_.get(), std::string(kMaxPacket + 1, 'x'), {passed.get()});
    auto r = recv_packet(server_.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "conn.message_truncated");
    EXPECT_EQ(to_string(r.error()), i18n::t("conn.message_truncated"));
    // The kernel installs the passed descriptor in the receiver even when the payload is cut, so
    // the failing receive has to close it.
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(Connection, OnlyTheFirstOfSeveralDescriptorsIsKept) {
    std::vector<UniqueFd> files;
    std::vector<int> raw;
    // Five separate files, so that the inode shows which of the descriptors arrived.
    for (int i = 0; i < 5; ++i) {
        files.emplace_back(::open((dir_ / ("f" + std::to_string(i))).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        raw.push_back(files.back().get());
    }
    // Up to four descriptors are accepted. The packet owns the one it keeps and goes away at the
    // end of each pass, so the next count starts level.
    for (std::size_t n = 1; n <= 4; ++n) {
        const int before = open_fd_count();
        raw_send(client_.get(), "{}", std::vector<int>(raw.begin(), raw.begin() + n));
        auto r = recv_packet(server_.get());
        ASSERT_TRUE(r && r->has_value()) << n;
        Packet& p = **r;
        EXPECT_EQ(p.payload(), "{}");
        ASSERT_TRUE(p.fd.valid());
        EXPECT_EQ(inode_of(p.fd.get()), inode_of(raw[0])) << n;
        EXPECT_TRUE(::fcntl(p.fd.get(), F_GETFD) & FD_CLOEXEC);
        // With n = 3 the kernel adds three descriptors to this process; the count may rise by one
        // only, so the other two must have been closed.
        EXPECT_EQ(open_fd_count(), before + 1) << n;
    }
    const int before = open_fd_count();
    // With five the receive fails as a whole, and the count shows that it keeps none of them, not
    // even the first.
    raw_send(client_.get(), "{}", raw);
    auto r = recv_packet(server_.get());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_os());
    EXPECT_EQ(r.error().os_code, ENOBUFS);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(Connection, EmptyPacketsAndTheEndOfTheStream) {
    UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The descriptor is what makes an empty payload recognisable as a packet.
    ASSERT_TRUE(send_packet(client_.get(), "", passed.get()));
    auto with_fd = recv_packet(server_.get());
    ASSERT_TRUE(with_fd && with_fd->has_value());
    EXPECT_EQ((*with_fd)->size, 0u);
    EXPECT_EQ(inode_of((*with_fd)->fd.get()), inode_of(passed.get()));
    // The sender keeps its own copy.
    EXPECT_GE(::fcntl(passed.get(), F_GETFD), 0);

    // A receive returns 0 bytes for an empty packet just as for a closed peer, so without a
    // descriptor it is reported as the end of the stream although the client is still open.
    ASSERT_TRUE(send_packet(client_.get(), ""));
    auto empty = recv_packet(server_.get());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    client_.reset();
    auto closed = recv_packet(server_.get());
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->has_value());
}

TEST_F(Connection, SendingToAVanishedPeerIsAnErrorNotASignal) {
    client_.reset();
    // By default, writing to a closed peer raises SIGPIPE, which would end the whole test program
    // before the checks below.
    auto r = send_packet(server_.get(), "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EPIPE);
    EXPECT_EQ(to_string(r.error()), vorlandmere::os_error_text(EPIPE));
}

namespace {
// The handler must exist though it does nothing: the default action would end the process, and an
// ignored signal would not interrupt the call.
void on_usr1(int) {}
}  // namespace

TEST_F(Connection, AnInterruptedReceiveIsReportedNotRetried) {
    struct sigaction sa {}, old {};
    // With that flag the kernel would restart the blocked receive and EINTR would not be seen.
    sa.sa_handler = on_usr1;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    // Taken here because inside the lambda the call would name the poking thread.
    const pthread_t self = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread poker([&] {
        // Keep poking until the receive has returned, in case the first
        // signal comes before the call blocks.
        while (!done.load()) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto r = recv_packet(server_.get());
    done = true;
    // Joined before the old handler returns, as a late signal would meet the old action, and
    // before the ASSERT, which could leave the test with the thread still joinable.
    poker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EINTR);
}

TEST(ControlSocketPath, BadPathsAreRefusedBeforeAnythingIsTouched) {
    TempDir dir;
    const std::string base = dir.path() + "/";
    // The explicit length of 9 keeps the NUL and what follows it; without it the string would end
    // after "a".
    const std::string nul = base + std::string("a\0/x.sock", 9);
    // A Linux socket address holds 108 bytes including the closing NUL. With a base of 20 bytes,
    // 88 letters make 108, one too many, and 87 make 107, which just fits.
    const std::string long_path = base + std::string(108 - base.size(), 'l');
    const std::string longest = base + std::string(107 - base.size(), 'l');
    ASSERT_EQ(long_path.size(), 108u);
    struct Case {
        std::string path;
        int code;
    };
    // ENOENT for the longest path shows that it passed the length check and failed only because no
    // socket is there yet.
    for (const Case& c : {Case{nul, EINVAL}, Case{long_path, ENAMETOOLONG}, Case{longest, ENOENT}}) {
        auto conn = connect_control_socket(c.path);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().os_code, c.code) << c.path;
        if (c.code == ENOENT) continue;
        auto l = listen_control_socket(c.path);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().os_code, c.code) << c.path;
    }
    // The path cut at its NUL byte was never made.
    struct stat st {};
    // Handled as a C string, the path would have ended at "a" and left a socket of that name.
    EXPECT_NE(::lstat((base + "a").c_str(), &st), 0);
    // 107 bytes is a usable address.
    auto l = listen_control_socket(longest);
    ASSERT_TRUE(l) << to_string(l.error());
    EXPECT_TRUE(connect_control_socket(longest));
}

TEST(ControlSocketPath, ListeningReplacesAStaleSocket) {
    TempDir dir;
    const std::string path = dir / "ctl.sock";
    {
        auto old = listen_control_socket(path);
        ASSERT_TRUE(old);
    }  // closed, its file left behind
    auto refused = connect_control_socket(path);
    ASSERT_FALSE(refused);
    // ECONNREFUSED rather than ENOENT proves that the file is still there with nobody listening.
    EXPECT_EQ(refused.error().os_code, ECONNREFUSED);

    auto l = listen_control_socket(path);
    ASSERT_TRUE(l) << to_string(l.error());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Connecting needs write permission on the socket file, so this mode lets every local user who
    // can reach the folder connect.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(connect_control_socket(path));

    // A plain file in the way is replaced as well.
    vorlandmere::testing::write_file(dir / "other.sock", "x");
    EXPECT_TRUE(listen_control_socket(dir / "other.sock"));
}

// The socket is made ready under another name in its folder and renamed
// into place; whatever its name, only the socket is left there.
TEST(ControlSocketPath, OnlyTheSocketIsLeftInItsFolder) {
    for (const char* name : {"ctl.sock", "s", ".s", "~", "x.", "_"}) {
        TempDir dir;
        auto l = listen_control_socket(dir / name);
        ASSERT_TRUE(l) << name << ": " << to_string(l.error());
        EXPECT_TRUE(connect_control_socket(dir / name)) << name;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        // One entry is expected, so the unspecified listing order does not matter, and a leftover
        // working name would appear as a second.
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
}

TEST(ControlSocketPath, MissingFoldersAreMadeForRootOnly) {
    // A umask of 0 would show folders made too open, and 077 would cut 0755 down to 0700; getting
    // 0755 under both means the umask has no say.
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        TempDir dir;
        const mode_t old = ::umask(mask);
        auto l = listen_control_socket(dir / "a/b/ctl.sock");
        ::umask(old);
        ASSERT_TRUE(l) << to_string(l.error());
        for (const char* sub : {"a", "a/b"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << sub << " umask " << mask;
        }
    }
}

TEST(ControlSocketPath, AFolderOthersCouldWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and hand over folders";
    struct Case {
        uid_t uid;
        mode_t mode;
        bool refused;
    };
    // Refused are a folder owned by someone other than root, one writable by its group and one
    // writable by others. A tighter mode or the sticky bit alone does no harm.
    for (const Case& c : {Case{1000, 0755, true}, Case{0, 0775, true}, Case{0, 0757, true}, Case{0, 0700, false},
                          Case{0, 01755, false}}) {
        TempDir dir;
        const std::string run = dir / "run";
        ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(::chown(run.c_str(), c.uid, 0), 0);
        // mkdir's mode is subject to the umask, so the exact bits are set afterwards.
        ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
        auto l = listen_control_socket(run + "/ctl.sock");
        if (!c.refused) {
            EXPECT_TRUE(l) << to_string(l.error());
            continue;
        }
        ASSERT_FALSE(l) << c.uid << " " << c.mode;
        EXPECT_EQ(l.error().key, "svc.ipc.socket_dir_unsafe");
        EXPECT_EQ(l.error().text, i18n::t("svc.ipc.socket_dir_unsafe", {{"path", run}}));
        // The comparison above would also hold if the catalog text left the path out, so its
        // presence is checked separately.
        EXPECT_NE(l.error().text.find(run), std::string::npos);
        struct stat st {};
        EXPECT_NE(::lstat((run + "/ctl.sock").c_str(), &st), 0) << "nothing is bound there";
    }
}

// A listener that takes no connection: once its queue is full a connect
// waits, for no longer than the limit when one is given.
TEST(ControlSocketPath, AConnectToAFullQueueEndsAtItsLimit) {
    TempDir dir;
    const std::string path = dir / "ctl.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Even with a backlog of 0, Linux lets one connection wait.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Fill the queue; the connects that find room return at once.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that the connect that finds the queue full fails at once and ends the
        // loop instead of hanging the test.
        UniqueFd c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
        waiting.push_back(std::move(c));
    }
    ASSERT_FALSE(waiting.empty());

    const auto start = std::chrono::steady_clock::now();
    auto c = connect_control_socket(path, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().os_code, ETIMEDOUT);
    // The lower bound leaves 50 ms of slack for timing, and the upper one allows for a slow
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));

    // Room again: the bounded connect works, and leaves no send limit behind.
    UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    auto ok = connect_control_socket(path, std::chrono::milliseconds(300));
    ASSERT_TRUE(ok) << to_string(ok.error());
    // Starts non-zero so that the zeros below must come from the socket; zero means no send
    // timeout.
    timeval tv{1, 1};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(ok->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}
