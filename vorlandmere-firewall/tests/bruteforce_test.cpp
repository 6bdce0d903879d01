// The rule set on real traffic: a peer in a second network namespace,
// joined by a veth pair, opens new TCP connections to port 22 faster than
// the configured rate and lands in the ban set, while a connection it had
// open before keeps answering; a temporary exception lets it through a
// port the strict profile drops only until the element's own timeout.
#include <signal.h>
#include <sched.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/firewall/ssh_sessions.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "net_fixtures.hpp"

using namespace vorlandmere;
using vorlandmere::testing::run_program;

namespace {

using vorlandmere::firewall::fakes::must;
using vorlandmere::firewall::fakes::PeerNamespace;
using vorlandmere::firewall::fakes::VethPeer;

// A TCP echo server on 10.202.0.1 at `port`, in this namespace.
vorlandmere::testing::Child echo_server(int port) {
    auto child = vorlandmere::testing::Child::spawn(
        {vorlandmere::testing::python3(), "-c",
         "import socket, threading, sys\n"
         "s = socket.socket()\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('10.202.0.1', int(sys.argv[1])))\n"
         "s.listen(64)\n"
         "def echo(c):\n"
         "    while True:\n"
         "        d = c.recv(64)\n"
         "        if not d: break\n"
         "        c.sendall(d)\n"
         "while True:\n"
         "    c, _ = s.accept()\n"
         "    threading.Thread(target=echo, args=(c,), daemon=True).start()\n",
         std::to_string(port)});
    // Listening within a second.
    for (int i = 0; i < 100; ++i) {
        auto r = run_program({"/usr/bin/ss", "-Hltn", "sport = :" + std::to_string(port)}, "", 5);
        if (r.out.find("10.202.0.1") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
}

// Python helpers for the peer: whether a new connection from `source` to
// the server gets through within the time, and one echo on a socket.
const char* const kPeerHelpers =
    "import socket, time\n"
    "def connects(source, port, wait=1.0):\n"
    "    s = socket.socket()\n"
    "    s.settimeout(wait)\n"
    "    s.bind((source, 0))\n"
    "    try:\n"
    "        s.connect(('10.202.0.1', port))\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "    finally:\n"
    "        s.close()\n"
    "def echoes(s):\n"
    "    s.settimeout(3)\n"
    "    try:\n"
    "        s.sendall(b'hola')\n"
    "        return s.recv(64) == b'hola'\n"
    "    except OSError:\n"
    "        return False\n";

}  // namespace

TEST(BruteForce, NewConnectionsOverTheRateBanThePeer) {
    PeerNamespace peer;
    ASSERT_GT(peer.pid, 0);
    must({"/usr/sbin/ip", "link", "add", "vmbf0", "type", "veth", "peer", "name", "vmbf1", "netns",
          std::to_string(peer.pid)});
    must({"/usr/sbin/ip", "addr", "add", "10.201.0.1/24", "dev", "vmbf0"});
    must({"/usr/sbin/ip", "link", "set", "vmbf0", "up"});
    must({"/usr/bin/nsenter", peer.net(), "/usr/sbin/ip", "addr", "add", "10.201.0.2/24", "dev", "vmbf1"});
    must({"/usr/bin/nsenter", peer.net(), "/usr/sbin/ip", "link", "set", "vmbf1", "up"});

    auto script = firewall::render_ruleset_text(config::firewall_default(), {});
    ASSERT_TRUE(script.is_ok());
    must({"/usr/sbin/nft", "-f", "-"});  // an empty script: nft is there and works here
    auto applied = run_program({"/usr/sbin/nft", "-f", "-"}, *script, 20);
    ASSERT_EQ(applied.status, 0) << applied.err;

    // 25 new connections at once; nothing listens, so each ends with a reset.
    auto knock = run_program({"/usr/bin/nsenter", peer.net(), vorlandmere::testing::python3(), "-c",
                              "import socket\n"
                              "for _ in range(25):\n"
                              "    s = socket.socket()\n"
                              "    s.settimeout(0.5)\n"
                              "    try: s.connect(('10.201.0.1', 22))\n"
                              "    except OSError: pass\n"
                              "    s.close()\n"},
                             "", 30);
    ASSERT_EQ(knock.status, 0) << knock.err;

    auto listed = run_program({"/usr/sbin/nft", "list", "set", "inet", "vorlandmere_anv", "castigo4"}, "", 20);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("10.201.0.2"), std::string::npos) << listed.out;
    run_program({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, "", 20);
    run_program({"/usr/sbin/ip", "link", "del", "vmbf0"}, "", 20);
}

// An administrator logged in after the last rendering (so no anti-lockout
// line names the session) runs many quick logins of his own: the ban stops
// his new connections, never the session that is open, and lifts when its
// time is up. Another peer's ban does not touch that session either.
TEST(BruteForce, BanStopsNewConnectionsAndKeepsTheOpenOne) {
    VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    auto fw = config::firewall_default();
    fw.fuerza_bruta_bloqueo_minutos = 1;
    auto script = firewall::render_ruleset_text(fw, {});
    ASSERT_TRUE(script.is_ok());
    auto applied = run_program({"/usr/sbin/nft", "-f", "-"}, *script, 20);
    ASSERT_EQ(applied.status, 0) << applied.err;
    auto server = echo_server(22);

    auto r = net.python(std::string(kPeerHelpers) +
                            "admin = socket.create_connection(('10.202.0.1', 22), timeout=3, source_address=('10.202.0.3', 0))\n"
                            "print('open', echoes(admin))\n"
                            "for _ in range(25): connects('10.202.0.2', 22, 0.5)\n"
                            "print('other banned', not connects('10.202.0.2', 22, 1), 'open', echoes(admin))\n"
                            "for _ in range(25): connects('10.202.0.3', 22, 0.5)\n"
                            "print('own ban, open', echoes(admin))\n"
                            "print('own ban, new', connects('10.202.0.3', 22, 2))\n"
                            "start = time.monotonic()\n"
                            "while not connects('10.202.0.3', 22, 2) and time.monotonic() - start < 80: pass\n"
                            "print('lifted', time.monotonic() - start < 80)\n",
                        100);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "open True\n"
              "other banned True open True\n"
              "own ban, open True\n"
              "own ban, new False\n"
              "lifted True\n");
}

// A newly blocked C2 address loses its open connections too: the block
// sets stand before the acceptance of established traffic.
TEST(BruteForce, NewC2BlockCutsTheOpenConnection) {
    VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    auto script = firewall::render_ruleset_text(config::firewall_default(), {});
    ASSERT_TRUE(script.is_ok());
    ASSERT_EQ(run_program({"/usr/sbin/nft", "-f", "-"}, *script, 20).status, 0);
    auto server = echo_server(22);
    // The peer adds the element in this namespace while its connection is open.
    const std::string here = "--net=/proc/" + std::to_string(::getpid()) + "/ns/net";
    auto r = net.python(std::string(kPeerHelpers) +
                            "import subprocess\n"
                            "c = socket.create_connection(('10.202.0.1', 22), timeout=3, source_address=('10.202.0.3', 0))\n"
                            "print('open', echoes(c))\n"
                            "subprocess.run(['/usr/bin/nsenter', '" + here + "', '/usr/sbin/nft', 'add', 'element', "
                            "'inet', 'vorlandmere_anv', 'c2_4', '{ 10.202.0.3 }'], check=True)\n"
                            "print('blocked, open', echoes(c))\n",
                        30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open True\nblocked, open False\n");
}

// A temporary exception of 20 s: the strict profile's dropped port answers
// the peer at once and drops it 25 s later, with nothing rendered or
// applied in between.
TEST(TemporaryException, EndsByTheKernelsOwnTimeout) {
    VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    auto server = echo_server(8080);
    auto fw = config::firewall_default();
    fw.entrada = "descartar";
    fw.excepciones_temporales = {"10.202.0.2 hasta 2030-01-31T18:01"};
    firewall::RenderContext ctx;
    ctx.now = 1896112860 - 20;  // 20 s before that end
    auto script = firewall::render_ruleset_text(fw, ctx);
    ASSERT_TRUE(script.is_ok()) << script.error();
    auto applied = run_program({"/usr/sbin/nft", "-f", "-"}, *script, 20);
    ASSERT_EQ(applied.status, 0) << applied.err;
    const auto start = std::chrono::steady_clock::now();

    auto before = net.python(std::string(kPeerHelpers) +
                                 "print(connects('10.202.0.2', 8080), connects('10.202.0.3', 8080))\n",
                             20);
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "True False\n");  // only the excepted address

    std::this_thread::sleep_until(start + std::chrono::seconds(25));
    auto after = net.python(std::string(kPeerHelpers) + "print(connects('10.202.0.2', 8080, 2))\n", 20);
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "False\n");
    auto listed = run_program({"/usr/sbin/nft", "list", "set", "inet", "vorlandmere_anv", "temporal4"}, "", 20);
    EXPECT_EQ(listed.out.find("10.202.0.2"), std::string::npos) << listed.out;
}

namespace {

// Waits up to ten seconds for `fd` to have something to read, and reads it.
std::string read_some(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : "";
}

bool listed_as_session(const std::string& address) {
    for (const auto& s : firewall::ssh_sessions())
        if (s.remote.to_string() == address) return true;
    return false;
}

}  // namespace

// A connection to a real sshd that is open when the table is rendered (a
// bare connect, no login) spares its address nothing: it is banned after
// the same attempts as an address without one, while the connection itself
// stays by its connection state.
TEST(BruteForce, AnOpenSshConnectionBuysNoImmunity) {
    VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    vorlandmere::firewall::fakes::RealSshd sshd;
    ASSERT_EQ(sshd.failure(), "");
    auto fw = config::firewall_default();
    fw.enabled = true;
    fw.modo = "principal";
    const auto apply = [&] {
        auto rendered = firewall::render_ruleset(fw, {}, firewall::default_render_host());
        ASSERT_TRUE(rendered.is_ok()) << rendered.error();
        auto applied = run_program({"/usr/sbin/nft", "-f", "-"}, rendered->text, 20);
        ASSERT_EQ(applied.status, 0) << applied.err;
    };
    // The firewall is in force when the connection is made, as on a host.
    apply();
    const int held = net.connect_from("10.202.0.4", 22);
    ASSERT_GE(held, 0);
    EXPECT_EQ(read_some(held).substr(0, 8), "SSH-2.0-");
    bool seen = false;
    for (int i = 0; i < 1000 && !(seen = listed_as_session("10.202.0.4")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(seen);
    // Any change renders the table again while the connection is open.
    fw.bloqueadas = {"203.0.113.7"};
    apply();

    // 20 attempts a minute: the 21st new connection is over the rate.
    auto four = net.python(vorlandmere::firewall::fakes::count_connections("10.202.0.4", 25), 60);
    auto five = net.python(vorlandmere::firewall::fakes::count_connections("10.202.0.5", 25), 60);
    ASSERT_EQ(four.status, 0) << four.err;
    ASSERT_EQ(five.status, 0) << five.err;
    EXPECT_LE(std::stoi(four.out), 21);
    EXPECT_LE(std::stoi(five.out), 21);
    auto listed = run_program({"/usr/sbin/nft", "list", "set", "inet", "vorlandmere_anv", "castigo4"}, "", 20);
    EXPECT_NE(listed.out.find("10.202.0.4"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("10.202.0.5"), std::string::npos) << listed.out;

    // The open connection still talks: the server answers the client's
    // version with its key exchange.
    const std::string hello = "SSH-2.0-prueba\r\n";
    ASSERT_EQ(::write(held, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    EXPECT_FALSE(read_some(held).empty());
    ::close(held);
}
