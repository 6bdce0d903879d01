// The console cycle against a fake console over a service state of our own
// in a sandbox: the Python oracle verifies the signature of every
// heartbeat, the clock is a manual one that the idle waits move on.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "console_test_util.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/console/heartbeat.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
using namespace std::chrono_literals;
using console::testing::console_records;
using console::testing::Logged;
using console::testing::oracle;
using red::testing::FakeHttps;
using red::testing::Route;
using vorlandmere::testing::write_file;
namespace fs = std::filesystem;
namespace st = vorlandmere::service::testing;
using Json = nlohmann::ordered_json;

namespace {

// Expected log texts come from the same catalog as the service's, so an expectation built with t()
// follows whichever language is current.
std::string t(std::string_view key, const i18n::Args& args = {}) { return i18n::t(key, args); }

TEST(PolicyApplied, ReadsIdAndUnsignedVersion) {
    struct Case {
        const char* text;
        std::optional<PolicyRef> want;
    };
    // Fields are split on blanks, and the version may carry one plus sign but no minus. The
    // largest 64-bit value is read and one more is refused, not wrapped to 0. Text after the
    // version is ignored, as in "pol-7 12 x 3", unless the third field is itself a number: "pol 7
    // 12" gives nothing, because 7 and 12 could both be the version.
    const Case cases[] = {
        {"pol-7 12", PolicyRef{"pol-7", 12}},
        {"pol-7 12\n", PolicyRef{"pol-7", 12}},
        {"  pol-7\t+12 x y", PolicyRef{"pol-7", 12}},
        {"pol-7 18446744073709551615", PolicyRef{"pol-7", UINT64_MAX}},
        {"pol-7 18446744073709551616", std::nullopt},
        {"pol-7", std::nullopt},
        {"pol-7 -1", std::nullopt},
        {"pol-7 x", std::nullopt},
        {"pol-7 ++12", std::nullopt},
        {"pol 7 12", std::nullopt},
        {"pol 7 +12 x", std::nullopt},
        {"pol-7 12 x 3", PolicyRef{"pol-7", 12}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_policy_applied(c.text), c.want) << c.text;
    // An empty directory has no policy.applied, which must read as no policy rather than as an
    // error.
    vorlandmere::testing::TempDir dir;
    EXPECT_EQ(read_policy_applied(dir.path()), std::nullopt);
}

TEST(HeartbeatInterval, FifteenSecondsAtLeast) {
    // Values under 15 are raised to 15 and the others pass unchanged, so a configured 0 cannot
    // make the client send without pause.
    const std::pair<uint64_t, int64_t> cases[] = {{0, 15}, {10, 15}, {15, 15}, {16, 16}, {3600, 3600}};
    for (const auto& [configured, want] : cases) EXPECT_EQ(heartbeat_interval(configured).count(), want) << configured;
    // Never so far that the deadline overflows the clock.
    EXPECT_LT(heartbeat_interval(UINT64_MAX), std::chrono::hours(24 * 365 * 100'000));
}

// Fixture that runs HeartbeatCycle in the test's own thread, with the service state, the console
// and the clock all under the test's control. A test sets the console's next answer with reply(),
// calls cycle() and then looks at the requests, the log and the counters. Members are destroyed in
// reverse order, so sandbox_ stands first to outlive the fake server and the state that use it.
class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here with sandbox_, fake_ and state_ still empty. The test body is
        // not run then, but TearDown is, so TearDown must not touch them.
        if (!st::running_as_root()) GTEST_SKIP() << "needs root in a mount namespace of its own";
        sandbox_.emplace();
        // Started inside the sandbox, so it listens in its network namespace.
        fake_.emplace();
        // Shipping starts switched off, so the events route sees no request until a test calls
        // set_ship_events(true).
        config_ = st::write_test_config(root(), {{"console", {"ship_events = false"}}});
        auto loaded = service::load_signatures(config_);
        ASSERT_TRUE(loaded.is_ok()) << loaded.error().render();
        auto store = service::open_quarantine(*loaded->config);
        ASSERT_TRUE(store.is_ok()) << store.error().render();
        state_ = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
        state_->config.store(loaded->config);
        state_->engine.store(loaded->engine);
        state_->config_path = config_;
        state_->started_at = std::chrono::steady_clock::now();
        // Stands in for the signal and only counts: no configuration is loaded again, so state_
        // keeps its snapshot after a reload. The hook runs after the count and lets a test act in
        // the middle of a command.
        state_->send_reload_signal = [this] {
            reloads_.fetch_add(1);
            if (on_reload_) on_reload_();
            return 0;
        };
        // The call is counted whether it succeeds or not. An empty confirm_error_ means success;
        // any other text is returned as the error.
        state_->operations.confirm_firewall_change = [this](service::ServiceState&) -> Result<void, std::string> {
            ++confirms_;
            if (confirm_error_.empty()) return {};
            return err(confirm_error_);
        };

        env_.console_dir = *sandbox_ / "console";
        fs::create_directories(env_.console_dir);
        // Commands have a console directory of their own in the environment. It must be the same
        // one, because the heartbeat reports the policy.applied that a command may change.
        env_.commands.console_dir = env_.console_dir;
        env_.waiter.clock = clock_.clock();
        // No real time passes in a wait. The clock moves first and the hook runs second, so
        // on_sleep_ sees the time after the wait.
        env_.waiter.sleep = [this](std::chrono::milliseconds d) {
            clock_.advance(d);
            if (on_sleep_) on_sleep_();
        };

        std::array<uint8_t, 32> seed{};
        // A fixed seed of 3, 8, 13 and so on up to 158 gives the same key in every run; the
        // largest value still fits in a byte.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 5 + 3);
        auto key = SigningKey::from_seed(seed);
        ASSERT_TRUE(key.is_ok());
        // The agent takes agent_stop_, a different flag from the stop_ handed to cycle() and
        // run(), so setting stop_ in a test does not reach the agent by this way.
        session_.emplace(ConsoleSession{std::move(key).value(), "A7", console_agent(agent_stop_), fake_->url("")});
        fake_->set_route("/api/v1/heartbeat", Route{200, R"({"commands":[]})"});
        fake_->set_route("/api/v1/events", Route{200, "{}"});
        // This flag is global to the process, not part of the fixture. It is cleared before and
        // after each test, or a change left pending by one test would be confirmed in the next.
        policy_changed_firewall.store(false);
    }
    void TearDown() override { policy_changed_firewall.store(false); }

    const std::string& root() const { return sandbox_->root(); }
    HeartbeatCycle make(uint64_t interval = 60) { return HeartbeatCycle(state_, *session_, interval, env_); }
    // The answer stays in force for every later heartbeat until the next call, not just for one.
    void reply(int status, std::string body) { fake_->set_route("/api/v1/heartbeat", Route{status, std::move(body)}); }
    // One event in the events file, so that a shipment has something to send.
    void add_event() {
        // The digest is 64 characters long, the length of a SHA-256 in hexadecimal, and the event
        // goes to the file named by the current snapshot.
        records::SecurityEvent e;
        e.time = DateTime{1767225600, 0, 0};
        e.path = "/srv/x";
        e.sha256 = std::string(64, 'a');
        records::Detection d;
        d.name = "Eicar-Test";
        d.severity = records::Severity::High;
        d.category = "malware";
        e.detections.push_back(d);
        e.action = records::Action::blocked();
        write_file(state_->current_config()->logging.events_file, records::security_event_to_json(e));
    }
    void set_ship_events(bool on) {
        // The configuration is copied and the copy published, never edited in place: whoever still
        // holds the older snapshot goes on seeing consistent values.
        auto cfg = std::make_shared<config::Config>(*state_->current_config());
        cfg->console.ship_events = on;
        state_->config.store(cfg);
    }

    // The heartbeats the console got, each checked by the oracle and its
    // payload parsed with the order of its keys kept.
    std::vector<Json> heartbeats() const {
        // Each call runs the oracle again for every heartbeat so far, so tests keep the result
        // when they need it more than once. The payload is a JSON text held as a string inside the
        // JSON body, hence the two parses.
        std::vector<Json> out;
        for (const auto& r : fake_->requests()) {
            if (r.path != "/api/v1/heartbeat") continue;
            EXPECT_EQ(oracle({"signed", session_->key.public_key_hex()}, r.body), "ok");
            out.push_back(Json::parse(Json::parse(r.body)["payload"].get<std::string>()));
        }
        return out;
    }
    std::size_t requests_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : fake_->requests()) n += r.path == path;
        return n;
    }
    std::vector<Logged> logged() const { return console_records(*cap_); }
    // Begins an empty capture, so that an exact comparison with logged() covers only what happens
    // from here on.
    void fresh_log() {
        cap_.reset();
        cap_.emplace();
    }

    std::optional<st::Sandbox> sandbox_;
    // Built with the fixture and not in SetUp, so it already records while the state is being set
    // up.
    std::optional<log::Capture> cap_{std::in_place};
    std::string config_;
    service::StatePtr state_;
    HeartbeatEnv env_;
    ManualClock clock_;
    std::optional<FakeHttps> fake_;
    red::StopFlag agent_stop_ = red::new_stop_flag();
    std::optional<ConsoleSession> session_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reloads_{0};
    std::function<void()> on_reload_;
    std::function<void()> on_sleep_;
    int confirms_ = 0;
    std::string confirm_error_;
};

// Json is an ordered type, so comparing this list checks the order of the keys as well as their
// names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

TEST_F(Heartbeat, PayloadCarriesStatusHostTimeAndPolicy) {
    // A run of two findings, recorded as the service's own run records it.
    env_.commands.run_rootkit = [](service::ServiceState& state) {
        records::Report report;
        report.findings.resize(2);
        // The run happens outside the test's thread while a heartbeat may read the last run, so
        // the result is stored under its mutex.
        std::lock_guard lock(state.rootkit_mu);
        state.last_rootkit_run.emplace(std::chrono::steady_clock::now(), report);
        return report;
    };
    HeartbeatCycle cycle = make();
    reply(200, R"({"commands":[{"kind":"rootkit"}]})");
    ASSERT_TRUE(cycle.cycle(stop_));
    // The command goes on after cycle() has returned. Without this wait the second heartbeat could
    // be built before the two findings are stored.
    ASSERT_TRUE(st::wait_until([] { return !console_rootkit_running.load(); }, 10s));
    reply(200, R"({"commands":[]})");
    write_file(env_.console_dir + "/policy.applied", "pol-7 12");
    ASSERT_TRUE(cycle.cycle(stop_));

    const std::vector<Json> beats = heartbeats();
    ASSERT_EQ(beats.size(), 2u);
    const std::vector<std::string> top = {"status", "host", "ts", "applied_policy"};
    const std::vector<std::string> status_keys = {
        "version",          "uptime_secs",    "realtime_enabled",      "watched_filesystems", "hash_signatures",
        "rules",            "bundles",        "warnings",              "quarantine_items",    "quarantine_bytes",
        "rootkit_last_run_secs", "rootkit_findings", "sensors_active", "sensor_alerts",       "firewall_active"};
    // These hold for both heartbeats. The time is equal in both because nothing moves the manual
    // clock between the two cycles.
    for (const Json& beat : beats) {
        EXPECT_EQ(keys_of(beat), top);
        EXPECT_EQ(keys_of(beat["status"]), status_keys);
        EXPECT_EQ(keys_of(beat["host"]), (std::vector<std::string>{"hostname", "os", "kernel", "arch"}));
        EXPECT_EQ(beat["status"]["version"], "3.8.5");
        EXPECT_EQ(beat["status"]["firewall_active"], false);
        EXPECT_EQ(beat["ts"], 1767225600);
    }
    // The first heartbeat was sent before its reply asked for the run and before policy.applied
    // was written, so it reports neither.
    EXPECT_TRUE(beats[0]["status"]["rootkit_last_run_secs"].is_null());
    EXPECT_EQ(beats[0]["status"]["rootkit_findings"], 0);
    EXPECT_TRUE(beats[0]["applied_policy"].is_null());
    // The age of the run is measured on the real steady clock, not the manual one, so a slow test
    // may see 1 instead of 0.
    EXPECT_LE(beats[1]["status"]["rootkit_last_run_secs"].get<uint64_t>(), 1u);
    EXPECT_EQ(beats[1]["status"]["rootkit_findings"], 2);
    EXPECT_EQ(beats[1]["applied_policy"].dump(), R"({"id":"pol-7","version":12})");
}

TEST_F(Heartbeat, WallClockBeforeTheEpochIsZero) {
    // Five seconds before the epoch would be -5; the timestamp sent stops at 0.
    clock_.set_wall(DateTime{-5, 0, 0});
    HeartbeatCycle cycle = make();
    ASSERT_TRUE(cycle.cycle(stop_));
    ASSERT_EQ(heartbeats().size(), 1u);
    EXPECT_EQ(heartbeats()[0]["ts"], 0);
}

TEST_F(Heartbeat, RepliesReadOrFailed) {
    struct Case {
        int status;
        const char* body;
        bool ok;
    };
    // Unknown keys are ignored, and an array is taken as the object's values in order, so [[]]
    // means no commands. A missing key, text after the JSON value or one unknown command kind
    // fails the whole reply, and a status of 500 fails it even with a good body.
    const Case cases[] = {
        {200, R"({"commands":[]})", true},
        {200, R"({"commands":[],"x":1})", true},
        {200, R"([[]])", true},
        {200, "{}", false},
        {200, R"({"commands":[]} x)", false},
        {200, R"({"commands":[{"kind":"reboot"}]})", false},
        {500, R"({"commands":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new cycle for each case starts its failure count at 0, so the count afterwards is 0 or
        // 1 and nothing carries over.
        HeartbeatCycle cycle = make();
        reply(c.status, c.body);
        // True means that the loop may go on, not that the heartbeat succeeded: it is returned for
        // refused replies too.
        ASSERT_TRUE(cycle.cycle(stop_));
        EXPECT_EQ(cycle.state().failures, c.ok ? 0u : 1u);
    }
    // The reader's text and the status are what the failure reports.
    fresh_log();
    // Two failures stay below the third, where warnings begin, so both are reported at debug level
    // only.
    HeartbeatCycle cycle = make();
    reply(200, "{}");
    ASSERT_TRUE(cycle.cycle(stop_));
    reply(503, "busy");
    ASSERT_TRUE(cycle.cycle(stop_));
    const std::vector<Logged> want = {
        {log::Level::Debug, t("svc.console.heartbeat_failed"), {{"error", records::word(read_heartbeat_response("{}").error())}}},
        {log::Level::Debug,
         t("svc.console.heartbeat_failed"),
         {{"error", t("svc.console.http_status", {{"code", "503"}, {"text", "busy"}})}}},
    };
    EXPECT_EQ(logged(), want);
}

// A console reply the reader refuses is logged in the service's language:
// the key it misses, the command kind it does not know, the wrong value.
TEST_F(Heartbeat, RefusedRepliesAreLoggedInTheServicesLanguage) {
    // The expected errors below are written out in Spanish, so the test has no meaning in another
    // language.
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    // The path in each message leads from the reply to the value at fault, with commands counted
    // from 0. The scan in array form has two values after its tag where one belongs. Bytes are
    // counted from 1: the valid object takes 15, the blank is the 16th and the x the 17th.
    const struct {
        const char* body;
        std::string error;
    } cases[] = {
        {"{}", "`HeartbeatResponse`: falta la clave `commands`"},
        {R"({"commands":[{"kind":"reboot"}]})",
         "`HeartbeatResponse`: `commands`[0]: `Command`: `kind`: se esperaba un nombre (uno de `scan`, `rootkit`, "
         "`reload`, `update_signatures`, `apply_config`) y se encontró la cadena \"reboot\""},
        {R"({"commands":[{"kind":"apply_config","policy":{"id":"p","version":-1},"overrides":[]}]})",
         "`HeartbeatResponse`: `commands`[0]: `ApplyConfig`: `policy`: `PolicyRef`: `version`: fuera de rango: se "
         "encontró el entero `-1`; se esperaba un entero de 0 a 18446744073709551615"},
        {R"({"commands":[["scan",["/a"],1]]})",
         "`HeartbeatResponse`: `commands`[0]: `Scan`: longitud errónea: 2 valores tras la etiqueta `scan`; se esperaban 1"},
        {R"({"commands":[]} x)", "`HeartbeatResponse`: JSON mal formado en el byte 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fresh_log();
        HeartbeatCycle cycle = make();
        reply(200, c.body);
        ASSERT_TRUE(cycle.cycle(stop_));
        const std::vector<Logged> want = {{log::Level::Debug, t("svc.console.heartbeat_failed"), {{"error", c.error}}}};
        EXPECT_EQ(logged(), want);
        // Comparing with the expected text is not enough to catch English left in a field, so each
        // value is also searched for the reader's English words.
        for (const Logged& l : logged())
            for (const auto& [name, value] : l.fields)
                EXPECT_EQ(vorlandmere::testing::reader_english_words(value), std::vector<std::string>{}) << value;
    }
}

TEST_F(Heartbeat, FailuresWarnedFromTheThirdAtMostHourly) {
    const std::string error = t("svc.console.http_status", {{"code", "500"}, {"text", "no"}});
    const Logged debug{log::Level::Debug, t("svc.console.heartbeat_failed"), {{"error", error}}};
    // A warning carries the number of failures in a row, and it is logged before the debug record
    // of the same failure.
    const auto warn = [&](int n) {
        return Logged{log::Level::Warn, t("svc.console.heartbeat_failing", {{"n", std::to_string(n)}}), {{"error", error}}};
    };
    const Logged recovered{log::Level::Info, t("svc.console.heartbeat_recovered"), {}};

    HeartbeatCycle cycle = make();
    reply(500, "no");
    // Failures fall at 0, 60, 120 and 180 seconds. The third warns; the fourth comes only 60
    // seconds after that warning and leaves just its debug record.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(cycle.cycle(stop_));
        clock_.advance(60s);
    }
    reply(200, R"({"commands":[]})");
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(logged(), (std::vector<Logged>{debug, debug, warn(3), debug, debug, recovered}));
    EXPECT_EQ(cycle.state().failures, 0u);

    // An hour after the last warning the run of failures warns again.
    fresh_log();
    reply(500, "no");
    // A success also ends the hourly limit. The earlier warning came at 120 seconds and these
    // failures come at 240, yet the third of them warns at once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle.cycle(stop_));
    // Exactly 3600 seconds after the last warning is already enough for the next.
    clock_.advance(3600s);
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(logged(), (std::vector<Logged>{debug, debug, warn(3), debug, warn(4), debug}));

    // Two failures and a success: nothing to recover from.
    fresh_log();
    // The console still answers 500 here. Recovery is announced only after a warning, and two
    // failures never reach one.
    HeartbeatCycle other = make();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(other.cycle(stop_));
    reply(200, R"({"commands":[]})");
    ASSERT_TRUE(other.cycle(stop_));
    EXPECT_EQ(logged(), (std::vector<Logged>{debug, debug}));
}

TEST_F(Heartbeat, FirewallChangeConfirmedOnlyByAnAnsweredHeartbeat) {
    {
        SCOPED_TRACE("answered");
        HeartbeatCycle cycle = make();
        policy_changed_firewall.store(true);
        ASSERT_TRUE(cycle.cycle(stop_));
        EXPECT_EQ(confirms_, 1);
        EXPECT_FALSE(policy_changed_firewall.load());
        EXPECT_EQ(logged(), (std::vector<Logged>{{log::Level::Info, t("svc.console.fw_confirmed"), {}}}));
        // The first answer used up the flag, so a second answered heartbeat must not confirm
        // again.
        ASSERT_TRUE(cycle.cycle(stop_));
        EXPECT_EQ(confirms_, 1);
    }
    {
        SCOPED_TRACE("confirmation refused");
        fresh_log();
        // The blocks share one fixture, so the counter and the log start afresh in each.
        confirms_ = 0;
        confirm_error_ = "nothing pending";
        HeartbeatCycle cycle = make();
        policy_changed_firewall.store(true);
        ASSERT_TRUE(cycle.cycle(stop_));
        EXPECT_EQ(confirms_, 1);
        EXPECT_EQ(logged(), (std::vector<Logged>{
                                {log::Level::Warn, t("svc.console.fw_confirm_failed"), {{"error", "nothing pending"}}}}));
    }
    {
        SCOPED_TRACE("cut");
        fresh_log();
        confirms_ = 0;
        confirm_error_.clear();
        HeartbeatCycle cycle = make();
        policy_changed_firewall.store(true);
        reply(500, "no");
        // With a firewall change pending, the very first failure is a warning of its own kind and
        // takes the place of the usual debug record.
        ASSERT_TRUE(cycle.cycle(stop_));
        const std::string error = t("svc.console.http_status", {{"code", "500"}, {"text", "no"}});
        EXPECT_EQ(logged(), (std::vector<Logged>{{log::Level::Warn, t("svc.console.fw_cut"), {{"error", error}}}}));
        // The failed heartbeat has dropped the pending change: a later answer must not confirm a
        // firewall that had cut the console off.
        reply(200, R"({"commands":[]})");
        ASSERT_TRUE(cycle.cycle(stop_));
        EXPECT_EQ(confirms_, 0);
    }
}

TEST_F(Heartbeat, PolicyChangingTheFirewallBringsTheNextHeartbeatWithinFiveSeconds) {
    // The policy sends the opposite of the present value, since an override equal to it would
    // change nothing in the firewall.
    const std::string ping = config::get_setting(*state_->current_config(), "firewall.ping")->value;
    reply(200, R"({"commands":[{"kind":"apply_config","policy":{"id":"pol-fw","version":1},"overrides":[{"key":"firewall.ping","value":")" +
                   std::string(ping == "true" ? "false" : "true") + R"("}]}]})");
    HeartbeatCycle cycle = make(60);
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(reloads_.load(), 1);
    // The heartbeat that brought the policy was sent under the old rules, so its answer proves
    // nothing about the new ones. The flag stays set for the next heartbeat, due in 5 seconds
    // instead of 60.
    EXPECT_TRUE(policy_changed_firewall.load());
    EXPECT_EQ(cycle.deadline(), clock_.clock().monotonic() + 5s);

    // The next heartbeat confirms it; after that the interval holds again.
    reply(200, R"({"commands":[]})");
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(confirms_, 1);
    EXPECT_EQ(cycle.deadline(), clock_.clock().monotonic() + 60s);
}

TEST_F(Heartbeat, RefusedPolicyLeavesTheAppliedOneReported) {
    write_file(env_.console_dir + "/policy.applied", "pol-7 12");
    // One override is refused and the other is good. The good one is still written, but the policy
    // as a whole does not count as applied, so pol-7 stays the one reported.
    reply(200, R"({"commands":[{"kind":"apply_config","policy":{"id":"pol-8","version":13},"overrides":[)"
               R"({"key":"console.url","value":"https://otra.example/"},{"key":"realtime.enabled","value":"true"}]}]})");
    HeartbeatCycle cycle = make();
    ASSERT_TRUE(cycle.cycle(stop_));
    reply(200, R"({"commands":[]})");
    ASSERT_TRUE(cycle.cycle(stop_));

    bool named = false;
    // The warning must name the refused key, in its first field.
    for (const Logged& l : logged())
        if (l.level == log::Level::Warn && l.fields.size() && l.fields.front().second == "console.url") named = true;
    EXPECT_TRUE(named);
    // Read back from the file, because the reload is only counted here and the snapshot in state_
    // does not follow.
    auto written = config::load_config(config_);
    ASSERT_TRUE(written.is_ok());
    EXPECT_TRUE(written->realtime.enabled);
    const std::vector<Json> beats = heartbeats();
    ASSERT_EQ(beats.size(), 2u);
    for (const Json& beat : beats) {
        EXPECT_EQ(beat.size(), 4u);
        EXPECT_EQ(beat["applied_policy"].dump(), R"({"id":"pol-7","version":12})");
    }
}

TEST_F(Heartbeat, EventsShippedOnlyWhileTheCurrentSnapshotSaysSo) {
    add_event();
    HeartbeatCycle cycle = make();
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(requests_to("/api/v1/events"), 0u);
    // The offset file is also a sign of shipping: it must not appear until events have been sent.
    EXPECT_FALSE(fs::exists(env_.console_dir + "/events.offset"));

    // Read anew in every cycle; a failed heartbeat still ships.
    set_ship_events(true);
    add_event();
    reply(500, "no");
    ASSERT_TRUE(cycle.cycle(stop_));
    EXPECT_EQ(requests_to("/api/v1/events"), 1u);
    EXPECT_TRUE(fs::exists(env_.console_dir + "/events.offset"));
}

TEST_F(Heartbeat, StopDuringCommandsHandsTheRestOverThenEnds) {
    set_ship_events(true);
    add_event();
    const std::string tree = *sandbox_ / "tree";
    fs::create_directories(tree);
    for (int i = 0; i < 20; ++i) write_file(tree + "/f" + std::to_string(i), "harmless");
    // The flag is set inside the first reload, while the scan and the second reload are still
    // waiting.
    on_reload_ = [this] { stop_.store(true); };
    reply(200, R"({"commands":[{"kind":"reload"},{"kind":"scan","paths":[")" + tree + R"("]},{"kind":"reload"}]})");
    policy_changed_firewall.store(true);

    HeartbeatCycle cycle = make();
    // The second reload is still carried out, hence the count of 2. The cycle then ends with false
    // before the firewall is confirmed or events are shipped, though both were due.
    EXPECT_FALSE(cycle.cycle(stop_));
    EXPECT_EQ(reloads_.load(), 2);
    EXPECT_EQ(confirms_, 0);
    EXPECT_FALSE(fs::exists(env_.console_dir + "/events.offset"));
    EXPECT_EQ(requests_to("/api/v1/events"), 0u);

    // The loop ends on it too, without another heartbeat.
    cycle.run(stop_);
    EXPECT_EQ(requests_to("/api/v1/heartbeat"), 1u);
}

TEST_F(Heartbeat, CyclesFollowTheInterval) {
    for (const auto& [configured, want] : std::vector<std::pair<uint64_t, int64_t>>{{0, 15}, {10, 15}, {15, 15}, {16, 16}}) {
        SCOPED_TRACE(configured);
        fake_->set_route("/api/v1/heartbeat", Route{200, R"({"commands":[]})"});
        // The fake console keeps the requests of earlier rounds, so each round counts from here.
        const std::size_t before = heartbeats().size();
        stop_ = false;
        const auto start = clock_.clock().monotonic();
        // Two intervals and a little: three heartbeats, the first at once.
        on_sleep_ = [&, want = want] {
            if (clock_.clock().monotonic() - start > std::chrono::seconds(2 * want) + 700ms) stop_ = true;
        };
        HeartbeatCycle cycle = make(configured);
        cycle.run(stop_);
        const std::vector<Json> beats = heartbeats();
        ASSERT_EQ(beats.size(), before + 3);
        const int64_t first = beats[before]["ts"].get<int64_t>();
        EXPECT_EQ(beats[before + 1]["ts"].get<int64_t>() - first, want);
        EXPECT_EQ(beats[before + 2]["ts"].get<int64_t>() - first, 2 * want);
        clock_.advance(1s);
    }
}

}  // namespace
