// The rule set on real traffic: a peer in a second network namespace,
// joined by a veth pair, opens new TCP connections to port 22 faster than
// the configured rate and lands in the ban set, while a connection it had
// open before keeps answering; a temporary exception lets it through a
// port the strict profile drops only until the element's own timeout.
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using vorlandmere::testing::run_program;

namespace {

// A child that holds a network namespace of its own until it is killed.
struct PeerNamespace {
    pid_t pid = -1;
    PeerNamespace() {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = '0';
        if (pid < 0 || read(ready[0], &ok, 1) != 1 || ok != '1') pid = -1;
        close(ready[0]);
    }
    ~PeerNamespace() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string net() const { return "--net=/proc/" + std::to_string(pid) + "/ns/net"; }
};

void must(const std::vector<std::string>& argv) {
    auto r = run_program(argv, "", 20);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// This namespace as 10.202.0.1 and the peer's as 10.202.0.2 and .3 over
// the veth pair vmtr0/vmtr1, removed again at the end.
struct VethPeer {
    PeerNamespace peer;
    VethPeer() {
        if (peer.pid <= 0) return;
        must({"/usr/sbin/ip", "link", "add", "vmtr0", "type", "veth", "peer", "name", "vmtr1", "netns",
              std::to_string(peer.pid)});
        must({"/usr/sbin/ip", "addr", "add", "10.202.0.1/24", "dev", "vmtr0"});
        must({"/usr/sbin/ip", "link", "set", "vmtr0", "up"});
        must({"/usr/bin/nsenter", peer.net(), "/usr/sbin/ip", "addr", "add", "10.202.0.2/24", "dev", "vmtr1"});
        must({"/usr/bin/nsenter", peer.net(), "/usr/sbin/ip", "addr", "add", "10.202.0.3/24", "dev", "vmtr1"});
        must({"/usr/bin/nsenter", peer.net(), "/usr/sbin/ip", "link", "set", "vmtr1", "up"});
    }
    ~VethPeer() {
        run_program({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, "", 20);
        run_program({"/usr/sbin/ip", "link", "del", "vmtr0"}, "", 20);
    }
    // A Python script run in the peer's namespace.
    vorlandmere::testing::RunResult python(const std::string& script, int timeout_secs) const {
        return run_program({"/usr/bin/nsenter", peer.net(), vorlandmere::testing::python3(), "-c", script}, "",
                           timeout_secs);
    }
};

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
