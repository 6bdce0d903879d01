// Stand-ins for the programs the firewall runs (nft, systemctl): small
// shell scripts in a test folder, and PATH pointed at them for one test;
// and an SSH server with one client session, made of real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::firewall::fakes {

// Writes an executable "#!/bin/sh" script.
inline std::string write_script(const std::string& path, const std::string& body) {
    vorlandmere::testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A systemctl that reports active only the services named in `active`.
inline std::string fake_systemctl(const std::string& dir, const std::string& active) {
    return write_script(dir + "/systemctl",
                        "[ \"$1\" = is-active ] && [ \"$2\" = --quiet ] || exit 3\n"
                        "for s in " + active + "; do [ \"$3\" = \"$s\" ] && exit 0; done\n"
                        "exit 3\n");
}

// A child named "sshd" listening on `port`, and a client connected to it
// from 192.0.2.10 over the loopback interface: one SSH session as the
// kernel's tables show it. Only in a network namespace of the test's own;
// `ok()` tells whether it could be set up.
class FakeSshd {
public:
    explicit FakeSshd(uint16_t port) {
        using vorlandmere::testing::run_program;
        if (run_program({"ip", "link", "set", "lo", "up"}).status != 0) return;
        const auto added = run_program({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"});
        if (added.status != 0 && added.err.find("exists") == std::string::npos) return;

        int ready[2];
        if (::pipe(ready) != 0) return;
        server_ = ::fork();
        if (server_ < 0) return;
        if (server_ == 0) {
            ::alarm(30);  // never outlives the test
            ::prctl(PR_SET_NAME, "sshd");
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            const char ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            (void)::accept(s, nullptr, nullptr);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        const bool got = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!got || ok != 'y') return;

        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "192.0.2.10", &from.sin_addr);
        if (::bind(client_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        sockaddr_in to = from;
        to.sin_port = htons(port);
        ok_ = ::connect(client_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~FakeSshd() {
        if (client_ >= 0) ::close(client_);
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
    }
    FakeSshd(const FakeSshd&) = delete;
    FakeSshd& operator=(const FakeSshd&) = delete;

    bool ok() const { return ok_; }

private:
    pid_t server_ = -1;
    int client_ = -1;
    bool ok_ = false;
};

}  // namespace vorlandmere::firewall::fakes
