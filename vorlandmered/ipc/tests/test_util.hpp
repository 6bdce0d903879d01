// What the control socket's tests share: a server over a state of our own
// in a sandbox, with an engine whose hash list holds EICAR, and callers in
// child processes switched to another uid.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::ipc {

using namespace std::chrono_literals;
using service::testing::Sandbox;
using service::testing::wait_until;
using vorlandmere::testing::HeldChild;

// The service's texts in Spanish, before the first lookup fixes the language.
inline const bool kSpanish = (::setenv("VORLANDMERE_ANV_LANG", "es", 1), true);

inline const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
inline constexpr uid_t kNobody = 65534;
inline const std::string kAdminRequired = R"({"ok":false,"error":"hace falta ser administrador para esta operación","data":null})";

inline std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang{0}, key, args); }

// One request and its reply; none when the service closed the connection.
inline std::optional<std::string> exchange(int fd, std::string_view payload, int pass_fd = -1) {
    if (transport::send_packet(fd, payload, pass_fd).is_err()) return std::nullopt;
    auto r = transport::recv_packet(fd);
    if (r.is_err() || !r.value()) return std::nullopt;
    return std::string(r.value()->payload());
}

// No reply within a second and the connection closed.
inline bool closed_unanswered(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    auto r = transport::recv_packet(fd);
    return r.is_ok() && !r.value();
}

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Runs `body` in a child process and gives its exit status (-1 when it did
// not end normally or within 30 s). Only while no thread of this process
// runs (no server started): otherwise fork a gated HeldChild first (below).
inline int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Children are forked before the server's threads run, and each waits at
// a gate until its turn: a child forked while one of those threads holds
// the allocator's lock (the sanitizers' allocator takes no care of fork)
// would stop at its first allocation.
struct Gate {
    int read_end = -1, write_end = -1;
    Gate() {
        int p[2];
        if (::pipe(p) == 0) read_end = p[0], write_end = p[1];
    }
    ~Gate() {
        ::close(read_end);
        ::close(write_end);
    }
    // Lets `n` children through.
    void open(int n) const {
        for (int i = 0; i < n; ++i) (void)!::write(write_end, "g", 1);
    }
};

// `body`, once the gate lets the child through.
inline std::function<std::string()> after(const Gate& gate, std::function<std::string()> body) {
    return [&gate, body = std::move(body)] {
        char go = 0;
        if (::read(gate.read_end, &go, 1) != 1) return std::string("gate");
        return body();
    };
}

// `body`'s exit status as text, once the gate lets the child through.
inline std::function<std::string()> status_after(const Gate& gate, std::function<int()> body) {
    return after(gate, [body = std::move(body)] { return std::to_string(body()); });
}

class IpcServer : public ::testing::Test {
protected:
    void SetUp() override { set_up({}); }

    // The state with extra configuration lines.
    void set_up(service::testing::ConfigOverrides overrides) {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
        sandbox_.emplace();
        overrides["engine"].push_back("allow_unsigned_signatures = true");
        config_ = service::testing::write_test_config(sandbox_->root(), overrides);
        vorlandmere::testing::write_file(*sandbox_ / "signatures/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        ::chmod((*sandbox_ / "signatures/eicar.hdb").c_str(), 0644);
        auto loaded = service::load_signatures(config_);
        ASSERT_TRUE(loaded.is_ok()) << loaded.error().render();
        auto store = service::open_quarantine(*loaded->config);
        ASSERT_TRUE(store.is_ok()) << store.error().render();
        state_ = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
        state_->config.store(loaded->config);
        state_->engine.store(loaded->engine);
        state_->started_at = std::chrono::steady_clock::now();
        socket_ = *sandbox_ / "run/vorlandmere-dova.sock";
    }

    void TearDown() override {
        if (server_) service::module_handle_stop(std::move(*server_));
    }

    void start(ServerOptions o = {}) {
        o.path = socket_;
        auto h = start_server(state_, std::move(o));
        ASSERT_TRUE(h.is_ok()) << h.error().render();
        server_.emplace(std::move(h).value());
    }

    UniqueFd connect() {
        auto c = transport::connect_control_socket(socket_);
        EXPECT_TRUE(c.is_ok());
        return c.is_ok() ? std::move(c).value() : UniqueFd();
    }

    std::optional<Sandbox> sandbox_;
    std::string config_, socket_;
    service::StatePtr state_;
    std::optional<service::ModuleHandle> server_;
};

}  // namespace vorlandmere::ipc
