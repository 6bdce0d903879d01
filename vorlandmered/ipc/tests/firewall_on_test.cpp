// The service program with its firewall on, in the sandbox's namespaces (the
// table lives in the test's own network namespace): what the status requests
// cost the service, and what its children may say to the service manager.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "test_util.hpp"

namespace vorlandmere::ipc {
namespace {

using Json = nlohmann::json;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

class FirewallOnProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
        if (!find_program("nft", "/usr/sbin:/usr/bin:/sbin:/bin")) GTEST_SKIP() << "no nft";
        sandbox_.emplace();
        config_ = service::testing::write_test_config(
            sandbox_->root(), {{"engine", {"allow_unsigned_signatures = true"}}, {"firewall", {"enabled = true"}}});
        // A systemctl first on the service's PATH that notes the service
        // manager's socket it was given and, as systemctl does when it cannot
        // reach a manager, tells that socket of its failure.
        std::filesystem::create_directories(*sandbox_ / "bin");
        systemctl_log_ = *sandbox_ / "systemctl.log";
        const std::string systemctl = *sandbox_ / "bin/systemctl";
        write_file(systemctl,
                   "#!/bin/sh\n"
                   "echo \"run ${NOTIFY_SOCKET:-none} ${LISTEN_FDS:-none} ${LISTEN_PID:-none}\" >> '" +
                       systemctl_log_ +
                       "'\n"
                       "if [ -n \"$NOTIFY_SOCKET\" ]; then /usr/bin/python3 -c 'import os, socket\n"
                       "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                       "s.setblocking(False)\n"
                       "try: s.sendto(b\"ERRNO=112\", os.environ[\"NOTIFY_SOCKET\"])\n"
                       "except OSError: pass'; fi\n"
                       "exit 3\n");
        ::chmod(systemctl.c_str(), 0755);
    }

    void TearDown() override {
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(30), 0) << service_->err();
    }

    void start(std::vector<std::string> env = {}) {
        service::testing::ServiceOptions o;
        o.args = {"--config", config_};
        o.env = std::move(env);
        o.env.push_back("PATH=" + (*sandbox_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
        service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
        ASSERT_TRUE(wait_until([] { return vorlandmere::testing::seqpacket_socket_accepts(transport::kControlSocketPath); }, 20s))
            << service_->err();
        conn_ = connect_service();
        ASSERT_TRUE(conn_);
    }

    UniqueFd connect_service() {
        auto c = transport::connect_control_socket(transport::kControlSocketPath);
        return c.is_ok() ? std::move(c).value() : UniqueFd();
    }

    Json ask(std::string_view payload) {
        auto r = exchange(conn_.get(), payload);
        EXPECT_TRUE(r) << payload;
        return r ? Json::parse(*r) : Json();
    }

    std::optional<service::testing::Sandbox> sandbox_;
    std::string config_, systemctl_log_;
    std::optional<service::testing::ServiceProcess> service_;
    UniqueFd conn_;
};

// Every status collection and every firewall change runs nft and systemctl;
// none of those children may speak to the service manager in the service's
// name: the manager hears the service's own three messages and nothing else.
TEST_F(FirewallOnProgram, TheManagerHearsOnlyTheServicesOwnMessages) {
    service::testing::NotifyReceiver rx(*sandbox_ / "notify");
    ASSERT_TRUE(rx.bound());
    start({"NOTIFY_SOCKET=" + rx.address(), "LISTEN_FDS=1", "LISTEN_PID=1"});
    EXPECT_EQ(rx.receive(20000), "READY=1") << service_->err();

    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["firewall_active"], true);
        EXPECT_EQ(ask(R"({"cmd":"firewall_status"})")["ok"], true);
    }
    EXPECT_EQ(ask(R"({"cmd":"reload"})")["ok"], true);
    conn_.reset();
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(30), 0) << service_->err();
    service_.reset();

    std::vector<std::string> heard;
    while (auto m = rx.receive(300)) heard.push_back(*m);
    EXPECT_EQ(heard, (std::vector<std::string>{"RELOADING=1", "READY=1", "STOPPING=1"}));
    // The stand-in did run, without the manager's variables.
    const std::string runs = read_file(systemctl_log_);
    EXPECT_GE(count_of(runs, "run "), 2u) << runs;
    EXPECT_EQ(count_of(runs, "run none none none\n"), count_of(runs, "run ")) << runs;
}

// `strace -f` on the service while it answers status and firewall_status
// requests: no child started by a connection's thread. The figures come
// from the firewall's last measure (after a change, or by the background
// refresh), never from an nft or systemctl run of the request; and a table
// that goes behind the service's back shows within a few seconds.
TEST_F(FirewallOnProgram, StatusRequestsStartNoProgram) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    start();
    EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["firewall_active"], true) << service_->err();
    const std::string trace = *sandbox_ / "trace";
    service::testing::ServiceOptions so;
    so.args = {"-f", "-qq", "-e", "trace=execve,clone,clone3,fork,vfork", "-o", trace, "-p",
               std::to_string(service_->pid())};
    std::filesystem::create_directories(*sandbox_ / "strace");
    service::testing::ServiceProcess strace("/usr/bin/strace", so, *sandbox_ / "strace");
    std::this_thread::sleep_for(1s);  // attached to every thread
    // A reload runs nft and systemctl from the main thread: the trace works.
    EXPECT_EQ(ask(R"({"cmd":"reload"})")["ok"], true);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["firewall_active"], true);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask(R"({"cmd":"firewall_status"})")["data"]["activo"], true);

    // Who started each child: "<tid> clone3(...) = <child>" names the
    // thread; the connection's threads are "ipc-conn".
    const auto thread_name = [&](const std::string& tid) {
        auto comm = vorlandmere::read_file("/proc/" + std::to_string(service_->pid()) + "/task/" + tid + "/comm");
        return comm.is_ok() ? std::string(utf8::trim(comm.value())) : std::string("?");
    };
    std::this_thread::sleep_for(200ms);
    strace.signal(SIGINT);
    (void)strace.wait(10);
    // Each line starts with the thread that made the call, also when the
    // call is split by another thread's ("<unfinished ...>", "resumed").
    std::vector<std::string> spawners;
    for (const auto& line : service::testing::lines_with(read_file(trace), "clone"))
        spawners.push_back(thread_name(line.substr(0, line.find(' '))));
    EXPECT_FALSE(spawners.empty()) << "strace saw no child at all: " << strace.err();
    for (const auto& name : spawners) EXPECT_NE(name, "ipc-conn") << "a request started a program";

    // Gone behind the service's back: seen once the figures are a second old
    // and someone asks.
    auto deleted = run_process({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, RunOptions{});
    ASSERT_TRUE(deleted.is_ok() && deleted->exit_code == 0);
    EXPECT_TRUE(wait_until([&] { return ask(R"({"cmd":"status"})")["data"]["firewall_active"] == false; }, 5s));
    EXPECT_TRUE(wait_until([&] { return ask(R"({"cmd":"firewall_status"})")["data"]["activo"] == false; }, 5s));
}

}  // namespace
}  // namespace vorlandmere::ipc
