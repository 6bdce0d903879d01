// The service with the console client, as a process in a mount namespace of
// its own (tmpfs over the state folders), enrolling with a fake console.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "console_test_util.hpp"
#include "vorlandmere/console/host_info.hpp"
#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace std::chrono_literals;
using vorlandmere::console::testing::oracle;
using vorlandmere::red::testing::FakeHttps;
using vorlandmere::red::testing::Route;
namespace st = vorlandmere::service::testing;

namespace {

// Expected texts come from the Spanish catalog, so a new wording there needs no change in these
// tests; only the keys and the argument names must stay.
std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }

// Each test gets a sandbox of its own, writes a configuration under its root, starts the real
// program on it and judges it by its log, its files and the requests the fake console recorded.
class ConsoleService : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test gets as far as using an
        // empty `sandbox_`.
        if (!st::running_as_root()) GTEST_SKIP() << "service tests run as root in their own mount namespace";
        sandbox_.emplace();
    }
    // Needs `sandbox_` to be filled: it dereferences the optional without a check.
    const std::string& root() const { return sandbox_->root(); }

    st::ServiceOptions options(const std::string& config, std::vector<std::string> extra = {}) {
        st::ServiceOptions o;
        o.args = {"--config", config};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return o;
    }

    // Optional so that it can be built after the root check and rebuilt in the middle of a test,
    // as the firewall test does for each round.
    std::optional<st::Sandbox> sandbox_;
};

const std::string kDir(console::kConsoleDir);

}  // namespace

TEST_F(ConsoleService, EnrolsAtStartAndStopsQuickly) {
    FakeHttps fake;
    // The extra key `x` stands for whatever else a console may add to its reply; enrolment has to
    // succeed in spite of it.
    fake.set_route("/api/v1/enroll", Route{200, R"({"agent_id":"A1","x":1})"});
    const std::string token = "tok-e2e-secreto";
    const std::string config = st::write_test_config(
        root(), {{"console", {"enabled = true", "url = \"" + fake.url("/") + "\"", "enroll_token = \"" + token + "\""}}});

    // The receiver exists before the process starts, because its address goes into the process's
    // environment.
    st::NotifyReceiver rx(*sandbox_ / "notify");
    st::ServiceOptions o = options(config);
    o.env.push_back("NOTIFY_SOCKET=" + rx.address());
    st::ServiceProcess p(VORLANDMERE_DOVA_CONSOLE, o, root());
    ASSERT_TRUE(st::wait_until([&] { return std::filesystem::exists(kDir + "/agent.id"); }, 30s)) << p.err();
    EXPECT_EQ(vorlandmere::testing::read_file(kDir + "/agent.id"), "A1");
    // The file and the log line are two separate effects of enrolling, so seeing the first does
    // not mean the second is there; each gets its own wait.
    ASSERT_TRUE(st::wait_until([&] { return !st::lines_with(p.err(), es("svc.console.enrolled")).empty(); }, 10s));

    // Taken just before the signal. The wait below allows more time than the 5 s bound, so a slow
    // stop fails on the measured time and still shows its log.
    const auto asked = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30), 0) << p.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    struct stat sb{};
    ASSERT_EQ(::stat((kDir + "/identity.key").c_str(), &sb), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be 0600 exactly,
    // with no extra bit set.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    // The size of an Ed25519 seed: the key is stored as 32 raw bytes, not as hex text, which would
    // take 64.
    EXPECT_EQ(sb.st_size, 32);
    // Read after the process has ended, so no further request can arrive while the list is
    // checked.
    auto requests = fake.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/enroll");
    const std::string os = console::host_info().os;
    // The oracle gets the key file the service left on disk, the token and the system name, and
    // checks the recorded body against them.
    EXPECT_EQ(oracle({"enroll", kDir + "/identity.key", token, os}, requests[0].body), "ok");
    // The heartbeat that follows enrolment at once, and nothing enrols again.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/api/v1/heartbeat");

    const std::string err = p.err();
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    EXPECT_EQ(st::lines_with(err, es("svc.console.token_removed")).size(), 1u) << err;
    EXPECT_EQ(st::lines_with(err, es("svc.console.enrolled") + " consola=" + fake.url("")).size(), 1u) << err;
    // One line with the key and that line with an empty value: the token was blanked in place,
    // neither left behind nor joined by a second line.
    EXPECT_EQ(st::lines_with(vorlandmere::testing::read_file(config), "enroll_token").size(), 1u);
    EXPECT_FALSE(st::lines_with(vorlandmere::testing::read_file(config), "enroll_token = \"\"").empty());
}

// A central policy that changes the firewall: the reload starts a new console
// thread, whose first heartbeat comes within 5 s and hands the change to the
// confirmation hook once; answered with 500 instead, it logs the cut and
// confirms nothing. (This program has no firewall module, so the hook finds
// nothing pending: what is checked is that and when it is called.)
TEST_F(ConsoleService, FirewallPolicyConfirmedByTheNextThreadsFirstHeartbeat) {
    // Both rounds run the same steps up to the policy's arrival; they differ only in how
    // heartbeats are answered from then on.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "cut");
        sandbox_.reset();
        // A fresh sandbox for each round, so the second one enrols anew and finds no applied
        // policy from the first.
        sandbox_.emplace();
        FakeHttps fake;
        fake.set_route("/api/v1/enroll", Route{200, R"({"agent_id":"A1"})"});
        // Every heartbeat gets this policy until the route is changed below, once the first
        // heartbeat has been seen.
        fake.set_route("/api/v1/heartbeat",
                       Route{200, R"({"commands":[{"kind":"apply_config","policy":{"id":"pol-fw","version":4},)"
                                  R"("overrides":[{"key":"firewall.bloquear_c2_dias","value":"9"}]}]})"});
        const std::string config = st::write_test_config(
            root(), {{"console", {"enabled = true", "url = \"" + fake.url("") + "\"", "enroll_token = \"t\""}}});
        st::ServiceProcess p(VORLANDMERE_DOVA_CONSOLE, options(config), root());
        auto heartbeats = [&] {
            std::size_t n = 0;
            // The comparison adds 1 for a heartbeat and 0 for another path, so the enrolment
            // request is not counted.
            for (const auto& r : fake.requests()) n += r.path == "/api/v1/heartbeat";
            return n;
        };
        ASSERT_TRUE(st::wait_until([&] { return heartbeats() >= 1; }, 30s)) << p.err();
        // Changed before the reload is awaited, so that the new thread's first heartbeat meets
        // this answer and not the policy again.
        fake.set_route("/api/v1/heartbeat", answered ? Route{200, R"({"commands":[]})"} : Route{500, "no"});
        ASSERT_TRUE(st::wait_until([&] { return !st::lines_with(p.err(), es("svc.main.reloaded")).empty(); }, 30s))
            << p.err();
        const auto reloaded = std::chrono::steady_clock::now();
        ASSERT_TRUE(st::wait_until([&] { return heartbeats() >= 2; }, 15s)) << p.err();
        // The 5 s within which the heartbeat is due, plus 1.5 s for the polling and for a loaded
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - reloaded, 6500ms);
        // The fake counts a heartbeat when it arrives, which is before the service has dealt with
        // the answer; the pause lets it write its line before the stop.
        std::this_thread::sleep_for(300ms);
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(30), 0) << p.err();

        const std::string err = p.err();
        // Holds in both rounds: the policy is recorded as applied, id then version, whether or not
        // the firewall change is confirmed later.
        EXPECT_EQ(vorlandmere::testing::read_file(kDir + "/policy.applied"), "pol-fw 4");
        const auto refused = st::lines_with(err, es("svc.console.fw_confirm_failed"));
        const auto cut = st::lines_with(err, es("svc.console.fw_cut"));
        if (answered) {
            // The refusal is the trace of the hook's call, so exactly one line means exactly one
            // call. An ASSERT, since the next line reads the first element.
            ASSERT_EQ(refused.size(), 1u) << err;
            EXPECT_NE(refused[0].find(es("svc.fw.nothing_to_confirm")), std::string::npos) << err;
            EXPECT_TRUE(cut.empty()) << err;
        } else {
            // No refusal line means that the hook was not called after the 500.
            EXPECT_TRUE(refused.empty()) << err;
            EXPECT_EQ(cut.size(), 1u) << err;
        }
    }
}

TEST_F(ConsoleService, OffMeansNoThreadAndNoLine) {
    FakeHttps fake;
    const std::string config =
        st::write_test_config(root(), {{"console", {"enabled = false", "url = \"" + fake.url("/") + "\""}}});
    st::NotifyReceiver rx(*sandbox_ / "notify");
    st::ServiceOptions o = options(config);
    o.env.push_back("NOTIFY_SOCKET=" + rx.address());
    st::ServiceProcess p(VORLANDMERE_DOVA_CONSOLE, o, root());
    std::optional<std::string> ready;
    // Ends at the first message, after 400 tries or when the process dies; in the last two cases
    // `ready` stays empty and the check below prints the log.
    for (int i = 0; i < 400 && !ready && p.running(); ++i) ready = rx.receive(50);
    ASSERT_EQ(ready, "READY=1") << p.err();
    // Gives a console thread that should not exist the time to show itself by a line, a folder or
    // a request.
    std::this_thread::sleep_for(300ms);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30), 0);
    for (const char* key : {"svc.console.thread_failed", "svc.console.dir_failed", "svc.console.identity_failed",
                            "svc.console.enroll_failed", "svc.console.enrolled", "svc.console.token_removed"})
        EXPECT_TRUE(st::lines_with(p.err(), es(key)).empty()) << key << "\n" << p.err();
    // With the console off not even its folder is made, so a later enrolment starts from nothing.
    EXPECT_FALSE(std::filesystem::exists(kDir));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ConsoleService, CheckRefusesAPlainHttpConsole) {
    const std::string config = st::write_test_config(root(), {{"console", {"enabled = true", "url = \"http://c\""}}});
    st::ServiceProcess p(VORLANDMERE_DOVA_CONSOLE, options(config, {"--check"}), root());
    // With `--check` the program ends by itself, so no signal is sent; a plain http address has to
    // give a failing exit code as well as the message.
    EXPECT_NE(p.wait(30), 0);
    EXPECT_NE(p.err().find(es("cfgcheck.console_url")), std::string::npos) << p.err();
}
