// The test build of the service against openssl's own web server: a bundle
// signed at test time is fetched, installed and loaded by the reload.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "test_util.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "vorlandmere/updates/updates.hpp"

namespace vorlandmere::updates {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using service::testing::NotifyReceiver;
using service::testing::ServiceOptions;
using service::testing::ServiceProcess;
using vorlandmere::testing::Child;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

// Opens a new connection for one command and one reply. A stage that fails comes back as bracketed
// text instead of an exception, so a comparison with the expected JSON fails and shows which stage
// it was.
std::string request(const std::string& json) {
    auto conn = transport::connect_control_socket(transport::kControlSocketPath);
    if (conn.is_err()) return "<no connection>";
    if (transport::send_packet(conn->get(), json).is_err()) return "<send failed>";
    auto reply = transport::recv_packet(conn->get());
    if (reply.is_err() || !reply.value()) return "<no reply>";
    return std::string(reply.value()->payload());
}

class ServiceUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here with the service not started; TearDown still runs and
        // relies on service_ being empty then.
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
        sandbox_.emplace();
        // The update server: openssl s_server serving the folder `www`.
        www_ = path("www");
        ASSERT_EQ(::mkdir(www_.c_str(), 0755), 0);
        bundle_ = sign_bundle(1, {{"main.hdb", kHashLine}});
        write_file(www_ + "/v1.esig", bundle_);
        write_file(www_ + "/manifest.json", manifest_for(1, bundle_, "v1.esig"));
        // The port is picked before the server starts, because both its arguments and the url in
        // the service's configuration need it.
        port_ = vorlandmere::testing::free_loopback_port();
        const std::string ca = red::testing::test_ca_dir();
        Child::Options o;
        // With -WWW openssl serves files relative to its working directory, so the child has to
        // run inside `www`.
        o.cwd = www_;
        server_.emplace(Child::spawn({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                                      "127.0.0.1:" + std::to_string(port_), "-cert", ca + "/server.pem", "-key",
                                      ca + "/server.key"},
                                     o));
        ASSERT_TRUE(service::testing::wait_until([&] { return vorlandmere::testing::loopback_accepts(port_); }, 10s));

        // A stand-in systemctl first on the search path.
        const std::string bin = path("bin");
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        // Inside $(...) `$$` is still the script's own process, so the links are the script's
        // streams and not the pipe of the substitution. The arguments go to a .new file that is
        // moved into place last: once systemctl.args exists, both files are complete.
        write_file(bin + "/systemctl", "#!/bin/sh\n"
                                       "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                       "printf '%s\\n' \"$@\" > " + path("systemctl.args") + ".new\n"
                                       "printf '%s\\n' \"$links\" > " + path("systemctl.stdio") + "\n"
                                       "mv " + path("systemctl.args") + ".new " + path("systemctl.args") + "\n");
        ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);

        // No check on start and a period of a day (1440 minutes) keep the timed check out of the
        // way, so the update comes from the test's own command.
        config_ = service::testing::write_test_config(
            sandbox_->root(), {{"updates",
                                {"enabled = true", "url = \"https://127.0.0.1:" + std::to_string(port_) + "/\"",
                                 "check_on_start = false", "interval_minutes = 1440"}}});
        // The receiver is bound before the service starts, since its address goes into
        // NOTIFY_SOCKET and the first message comes from the start itself.
        rx_.emplace(path("notify"));
        ASSERT_TRUE(rx_->bound());
        ServiceOptions so;
        so.args = {"--config", config_};
        // The script's folder comes first and hides a real systemctl; the usual folders stay for
        // readlink and mv, which the script calls.
        so.env = {"NOTIFY_SOCKET=" + rx_->address(), "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        service_.emplace(VORLANDMERE_DOVA_TEST, so, sandbox_->root());
        // Taking the start's READY=1 off the queue here means that the next message a test reads
        // belongs to the reload.
        ASSERT_EQ(next(), "READY=1") << service_->err();
    }
    void TearDown() override {
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(20), 0) << service_->err();
    }
    std::string path(std::string_view name) const { return *sandbox_ / name; }
    std::string next(int timeout_ms = 20000) { return rx_->receive(timeout_ms).value_or("<none>"); }

    // Members are destroyed in reverse order: the service, the receiver, the server, then the
    // sandbox whose folder they use.
    std::optional<service::testing::Sandbox> sandbox_;
    std::optional<Child> server_;
    std::string www_, bundle_, config_;
    int port_ = 0;
    std::optional<NotifyReceiver> rx_;
    std::optional<ServiceProcess> service_;
};

TEST_F(ServiceUpdate, UpdateNowInstallsReloadsAndNudgesTheMailFilter) {
    const std::string sigs = path("signatures");
    // This name ends in .esig and has to go; the next one merely contains it and has to stay.
    write_file(sigs + "/old.esig", "an older bundle");
    write_file(sigs + "/notes.esig.bak", "notes");

    // Watch the service's file calls during the update.
    const std::string trace = path("strace.out");
    Child strace = Child::spawn({"/usr/bin/strace", "-f", "-qq", "-p", std::to_string(service_->pid()), "-o", trace,
                                 "-e", "trace=openat,fsync,rename,renameat,renameat2,unlink,unlinkat"});
    // The output file shows that strace has started, not that it has attached; the pause after it
    // leaves time for that.
    ASSERT_TRUE(service::testing::wait_until([&] { return std::filesystem::exists(trace); }, 5s));
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(request(R"({"cmd":"update_now"})"), R"({"ok":true,"data":"Firmas actualizadas a la serie 1."})")
        << service_->err();
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    // The log line goes through the service's log writer thread, which may
    // come after the readiness message.
    EXPECT_TRUE(service::testing::wait_until(
        [&] { return !service::testing::lines_with(service_->err(), "configuración y firmas recargadas").empty(); },
        5s))
        << service_->err();

    const std::string installed = sigs + "/vorlandmere-signatures.esig";
    EXPECT_EQ(read_file(installed), bundle_);
    EXPECT_EQ(mode_of(installed), 0644u);
    EXPECT_FALSE(std::filesystem::exists(sigs + "/old.esig"));
    EXPECT_EQ(read_file(sigs + "/notes.esig.bak"), "notes");

    // The script may still be running when the reply arrives, so the test waits for its last step,
    // the move.
    ASSERT_TRUE(service::testing::wait_until([&] { return std::filesystem::exists(path("systemctl.args")); }, 10s));
    EXPECT_EQ(read_file(path("systemctl.args")), "--no-block\ntry-reload-or-restart\nvorlandmere-anv-milter.service\n");
    EXPECT_EQ(read_file(path("systemctl.stdio")), "/dev/null\n/dev/null\n/dev/null\n");

    // The reloaded engine has the bundle: the next check finds nothing newer.
    EXPECT_EQ(request(R"({"cmd":"update_now"})"), R"({"ok":true,"data":"Las firmas ya estaban al día."})");

    // The pauses around the signal let the last calls reach the trace file. SIGINT makes strace
    // detach, which leaves the service running for TearDown.
    std::this_thread::sleep_for(300ms);
    ::kill(strace.pid(), SIGINT);
    std::this_thread::sleep_for(300ms);
    const std::string calls = read_file(trace);
    const std::string tmp = sigs + "/" + std::string(kTemporaryName);
    // The trace spans both commands, so a single open also shows that the second one wrote no
    // temporary file.
    auto open_line = service::testing::lines_with(calls, "openat(AT_FDCWD, \"" + tmp + "\"");
    ASSERT_EQ(open_line.size(), 1u) << calls;
    EXPECT_NE(open_line[0].find("O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644"), std::string::npos) << open_line[0];
    const auto open_at = calls.find(open_line[0]);
    // Searching from the open passes over earlier fsync calls. The sync has to precede the rename,
    // or a crash could leave the installed name on a file whose data never reached the disk.
    const auto fsync_at = calls.find("fsync(", open_at);
    // rename or renameat2, whichever the C library uses.
    std::vector<std::string> renames;
    // The openat line also has the name followed by a comma, hence the second filter on "rename".
    for (const auto& l : service::testing::lines_with(calls, "\"" + tmp + "\", "))
        if (l.find("rename") != std::string::npos) renames.push_back(l);
    ASSERT_EQ(renames.size(), 1u) << calls;
    EXPECT_NE(renames[0].find("\"" + installed + "\""), std::string::npos);
    const auto rename_at = calls.find(renames[0], open_at);
    // npos is the largest possible offset, so a missing rename would pass the order check below;
    // both are tested for first.
    EXPECT_NE(fsync_at, std::string::npos) << calls;
    EXPECT_NE(rename_at, std::string::npos) << calls;
    EXPECT_LT(fsync_at, rename_at);
}

}  // namespace
}  // namespace vorlandmere::updates
