/*
 * Finds open SSH connections from a /proc tree and checks each stage of that search. Processes
 * named "sshd" yield socket inodes through their fd links, listening lines with those inodes yield
 * the SSH ports, and established lines on those ports yield the client addresses. The first tests
 * feed single endpoints and table lines to the parsers, the next build a whole tree in a temporary
 * directory, and the last uses real sockets. Malformed lines and absent files have to give fewer
 * results, not a failure.
 */
#include "vorlandmere/firewall/ssh_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_programs.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall;
using config::FwAddress;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

FwAddress addr(const char* text) { return config::parse_fw_address(text).value(); }

// The address is the client's and the port is the server's own, not the client's source port.
SshSession session(const char* a, uint16_t port) { return SshSession{addr(a), port}; }

// One table line in the kernel's layout; only the columns read matter.
std::string tcp_line(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& inode) {
    // Splitting at spaces makes the inode the tenth word, so a line of nine words has none and is
    // refused.
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
           inode + " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A /proc tree with one "sshd" and one other listener.
class ProcTree {
public:
    // The net directory exists from the start so that table() can write into it; process
    // directories are added on demand.
    ProcTree() { std::filesystem::create_directories(dir_ / "net"); }
    std::string root() const { return dir_.path(); }
    void process(const std::string& pid, const std::string& comm, const std::vector<std::string>& links) {
        std::filesystem::create_directories(dir_ / (pid + "/fd"));
        write_file(dir_ / (pid + "/comm"), comm);
        // The link targets do not exist as files. Only the text of the link matters, such as
        // "socket:[1000]", and a dangling symlink holds it just as well.
        for (std::size_t i = 0; i < links.size(); ++i)
            std::filesystem::create_symlink(links[i], dir_ / (pid + "/fd/" + std::to_string(i + 3)));
    }
    void table(const std::string& name, const std::string& lines) { write_file(dir_ / ("net/" + name), kHeader + lines); }

private:
    TempDir dir_;
};

}  // namespace

TEST(SshSessions, HexEndpoints) {
    struct Case {
        const char* text;
        std::optional<HexEndpoint> want;
    };
    const Case cases[] = {
        {"0100007F:0016", HexEndpoint{addr("127.0.0.1"), 22}},
        {"0A0200C0:+08ae", HexEndpoint{addr("192.0.2.10"), 2222}},
        {"0000000000000000FFFF00000A0200C0:FFFF", HexEndpoint{addr("::ffff:192.0.2.10"), 65535}},
        {"B80D0120000000000000000001000000:0016", HexEndpoint{addr("2001:db8::1"), 22}},
        {"0100007:0016", std::nullopt},       // 7 digits
        {"0100007F0:0016", std::nullopt},     // 9 digits
        {"0100007G:0016", std::nullopt},      // not hex
        {"0100007F", std::nullopt},           // no port
        {"0100007F:", std::nullopt},          // empty port
        {"0100007F:10000", std::nullopt},     // port beyond 16 bits
        {"0100007F:-016", std::nullopt},
        {"+100007F:0016", std::nullopt},      // the sign is for the port only
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_endpoint(c.text), c.want) << c.text;
}

TEST(SshSessions, TcpLines) {
    auto l = parse_tcp_line(tcp_line("00000000:0016", "0A0200C0:C350", "01", "+4242"));
    ASSERT_TRUE(l.has_value());
    // The fields are inode, local port, remote address and state. The inode takes a leading plus
    // sign, but a negative one is refused below.
    EXPECT_EQ(*l, (TcpSocketLine{4242, 22, addr("192.0.2.10"), kTcpEstablished}));
    // Nine words; a bad state; a state beyond 8 bits; a bad inode.
    EXPECT_EQ(parse_tcp_line("0: 00000000:0016 0A0200C0:C350 01 0:0 00:0 0 0 0"), std::nullopt);
    EXPECT_EQ(parse_tcp_line(tcp_line("00000000:0016", "0A0200C0:C350", "0x", "1")), std::nullopt);
    EXPECT_EQ(parse_tcp_line(tcp_line("00000000:0016", "0A0200C0:C350", "100", "1")), std::nullopt);
    EXPECT_EQ(parse_tcp_line(tcp_line("00000000:0016", "0A0200C0:C350", "0A", "-1")), std::nullopt);
}

TEST(SshSessions, FixtureTree) {
    ProcTree t;
    // Inodes 1000 and 2000 lead to ports 22 and 2222 through the listening lines of tcp and tcp6.
    // The null device and the non-numeric socket link must be passed over.
    t.process("100", "sshd\n", {"socket:[1000]", "socket:[2000]", "/dev/null", "socket:[x]"});
    // nginx owns the listener on 1F90, port 8080, so a connection to that port is not a session.
    t.process("200", "nginx\n", {"socket:[3000]"});
    t.process("self", "  sshd  \n", {"pipe:[5000]"});
    t.table("tcp", tcp_line("00000000:0016", "00000000:0000", "0A", "1000") +
                       tcp_line("00000000:1F90", "00000000:0000", "0A", "3000") +
                       tcp_line("0100007F:0016", "0A0200C0:C350", "01", "0") +
                       "   1: 0100007F:0016 C63364A7:C351 01 0:0 00:0 0 0 0\n" +           // nine words
                       tcp_line("0100007F:0016", "0A0200C:C352", "01", "0") +               // 7 hex digits
                       tcp_line("0100007F:0016", "076433C6:C353", "01", "0") +
                       tcp_line("0100007F:1F90", "057100CB:C354", "01", "0") +              // not an SSH port
                       tcp_line("0100007F:0016", "090071CB:C355", "06", "0"));             // not established
    t.table("tcp6", tcp_line("00000000000000000000000000000000:08AE", "00000000000000000000000000000000:0000",
                             "0A", "2000") +
                        tcp_line("0000000000000000FFFF00000100007F:0016", "0000000000000000FFFF00000A0200C0:C350",
                                 "01", "0") +
                        tcp_line("0000000000000000FFFF00000100007F:08AE", "0000000000000000FFFF0000057100CB:C356",
                                 "01", "0") +
                        tcp_line("00000000000000000000000001000000:0016", "B80D0120000000000000000001000000:C357",
                                 "01", "0"));
    EXPECT_EQ(ssh_sessions(t.root()), (std::vector<SshSession>{session("192.0.2.10", 22), session("198.51.100.7", 22),
                                                               session("203.0.113.5", 2222),
                                                               session("2001:db8::1", 22)}));
    // Eight lines were written; the one with nine words and the one with seven hex digits drop
    // out. State is not filtered at this level, so the listening lines and the one in state 06 are
    // among the six.
    EXPECT_EQ(read_tcp_table(t.root() + "/net/tcp").size(), 6u) << "bad lines are skipped, later ones read";
    EXPECT_EQ(read_tcp_table(t.root() + "/net/missing"), std::vector<TcpSocketLine>{});
}

TEST(SshSessions, NothingToFind) {
    ProcTree t;
    // The listener on port 22 belongs to nginx, so the port number alone must not make the
    // connection a session.
    t.process("200", "nginx\n", {"socket:[1000]"});
    t.table("tcp", tcp_line("00000000:0016", "00000000:0000", "0A", "1000") +
                       tcp_line("0100007F:0016", "0A0200C0:C350", "01", "0"));
    EXPECT_EQ(ssh_sessions(t.root()), std::vector<SshSession>{}) << "no process named sshd";
    // Now a process has the right name, but its inode 9999 matches no line, so there is still no
    // SSH port to look for.
    t.process("300", "sshd\n", {"socket:[9999]"});
    EXPECT_EQ(ssh_sessions(t.root()), std::vector<SshSession>{}) << "sshd listens nowhere in these tables";
    EXPECT_EQ(ssh_sessions(t.root() + "/nonexistent"), std::vector<SshSession>{});
}

// A listener named "sshd" in this test's network namespace, and a client
// from 192.0.2.10 on the loopback interface.
TEST(SshSessions, RealSocketsInOwnNamespace) {
    // Stays alive until the end of the test, so its sockets are open while the tables are read.
    // The call without a root examines the running system, and the exact match requires that no
    // other SSH session is visible in this namespace.
    fakes::FakeSshd sshd(2222);
    ASSERT_TRUE(sshd.ok());
    EXPECT_EQ(ssh_sessions(), std::vector<SshSession>{session("192.0.2.10", 2222)});
}
