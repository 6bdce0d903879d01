// The service program with its firewall on, in the sandbox's namespaces (the
// table lives in the test's own network namespace): what the status requests
// cost the service, and what its children may say to the service manager.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <map>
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

// One program a thread of the service started, as `strace -f` saw it.
struct Started {
    std::string thread;   // the starting thread's name ("ipc-conn" serves a connection)
    std::string program;  // what the child ran last, with its arguments
};

// `strace -f` attached to the service for what `body` makes it do: which
// thread started each child, and what the child ran.
class ChildTrace {
public:
    ChildTrace(pid_t service, const service::testing::Sandbox& sandbox)
        : service_(service), trace_(sandbox / ("trace" + std::to_string(++runs_))) {
        service::testing::ServiceOptions so;
        so.args = {"-f", "-qq", "-s", "200", "-e", "trace=execve,clone,clone3,fork,vfork", "-o", trace_, "-p",
                   std::to_string(service)};
        const std::string out = sandbox / ("strace" + std::to_string(runs_));
        std::filesystem::create_directories(out);
        strace_.emplace("/usr/bin/strace", so, out);
        // Attached once every thread of the service has strace as its
        // tracer; threads made later are followed by -f.
        attached_ = wait_until([&] { return every_thread_traced(); }, 60s);
    }

    bool attached() const { return attached_; }
    std::string err() const { return strace_->err(); }

    std::vector<Started> stop() {
        strace_->signal(SIGINT);
        (void)strace_->wait(30);
        // "<tid> clone3(...) = <child>" names the thread, also when the call
        // is split by another thread's ("<unfinished ...>", "resumed");
        // "<child> execve("<path>", [<args>], ...)" what the child ran, the
        // last call that did not fail.
        std::map<std::string, std::string> spawner, program;
        for (const auto& line : service::testing::lines_with(read_file(trace_), " ")) {
            const std::string tid = line.substr(0, line.find(' '));
            if (const auto at = line.find(" execve("); at != std::string::npos) {
                if (line.find(" = -1 ") != std::string::npos) continue;
                const auto args = line.find('[', at);
                if (args != std::string::npos) program[tid] = line.substr(args, line.find(']', args) - args + 1);
                continue;
            }
            if (line.find("clone") == std::string::npos && line.find("fork") == std::string::npos) continue;
            const auto eq = line.rfind(" = ");
            if (eq == std::string::npos) continue;
            const std::string result = line.substr(eq + 3);
            if (!result.empty() && std::isdigit(static_cast<unsigned char>(result[0])))
                spawner[result.substr(0, result.find(' '))] = tid;
        }
        std::vector<Started> out;
        for (const auto& [child, parent] : spawner) out.push_back({thread_name(parent), program[child]});
        return out;
    }

private:
    bool every_thread_traced() const {
        const std::string tracer = std::to_string(strace_->pid());
        const std::string tasks = "/proc/" + std::to_string(service_) + "/task";
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            auto status = vorlandmere::read_file(t.path() / "status");
            if (!status.is_ok()) continue;  // gone meanwhile
            const auto at = status.value().find("TracerPid:\t");
            if (at == std::string::npos) return false;
            const auto value = status.value().substr(at + 11, status.value().find('\n', at) - at - 11);
            if (value != tracer) return false;
        }
        return !ec;
    }

    std::string thread_name(const std::string& tid) const {
        auto comm = vorlandmere::read_file("/proc/" + std::to_string(service_) + "/task/" + tid + "/comm");
        return comm.is_ok() ? std::string(utf8::trim(comm.value())) : std::string("?");
    }

    static inline int runs_ = 0;
    pid_t service_;
    std::string trace_;
    std::optional<service::testing::ServiceProcess> strace_;
    bool attached_ = false;
};

// What the status requests cost the service, seen with `strace -f`. A
// status request starts no program: its firewall figure comes from the
// last measure (after a change, or by the background refresh). A
// firewall_status request whose figures are over a second old lists the
// table itself, one nft run, and nothing else; how often that may happen is
// counted on a clock the firewall's own tests control. A table that goes
// behind the service's back shows in both.
TEST_F(FirewallOnProgram, StatusRequestsStartNoProgram) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    start();
    EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["firewall_active"], true) << service_->err();
    {
        ChildTrace trace(service_->pid(), *sandbox_);
        ASSERT_TRUE(trace.attached()) << trace.err();
        // A reload runs nft and systemctl from the main thread: the trace
        // works.
        EXPECT_EQ(ask(R"({"cmd":"reload"})")["ok"], true);
        // The figures the reload noted age past a second, so a request that
        // measured itself would show here.
        std::this_thread::sleep_for(1500ms);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["firewall_active"], true);
        const auto started = trace.stop();
        EXPECT_FALSE(started.empty()) << "strace saw no child at all: " << trace.err();
        for (const auto& s : started) EXPECT_NE(s.thread, "ipc-conn") << "a status request started " << s.program;
    }
    {
        ChildTrace trace(service_->pid(), *sandbox_);
        ASSERT_TRUE(trace.attached()) << trace.err();
        // Nothing asked for a while: the background's last measure is over
        // a second old, so the first request lists the table itself. (On a
        // busy machine the background may still be the one that measured
        // last; then no request lists, and what is checked holds as well:
        // the pauses make the checks bite, they are not what they wait on.)
        std::this_thread::sleep_for(2500ms);
        constexpr int kRequests = 10;
        for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ask(R"({"cmd":"firewall_status"})")["data"]["activo"], true);
        int listings = 0;
        for (const auto& s : trace.stop()) {
            if (s.thread != "ipc-conn") continue;
            ++listings;
            EXPECT_TRUE(s.program.ends_with(R"(/nft", "list", "table", "inet", "vorlandmere_anv"])"))
                << "a firewall_status request started " << s.program;
        }
        EXPECT_LE(listings, kRequests);
    }

    // Gone behind the service's back: seen once the figures are a second old
    // and someone asks.
    auto deleted = run_process({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, RunOptions{});
    ASSERT_TRUE(deleted.is_ok() && deleted->exit_code == 0);
    EXPECT_TRUE(wait_until([&] { return ask(R"({"cmd":"status"})")["data"]["firewall_active"] == false; }, 30s));
    EXPECT_TRUE(wait_until([&] { return ask(R"({"cmd":"firewall_status"})")["data"]["activo"] == false; }, 30s));
}

}  // namespace
}  // namespace vorlandmere::ipc
