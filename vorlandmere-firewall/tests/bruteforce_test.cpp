// The brute-force meter on real traffic: a peer in a second network
// namespace, joined by a veth pair, opens new TCP connections to port 22
// faster than the configured rate and lands in the ban set.
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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
