// The running service and its signals, against the program with recording
// hooks: reload on SIGHUP (new module instances before old ones stop, a
// failed load or restart, signals arriving during a reload), the stop on
// SIGTERM and SIGINT, and the quarantine maintenance passes.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "vorlandmere/service/error.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::service {
namespace {

using namespace std::chrono_literals;
using testing::NotifyReceiver;
using testing::ServiceOptions;
using testing::ServiceProcess;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

// Two distinct digests for the signature file. The tests only count how many the engine loaded, so
// no scanned file has to match them.
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string kOtherSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang{0}, key, args); }

// What follows the first occurrence of `mark` in `text`, or "" without it.
std::string after(const std::string& text, const std::string& mark) {
    // A mark at the very end of the text gives the same empty result as a mark that is absent.
    const auto at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size());
}

// The last line ends in a newline too, so expected texts must end with one.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Gives each test its own sandbox, configuration and signature file with one hash. start()
// launches the service against them and stop() ends it; in between, tests follow it through its
// notifications, its standard error and the hook log. `service_` is declared last and so destroyed
// first, while the receiver and the sandbox it uses still exist.
class RunningServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the empty `sandbox_` is never used
        // there.
        if (!testing::running_as_root()) GTEST_SKIP() << "service tests run as root in their own mount namespace";
        sandbox_.emplace();
        write_config({});
        write_signatures({kEicarSha});
    }

    std::string path(std::string_view name) const { return *sandbox_ / name; }
    std::string hooks_log() const { return read_file(path("hooks.log")); }

    void write_config(testing::ConfigOverrides o) {
        // Appended to whatever the caller set for the engine, since write_signatures() makes a
        // plain text file that carries no signature of its own.
        o["engine"].push_back("allow_unsigned_signatures = true");
        config_ = testing::write_test_config(sandbox_->root(), o);
    }
    void write_signatures(const std::vector<std::string>& hashes) {
        std::string text;
        // One line per hash: the digest, a tab and a name made from its first six digits, such as
        // "Test-275a02".
        for (const auto& h : hashes) text += h + "\tTest-" + h.substr(0, 6) + "\n";
        const std::string file = path("signatures/test.hdb");
        ::unlink(file.c_str());
        // The old file was unlinked first, so the list goes into a new file, and a process that
        // still has the old one open does not see it change midway.
        write_file(file, text);
        ::chmod(file.c_str(), 0644);
    }

    // Starts the program with recording hooks and the variables `env`, and
    // waits for READY=1.
    void start(std::vector<std::string> env, const char* program = VORLANDMERE_DOVA_HOOKS) {
        // The receiver has to be bound before the program starts, or READY=1 would have nowhere to
        // arrive.
        rx_.emplace(path("notify"));
        ASSERT_TRUE(rx_->bound());
        ServiceOptions o;
        o.args = {"--config", config_};
        o.env = std::move(env);
        o.env.push_back("NOTIFY_SOCKET=" + rx_->address());
        o.env.push_back("VORLANDMERE_TEST_HOOKS_LOG=" + path("hooks.log"));
        service_.emplace(program, o, sandbox_->root());
        ASSERT_EQ(next(), "READY=1") << service_->err();
    }
    std::string next(int timeout_ms = 20000) { return rx_->receive(timeout_ms).value_or("<none>"); }

    // Lines of standard error with `needle`, once at least `n` are there.
    std::vector<std::string> err_lines(const std::string& needle, std::size_t n = 1) {
        // Polls because a log line may show up later than the notification the test has just read.
        // The result of the wait is dropped: after a timeout the caller gets fewer lines and its
        // own size check fails.
        testing::wait_until([&] { return testing::lines_with(service_->err(), needle).size() >= n; }, 10s);
        return testing::lines_with(service_->err(), needle);
    }

    // Expects STOPPING=1 as the very next datagram, so a test must have read all earlier messages
    // before calling this. Waiting for the exit also means that the logs are complete afterwards.
    void stop() {
        service_->signal(SIGTERM);
        EXPECT_EQ(next(), "STOPPING=1");
        EXPECT_EQ(service_->wait(10), 0) << service_->err();
    }

    std::optional<testing::Sandbox> sandbox_;
    std::string config_;
    std::optional<NotifyReceiver> rx_;
    std::optional<ServiceProcess> service_;
};

TEST_F(RunningServiceTest, ReloadStartsEachRestartedModuleBeforeStoppingItsPredecessor) {
    start({});
    // A second hash on disk makes the reload visible as hashes=2 in its log line.
    write_signatures({kEicarSha, kOtherSha});
    // The hook log only grows, so its present content serves as the mark: what follows it later
    // was written by the reload.
    const std::string before = hooks_log();
    service_->signal(SIGHUP);
    const std::string reloading = next();
    EXPECT_EQ(reloading, "RELOADING=1");
    // Nine letters, '=' and '1' make 11 bytes, so no terminating NUL or newline travels with the
    // message.
    EXPECT_EQ(reloading.size(), 11u);
    EXPECT_EQ(next(), "READY=1");

    const auto reloaded = err_lines(es("svc.main.reloaded"));
    ASSERT_EQ(reloaded.size(), 1u) << service_->err();
    // The real-time hook reports its instance number as its count of filesystems, so montajes=2
    // shows that the figure comes from the new instance.
    EXPECT_EQ(reloaded[0], " INFO " + es("svc.main.reloaded") + " hashes=2 reglas=0 montajes=2");
    // Only real-time protection, sensors, console and telemetry restart;
    // the control socket, rootkit scheduler and updates are left alone.
    EXPECT_EQ(after(hooks_log(), before),
              "reapply firewall\n"
              "start realtime 2\nstop realtime 1\n"
              "start sensors 2\nstop sensors 1\n"
              "start console 2\nstop console 1\n"
              "start telemetria 2\nstop telemetria 1\n");

    stop();
    // Written by the control socket's stop, before the sensors stop. The value 1 shows that
    // stopping sensors 1 after sensors 2 had started did not clear the flag.
    EXPECT_NE(hooks_log().find("reloads started=1 finished=1 last=success sensors_active=1\n"), std::string::npos) << hooks_log();
    // Cutting at the counters line drops the stops made by the reload and leaves those of the
    // shutdown: number 1 for modules that were left alone, number 2 for the restarted ones, with
    // real-time protection last.
    const auto stops = testing::lines_with(after(hooks_log(), "reloads started"), "stop ");
    EXPECT_EQ(joined(stops),
              "stop ipc 1\nstop updates 1\nstop rootkit 1\nstop sensors 2\nstop console 2\nstop telemetria 2\n"
              "stop realtime 2\n");
}

TEST_F(RunningServiceTest, FailedReloadKeepsTheRunningConfigurationAndWakesTheWaiter) {
    // The error this file gives, from a check run on the same path.
    const std::string valid = read_file(config_);
    ::unlink(config_.c_str());
    // The table header is not closed, so the file cannot be parsed.
    write_file(config_, "[engine\n");
    ServiceOptions check_options;
    check_options.args = {"--config", config_, "--check"};
    ServiceProcess check(VORLANDMERE_DOVA, check_options, sandbox_->root());
    ASSERT_EQ(check.wait(), kExitConfigInvalid);
    // It may run over several lines (a parse error shows the spot).
    const std::string check_err = check.err();
    // The last occurrence of the program's prefix starts the final error; everything after it is
    // kept, since the error may span lines.
    const auto at = check_err.rfind("vorlandmere-dova: ");
    ASSERT_NE(at, std::string::npos) << check_err;
    std::string config_error = check_err.substr(at + std::string("vorlandmere-dova: ").size());
    // One trailing newline ends the output and is not part of the error text.
    if (!config_error.empty() && config_error.back() == '\n') config_error.pop_back();
    ASSERT_FALSE(config_error.empty()) << check.err();
    ::unlink(config_.c_str());
    write_file(config_, valid);

    start({"VORLANDMERE_TEST_HOOKS_WAITER=1"});
    // The waiter must have read started=0 before the signal goes out. Had it read 1 during the
    // reload, it would wait for finished=2, which never comes in this test. Waiting here also
    // keeps its first line out of the text compared later.
    ASSERT_TRUE(testing::wait_until([&] { return hooks_log().find("waiting started=0\n") != std::string::npos; }, 10s));
    const std::string before = hooks_log();
    ::unlink(config_.c_str());
    write_file(config_, "[engine\n");
    // The signature file is valid and has two hashes, so hashes=1 in the waiter's line proves that
    // the old engine was kept.
    write_signatures({kEicarSha, kOtherSha});
    service_->signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    // READY=1 follows a failed reload too, because the service carries on with what it had.
    EXPECT_EQ(next(), "READY=1");

    const std::string text = es("svc.main.reload_failed", {{"error", config_error}});
    const auto failed = err_lines(es("svc.main.reload_failed", {{"error", ""}}));
    ASSERT_EQ(failed.size(), 1u) << service_->err();
    // Log lines stay one line: the multi-line reading error is written escaped.
    EXPECT_NE(service_->err().find("ERROR " + log::escape_control(text) + "\n"), std::string::npos) << service_->err();
    // The waiter saw the reload it was waiting for end, with the old engine
    // still in place; nothing was re-applied or restarted.
    ASSERT_TRUE(testing::wait_until([&] { return after(hooks_log(), before).find("woke") != std::string::npos; }, 10s));
    // A failed reload still counts as finished, which is what wakes the waiter. The exact match
    // also rules out "reapply firewall" and every module start or stop.
    EXPECT_EQ(after(hooks_log(), before), "woke started=1 finished=1 last=failure hashes=1 error=" + config_error + "\n");
    EXPECT_TRUE(testing::lines_with(service_->err(), es("svc.main.reloaded")).empty());
    stop();
    EXPECT_NE(hooks_log().find("reloads started=1 finished=1 last=failure sensors_active=1\n"), std::string::npos) << hooks_log();
}

// A configuration file that went away is refused as at the start, not read
// as the factory settings.
TEST_F(RunningServiceTest, ReloadWithTheFileGoneKeepsTheRunningConfiguration) {
    start({});
    const std::string before = hooks_log();
    const std::string valid = read_file(config_);
    ::unlink(config_.c_str());
    service_->signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    // The message names the path, so the expected text is built with the same one.
    const auto failed = err_lines(es("svc.main.reload_failed", {{"error", es("svc.main.config_missing", {{"path", config_}})}}));
    EXPECT_EQ(failed.size(), 1u) << service_->err();
    // Nothing was appended, so no hook ran: the reload ended before the firewall and the modules.
    EXPECT_EQ(after(hooks_log(), before), "") << hooks_log();
    write_file(config_, valid);
    stop();
}

TEST_F(RunningServiceTest, FailedRealtimeRestartLeavesTheOldInstanceRunning) {
    // This setting lets the first real-time start succeed and fails each later one, so the service
    // comes up normally and only the reload meets the failure.
    start({"VORLANDMERE_TEST_HOOKS_FAIL=realtime-restart"});
    const std::string before = hooks_log();
    service_->signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    const auto failed = err_lines(es("svc.main.rt_restart_failed", {{"error", ""}}));
    ASSERT_EQ(failed.size(), 1u) << service_->err();
    // The hook wraps "realtime refused" in "test start failed", and the outer text is rendered
    // first.
    EXPECT_EQ(failed[0], "ERROR " + es("svc.main.rt_restart_failed", {{"error", "test start failed: realtime refused"}}));
    const auto reloaded = err_lines(es("svc.main.reloaded"));
    ASSERT_EQ(reloaded.size(), 1u) << service_->err();
    // The count stays at 1, the figure of the instance that is still running.
    EXPECT_NE(reloaded[0].find(" montajes=1"), std::string::npos) << reloaded[0];
    // The failed start is not followed by a stop of realtime 1, and the modules after it restart
    // as usual.
    EXPECT_EQ(after(hooks_log(), before),
              "reapply firewall\nfail realtime 2\nstart sensors 2\nstop sensors 1\nstart console 2\nstop console 1\n"
              "start telemetria 2\nstop telemetria 1\n");
    stop();
    // The failed real-time restart is logged as an error, yet the reload as a whole is recorded as
    // a success.
    EXPECT_NE(hooks_log().find("reloads started=1 finished=1 last=success sensors_active=1\n"), std::string::npos) << hooks_log();
    // The old instance stops once, at the shutdown, and no second instance ever existed to be
    // stopped.
    EXPECT_EQ(testing::lines_with(hooks_log(), "stop realtime"), std::vector<std::string>{"stop realtime 1"});
}

TEST_F(RunningServiceTest, SignalsDuringAReloadCauseExactlyOneMore) {
    // The firewall re-apply takes two seconds, which holds the first reload open long enough for
    // more signals to arrive.
    start({"VORLANDMERE_TEST_HOOKS_HOLD=2"});
    service_->signal(SIGHUP);
    // Read before the next signals are sent, so they arrive after the first reload has begun and
    // cannot merge with the signal that caused it.
    EXPECT_EQ(next(), "RELOADING=1");
    service_->signal(SIGHUP);
    service_->signal(SIGHUP);
    EXPECT_EQ(next(), "READY=1");
    // Two signals came in during the reload, but they lead to one further reload between them.
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    // A second of silence after the last READY=1 shows that no third reload follows.
    EXPECT_EQ(next(1000), "<none>");
    stop();
    EXPECT_NE(hooks_log().find("reloads started=2 finished=2 last=success sensors_active=1\n"), std::string::npos) << hooks_log();
    EXPECT_EQ(testing::lines_with(hooks_log(), "reapply firewall").size(), 2u);
}

// The stop order, for either signal, with a thread that never ends still
// running: the process ends promptly and without static destructors.
TEST_F(RunningServiceTest, StopOrderForBothSignals) {
    // Both rounds use the same sandbox. The hook log is deleted each time because the program
    // appends to it, and lines of the first round would spoil the comparison in the second.
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        ::unlink(path("hooks.log").c_str());
        start({"VORLANDMERE_TEST_HOOKS_BUSY=1"});
        // The endless thread has to be running before the signal, or the test would not show that
        // the exit copes with it.
        ASSERT_TRUE(testing::wait_until([&] { return hooks_log().find("busy running") != std::string::npos; }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        service_->signal(sig);
        const std::string stopping = next();
        EXPECT_EQ(stopping, "STOPPING=1");
        EXPECT_EQ(stopping.size(), 10u);
        EXPECT_EQ(service_->wait(10), 0) << service_->err();
        // The busy thread never ends, so an exit that waited for it could not meet this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(joined(testing::lines_with(hooks_log(), "stop ")),
                  "stop ipc 1\nstop updates 1\nstop rootkit 1\nstop sensors 1\nstop console 1\nstop telemetria 1\n"
                  "stop realtime 1\n");
        // The hook program has a static object whose destructor writes this line, so an ordinary
        // return from main would leave it in the log.
        EXPECT_EQ(hooks_log().find("static destructor"), std::string::npos) << hooks_log();
        const auto lines = testing::lines_with(service_->err(), es("svc.main.stopping"));
        ASSERT_EQ(lines.size(), 1u) << service_->err();
        EXPECT_EQ(lines[0], " INFO " + es("svc.main.stopping") + " senal=" + name);
        // Drops the finished process before the next round replaces the receiver and starts
        // another.
        service_.reset();
    }
}

// Quarantined items made by the test with the store the service will open.
class MaintenanceTest : public RunningServiceTest {
protected:
    // Adds `n` items through the store and then backdates them to `quarantined_at`, in Unix
    // seconds. The call that adds an item is given no time, so the age is set by replacing the
    // item's JSON document.
    void add_items(int n, int64_t quarantined_at) {
        auto store = quarantine::store_open(path("quarantine"), {}, 0);
        ASSERT_TRUE(store.is_ok());
        for (int i = 0; i < n; ++i) {
            const std::string file = path("victim-" + std::to_string(i));
            write_file(file, "content " + std::to_string(i));
            UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            auto item = quarantine::store_add(*store, fd.get(), file, {}, records::Source::OnDemand);
            ASSERT_TRUE(item.is_ok()) << quarantine::to_string(item.error());
            records::Item old = *item;
            old.quarantined_at = DateTime{quarantined_at, 0, 0};
            // The id stays the same, so the rewritten document still belongs to the content that
            // was stored.
            const std::string json = quarantine::item_paths(store->dir, item->id).second;
            ::unlink(json.c_str());
            write_file(json, records::item_document(old).value());
        }
    }

    // Threads of the service named `name`.
    std::vector<pid_t> threads_named(const std::string& name) {
        // Each entry under task is named by a thread id, and its comm file holds the thread name
        // plus a newline. The kernel keeps at most 15 bytes of a name, so a longer one would not
        // match here.
        std::vector<pid_t> out;
        const std::string task = "/proc/" + std::to_string(service_->pid()) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(task))
            if (read_file(t.path().string() + "/comm") == name + "\n") out.push_back(std::stoi(t.path().filename()));
        return out;
    }
};

TEST_F(MaintenanceTest, StartUpPassRemovesExpiredItemsOnce) {
    // With 30 days of retention, the three items from 2020 have expired, while the one made 86400
    // seconds ago is a day old and stays.
    write_config({{"quarantine", {"retention_days = 30"}}});
    add_items(3, 1'600'000'000);  // 2020
    add_items(1, ::time(nullptr) - 86400);
    start({}, VORLANDMERE_DOVA);
    stop();
    // The process has already exited, so its output is complete and can be searched without
    // polling.
    const auto purged = testing::lines_with(service_->err(), es("svc.main.quarantine_purged"));
    ASSERT_EQ(purged.size(), 1u) << service_->err();
    EXPECT_EQ(purged[0], " INFO " + es("svc.main.quarantine_purged") + " eliminados=3");
    auto store = quarantine::store_open(path("quarantine"), {}, 0);
    ASSERT_TRUE(store.is_ok());
    // Looks into the store itself, so the logged count of 3 is backed by the one item that is
    // left.
    EXPECT_EQ(quarantine::store_list(*store)->size(), 1u);

    // Nothing expired: nothing said.
    start({}, VORLANDMERE_DOVA);
    stop();
    // start() replaced `service_`, so this output belongs to the second run alone.
    EXPECT_TRUE(testing::lines_with(service_->err(), es("svc.main.quarantine_purged")).empty()) << service_->err();
}

// Timed passes on a store whose folder is gone: each pass warns for the
// purge and still tries the cap; a signal caught by the maintenance thread
// does not bring the next pass forward.
TEST_F(MaintenanceTest, TimedPassesKeepTheirInterval) {
    start({"VORLANDMERE_TEST_HOOKS_QUARANTINE_SECS=2"});
    // Removed while the service runs, so the passes that come after this fail at their purge.
    std::filesystem::remove_all(path("quarantine"));
    const std::string purge = es("svc.main.quarantine_purge_failed");
    const std::string cap = es("svc.main.quarantine_cap_failed");
    // Each failing pass logs this warning once, so the number of lines is the number of passes.
    auto passes = [&] { return testing::lines_with(service_->err(), purge).size(); };
    ASSERT_TRUE(testing::wait_until([&] { return passes() >= 1; }, 10s)) << service_->err();
    const auto first = std::chrono::steady_clock::now();
    const auto cuarentena = threads_named("cuarentena");
    ASSERT_EQ(cuarentena.size(), 1u);
    // The signals go out about 400, 800 and 1200 ms after the first pass was seen, all within the
    // two-second interval. A wait that ended at a signal would run the next pass early.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(400ms);
        // Aimed at one thread, because a signal sent to the whole process could be handled by
        // another. The program's handler does nothing, so the only effect is to interrupt the
        // wait.
        ASSERT_EQ(::syscall(SYS_tgkill, service_->pid(), cuarentena[0], SIGUSR1), 0);
    }
    ASSERT_TRUE(testing::wait_until([&] { return passes() >= 2; }, 10s)) << service_->err();
    // The start was noted slightly after the first warning was written, so the measured gap may be
    // a little under two seconds; 100 ms are allowed for that.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1900ms);
    stop();

    // Within one pass the cap warning follows the purge warning.
    std::vector<std::string> ours;
    // Other warnings are left out, so that purge and cap lines stand next to each other.
    for (const auto& line : testing::lines_with(service_->err(), " WARN "))
        if (line.find(purge) != std::string::npos || line.find(cap) != std::string::npos) ours.push_back(line);
    // Two passes with two warnings each give four lines.
    ASSERT_GE(ours.size(), 4u) << service_->err();
    // Steps through the lines in pairs, purge at the even index and cap at the odd one; a last
    // line without a partner is not looked at.
    for (std::size_t i = 0; i + 1 < ours.size(); i += 2) {
        EXPECT_TRUE(ours[i].starts_with(" WARN " + purge + " error=")) << ours[i];
        EXPECT_TRUE(ours[i + 1].starts_with(" WARN " + cap + " error=")) << ours[i + 1];
    }
}

}  // namespace
}  // namespace vorlandmere::service
