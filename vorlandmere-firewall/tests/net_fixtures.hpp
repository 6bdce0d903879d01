// Real traffic for the firewall tests: a peer in a second network namespace
// joined to the test's own by a veth pair, and a real OpenSSH server on a
// private configuration listening in the test's namespace. The test program
// has already entered a namespace of its own (main.cpp), so none of this
// touches the host.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::firewall::fakes {

// A child that holds a network namespace of its own until it is killed.
struct PeerNamespace {
    pid_t pid = -1;
    PeerNamespace() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = '0';
        if (pid < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') pid = -1;
        ::close(ready[0]);
    }
    ~PeerNamespace() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;
    std::string net() const { return "--net=/proc/" + std::to_string(pid) + "/ns/net"; }
};

inline void must(const std::vector<std::string>& argv) {
    auto r = vorlandmere::testing::run_program(argv, "", 20);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// This namespace as 10.202.0.1 and the peer's as 10.202.0.2 to .5 over the
// veth pair vmtr0/vmtr1, removed again at the end with the firewall's table.
struct VethPeer {
    PeerNamespace peer;
    VethPeer() {
        if (peer.pid <= 0) return;
        must({"/usr/sbin/ip", "link", "set", "lo", "up"});
        must({"/usr/sbin/ip", "link", "add", "vmtr0", "type", "veth", "peer", "name", "vmtr1", "netns",
              std::to_string(peer.pid)});
        must({"/usr/sbin/ip", "addr", "add", "10.202.0.1/24", "dev", "vmtr0"});
        must({"/usr/sbin/ip", "link", "set", "vmtr0", "up"});
        for (const char* a : {"10.202.0.2/24", "10.202.0.3/24", "10.202.0.4/24", "10.202.0.5/24"})
            must({"/usr/bin/nsenter", net(), "/usr/sbin/ip", "addr", "add", a, "dev", "vmtr1"});
        must({"/usr/bin/nsenter", net(), "/usr/sbin/ip", "link", "set", "vmtr1", "up"});
    }
    ~VethPeer() {
        vorlandmere::testing::run_program({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, "", 20);
        vorlandmere::testing::run_program({"/usr/sbin/ip", "link", "del", "vmtr0"}, "", 20);
    }
    VethPeer(const VethPeer&) = delete;
    VethPeer& operator=(const VethPeer&) = delete;
    std::string net() const { return peer.net(); }
    // A Python script run in the peer's namespace.
    vorlandmere::testing::RunResult python(const std::string& script, int timeout_secs) const {
        return vorlandmere::testing::run_program(
            {"/usr/bin/nsenter", net(), vorlandmere::testing::python3(), "-c", script}, "", timeout_secs);
    }
    // A TCP connection from `source` (one of the peer's addresses) to
    // 10.202.0.1:`port`, made inside the peer's namespace and handed to the
    // test; -1 when it could not be made. The socket keeps its namespace.
    int connect_from(const std::string& source, uint16_t port) const {
        int fd = -1;
        std::thread([&] {
            const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            const int theirs = ::open(("/proc/" + std::to_string(peer.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (own >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWNET) == 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                ::inet_pton(AF_INET, "10.202.0.1", &to.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    ::close(fd);
                    fd = -1;
                }
                (void)::setns(own, CLONE_NEWNET);
            }
            if (own >= 0) ::close(own);
            if (theirs >= 0) ::close(theirs);
        }).join();
        return fd;
    }
};

// Python for the peer: how many of `n` new connections from `source` to
// 10.202.0.1:`port` get through, each closed at once.
inline std::string count_connections(const std::string& source, int n, uint16_t port = 22) {
    return "import socket\n"
           "ok = 0\n"
           "for _ in range(" + std::to_string(n) + "):\n"
           "    s = socket.socket()\n"
           "    s.settimeout(0.3)\n"
           "    s.bind(('" + source + "', 0))\n"
           "    try:\n"
           "        s.connect(('10.202.0.1', " + std::to_string(port) + "))\n"
           "        ok += 1\n"
           "    except OSError:\n"
           "        pass\n"
           "    s.close()\n"
           "print(ok)\n";
}

// OpenSSH's own server, run in the foreground on a configuration, host key
// and pid file of its own in a test folder, listening on 10.202.0.1:22 of
// the test's namespace only. It is the real program, so the kernel's tables
// show a process named "sshd" and its sessions as on a host. The system's
// own server is never started.
class RealSshd {
public:
    static constexpr const char* kProgram = "/usr/sbin/sshd";

    RealSshd() {
        using vorlandmere::testing::run_program;
        if (::access(kProgram, X_OK) != 0) {
            why_ = std::string(kProgram) + " is missing: install openssh-server (scripts/setup)";
            return;
        }
        // Its privilege separation folder, which the system's unit would make.
        std::error_code ec;
        std::filesystem::create_directories("/run/sshd", ec);
        const std::string key = dir_ / "host_ed25519";
        auto keygen = run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}, "", 20);
        if (keygen.status != 0) {
            why_ = "ssh-keygen: " + keygen.err;
            return;
        }
        const std::string config = dir_ / "sshd_config";
        vorlandmere::testing::write_file(config, "ListenAddress 10.202.0.1:22\n"
                                                 "HostKey " + key + "\n"
                                                 "PidFile " + (dir_ / "sshd.pid") + "\n"
                                                 "UsePAM no\n"
                                                 "PasswordAuthentication no\n"
                                                 "KbdInteractiveAuthentication no\n"
                                                 "MaxStartups 200\n"
                                                 "LoginGraceTime 10\n"
                                                 "LogLevel QUIET\n");
        child_.emplace(vorlandmere::testing::Child::spawn({kProgram, "-D", "-e", "-f", config}));
        // Listening within a generous bound.
        for (int i = 0; i < 1000; ++i) {
            auto r = run_program({"/usr/bin/ss", "-Hltn", "sport = :22"}, "", 5);
            if (r.out.find("10.202.0.1") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why_ = "sshd did not listen on 10.202.0.1:22";
    }
    // The server's per-connection children go first, by their parent
    // chain, so none outlives the test.
    ~RealSshd() {
        if (!child_) return;
        std::vector<pid_t> tree{child_->pid()};
        for (std::size_t i = 0; i < tree.size(); ++i)
            for (const auto& e : std::filesystem::directory_iterator("/proc", ec_)) {
                const std::string name = e.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream f(e.path() / "stat");
                std::string stat;
                std::getline(f, stat);
                const auto close = stat.rfind(')');
                if (close == std::string::npos) continue;
                int ppid = 0;
                if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == tree[i])
                    tree.push_back(static_cast<pid_t>(std::stol(name)));
            }
        for (std::size_t i = tree.size(); i-- > 1;) ::kill(tree[i], SIGKILL);
    }
    RealSshd(const RealSshd&) = delete;
    RealSshd& operator=(const RealSshd&) = delete;

    // Empty when it listens; else why not.
    const std::string& failure() const { return why_; }

private:
    std::error_code ec_;
    vorlandmere::testing::TempDir dir_;
    std::optional<vorlandmere::testing::Child> child_;
    std::string why_;
};

}  // namespace vorlandmere::firewall::fakes
