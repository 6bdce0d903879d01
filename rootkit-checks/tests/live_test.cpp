// The checks against this machine's real /proc, with processes the tests
// start (and always reap).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstring>

#include "rk_fixture.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// The opening parenthesis ends the number, so the prefix for pid 12 doesn't match a line about pid
// 123.
std::string pid_prefix(pid_t pid) { return "pid " + std::to_string(pid) + " ("; }

bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
        // Starting rfind at position 0 tests the beginning of the line alone, without searching
        // the rest.
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(LiveSystem, AllChecksRunWithoutErrors) {
    // Findings are not asserted, since they depend on the machine. The first error is streamed
    // only on failure, when the list has one.
    const Report r = run_all_checks(RootkitOptions{});
    EXPECT_EQ(r.checks_run.size(), 8u);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST(LiveSystem, PreloadFromSharedMemoryIsReportedAndASystemLibraryIsNot) {
    // A real shared library copied to /dev/shm so the loader maps it there.
    const std::string lib = "/dev/shm/vl-rk-" + std::to_string(::getpid()) + ".so";
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libm.so.6", lib, std::filesystem::copy_options::overwrite_existing);
    // Declared before the children, so it is destroyed after them and the library outlives both.
    struct Remove {
        std::string p;
        ~Remove() { std::filesystem::remove(p); }
    } remove{lib};

    Child shm = Child::spawn({"/bin/sleep", "30"}, {"LD_PRELOAD=" + lib});
    // A bare library name is looked up by the loader in its usual folders, which makes this
    // process the counterexample.
    Child sys = Child::spawn({"/bin/sleep", "30"}, {"LD_PRELOAD=libm.so.6"});
    // The check must not look before the loader has mapped the library, or the finding would be
    // missing.
    ASSERT_TRUE(wait_for([&] { return maps_contain(shm.pid(), lib); }));
    // Until its exec is done a forked child shows this test program's own
    // mappings, libm among them, and the program itself, which lies under
    // /tmp when the build does: wait for sleep's own mappings.
    ASSERT_TRUE(wait_for([&] { return exe_of(sys.pid()) == "/usr/bin/sleep" && maps_contain(sys.pid(), "libm.so.6"); }));

    RootkitOptions o;
    o.pid_list = std::vector<int32_t>{shm.pid(), sys.pid()};
    const Report r = run_checks(o, {"ld_preload", "mapeos_sospechosos"});
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    std::vector<std::string> env, maps;
    for (const auto& f : r.findings) {
        // Only the Medium finding is kept. Comparing its whole evidence below also proves that the
        // second process isn't in it.
        if (f.check == "ld_preload" && f.severity == records::Severity::Medium) env = f.evidence;
        if (f.check == "mapeos_sospechosos") maps = f.evidence;
    }
    EXPECT_EQ(env, (std::vector<std::string>{"pid " + std::to_string(shm.pid()) + " (sleep): " + lib}));
    EXPECT_TRUE(has_line(maps, "pid " + std::to_string(shm.pid()) + " (sleep): " + lib)) << ::testing::PrintToString(maps);
    EXPECT_FALSE(any_line_starts(maps, pid_prefix(sys.pid())));
}

TEST(LiveSystem, ProgramsRunningFromMemoryOrADeletedFile) {
    // From a memfd holding a copy of sleep.
    const pid_t mem_pid = ::fork();
    ASSERT_GE(mem_pid, 0);
    if (mem_pid == 0) {
        const int fd = ::memfd_create("vl-loader", 0);
        const int src = ::open("/bin/sleep", O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(src, buf, sizeof buf)) > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
        char arg0[] = "sleep", arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        char* envp[] = {nullptr};
        ::fexecve(fd, argv, envp);
        ::_exit(127);
    }
    // This process was forked by hand, so its pid is handed to a Child as soon as the parent gets
    // here.
    Child mem(mem_pid);

    // From a copy in /tmp that is deleted once it runs.
    char dir_tmpl[] = "/tmp/vl-rk-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // is copied afterwards.
    ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl, exe = dir + "/sleeper";
    std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    Child del = Child::spawn({exe, "30"});
    // Deleting the file before the exec is done would make the exec fail. Afterwards the running
    // process keeps the file alive, and its exe link gains " (deleted)".
    ASSERT_TRUE(wait_for([&] { return exe_of(del.pid()) == exe; }));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(wait_for([&] { return exe_of(mem.pid()).find("memfd:vl-loader") != std::string::npos; }));

    RootkitOptions o;
    // The test's own pid is the control: its program still has a file, so it must add nothing to
    // the two findings.
    o.pid_list = std::vector<int32_t>{mem.pid(), del.pid(), ::getpid()};
    const auto r = check_procesos_sin_archivo(o);
    ASSERT_TRUE(r.is_ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ((*r)[0].evidence.size(), 1u);
    // The process name is not compared for the memfd program, just the pid and the link target.
    EXPECT_EQ((*r)[0].evidence[0].rfind(pid_prefix(mem.pid()), 0), 0u);
    EXPECT_NE((*r)[0].evidence[0].find("/memfd:vl-loader (deleted)"), std::string::npos);
    EXPECT_EQ((*r)[1].evidence, (std::vector<std::string>{"pid " + std::to_string(del.pid()) + " (sleeper): " + exe + " (deleted)"}));
}

TEST(LiveSystem, ListeningSocketHeldOnlyByAnUnreadMessage) {
    const int lsock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lsock, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    struct stat st;
    ASSERT_EQ(::fstat(lsock, &st), 0);
    const std::string line = "tcp puerto " + std::to_string(ntohs(addr.sin_port)) + " (inodo " + std::to_string(st.st_ino) + ")";

    // ASSERT can't be used in a lambda that returns a value, so an error is recorded with EXPECT
    // and yields an empty list.
    auto orphan_lines = [] {
        const auto r = check_sockets_sin_duenio(RootkitOptions{});
        EXPECT_TRUE(r.is_ok()) << r.error();
        return r.is_ok() ? evidence_of(*r) : std::vector<std::string>{};
    };
    EXPECT_FALSE(has_line(orphan_lines(), line)) << "held by this process";

    // Pass it into a socket pair, leave the message unread and close ours.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    char byte = 'x';
    iovec iov{&byte, 1};
    // The buffer is read and written as a cmsghdr, so it needs that type's alignment. CMSG_SPACE
    // includes trailing padding and CMSG_LEN does not: 24 and 20 bytes for one int on 64-bit
    // Linux.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Has to be set before CMSG_FIRSTHDR, which returns null when the length can't hold a header.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &lsock, sizeof(int));
    // The result counts the one payload byte, not the control data. From here the queued message
    // holds its own reference, so closing lsock leaves the socket listening.
    ASSERT_EQ(::sendmsg(pair[0], &msg, 0), 1);
    ::close(lsock);

    // Must run while the pair is open: closing it discards the message, and the last reference to
    // the socket goes with it.
    EXPECT_TRUE(has_line(orphan_lines(), line));
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace vorlandmere::rootkit
