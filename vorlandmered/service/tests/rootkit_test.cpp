// Rootkit scans in the service: the periodic thread on a driven clock, runs
// on this machine's real /proc with fixture processes the tests start and
// reap, and the service program's own log lines and events file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/service/log_targets.hpp"
#include "vorlandmere/service/rootkit.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::NotifyReceiver;
using testing::ServiceOptions;
using testing::ServiceProcess;
using vorlandmere::testing::Child;
using vorlandmere::testing::read_file;

// The service's texts (it runs in Spanish) and this process's own.
std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang{0}, key, args); }
// Uses whatever language this process has active, so it matches logs captured from code run inside
// the test program, while es() matches the output of the service child.
std::string here(std::string_view key, const i18n::Args& args = {}) { return i18n::t(key, args); }

// A service state of this process with its own store and events file.
struct LocalState {
    // Declared before `state` so that it is destroyed after it: this struct lets go of the store
    // and the events file before their folder is removed.
    vorlandmere::testing::TempDir tmp;
    StatePtr state;

    explicit LocalState(config::Rootkit rk = {}) {
        auto store = quarantine::store_open(tmp / "q", {}, 1);
        EXPECT_TRUE(store.is_ok());
        state = std::make_shared<ServiceState>(std::move(*store), tmp / "events.jsonl");
        set(std::move(rk));
    }
    // Publishes a whole new configuration in one pointer store, with default values outside the
    // rootkit section. A reader that already loaded the old pointer keeps an unchanged object, so
    // a test can call this from inside a run.
    void set(config::Rootkit rk) {
        auto cfg = std::make_shared<config::Config>();
        cfg->rootkit = std::move(rk);
        state->config.store(std::shared_ptr<const config::Config>(std::move(cfg)));
    }
    // Reads the file afresh on each call, so the result covers what all runs on this state have
    // written so far, not just the last one.
    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        for (const auto& l : testing::lines_with(read_file(tmp / "events.jsonl"), "{")) out.push_back(l);
        return out;
    }
};

// `delay` is in seconds and `interval` in minutes, the units of the configuration keys. Check ids
// are passed on as given, duplicates and unknown ones included, because some tests depend on them.
config::Rootkit rootkit_section(bool enabled, uint64_t delay, uint64_t interval, std::vector<std::string> checks = {}) {
    config::Rootkit rk;
    rk.enabled = enabled;
    rk.startup_delay_secs = delay;
    rk.interval_minutes = interval;
    rk.checks = std::move(checks);
    return rk;
}

// Compares the message for equality, not as a substring; the fields are left for the caller to
// check. The records are copied out, so they stay usable while the capture goes on.
std::vector<log::Capture::Record> records_at(const log::Capture& c, std::string_view message) {
    std::vector<log::Capture::Record> out;
    for (auto& r : c.records())
        if (r.message == message) out.push_back(r);
    return out;
}

// A child whose environment holds LD_PRELOAD naming a library that does not
// exist (the loader says so and goes on); `env` execs the program in place,
// so the pid is the program's once its name shows.
Child preloaded(const std::vector<std::string>& argv, const std::string& comm) {
    // The variable is an argument of `env`, not part of its own environment, so /proc shows it
    // only after `env` has executed the real program.
    std::vector<std::string> full = {"/usr/bin/env", "LD_PRELOAD=/dev/shm/x.so"};
    full.insert(full.end(), argv.begin(), argv.end());
    Child c = Child::spawn(full);
    // The kernel ends comm with a line feed and cuts names to 15 bytes, so a longer `comm` would
    // never match and the wait would run out.
    const std::string want = comm + "\n";
    EXPECT_TRUE(testing::wait_until(
        [&] { return read_file("/proc/" + std::to_string(c.pid()) + "/comm") == want; }, 10s));
    return c;
}

// ------------------------------------------------------------------ scheduler

// The start times (seconds after the thread began) of the runs of a
// scheduler on a manual clock, stopped once `limit` has passed; `during_run`
// gets the clock and the run's number.
std::vector<double> run_starts(ServiceState& state, std::chrono::seconds delay, std::chrono::seconds limit,
                               const std::function<void(ManualClock&, std::size_t)>& during_run = {}) {
    // No real time passes here: the scheduler reads this clock, and nothing but the fake sleep and
    // `during_run` moves it. That makes the start times exact and repeatable.
    ManualClock manual;
    const auto t0 = manual.clock().monotonic();
    std::atomic<bool> stop{false};
    std::vector<double> starts;
    RootkitSchedulerEnv env;
    env.clock = manual.clock();
    // Stands in for the wait between two stop checks and pins its length at 500 ms. Stop is set
    // once the limit is exceeded, not when it is reached, so with a limit of 125 s the scheduler
    // is told to stop at 125.5 s.
    env.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 500ms);
        manual.advance(d);
        if (manual.clock().monotonic() - t0 > limit) stop = true;
    };
    env.run = [&](ServiceState&) {
        // The start is noted before `during_run` is called, so time that the callback adds to the
        // clock counts as the length of the run and not as a later start.
        starts.push_back(std::chrono::duration<double>(manual.clock().monotonic() - t0).count());
        if (during_run) during_run(manual, starts.size());
    };
    rootkit_scheduler(stop, state, delay, env);
    return starts;
}

TEST(RootkitScheduler, RunsAtTheDelayThenAnIntervalAfterEachRunEnded) {
    struct Case {
        uint64_t delay_secs, interval_minutes;
        std::chrono::seconds run_takes;
        std::vector<double> starts;
    };
    // In the case with 10 s runs, the first starts at 1 and ends at 11, the second is due 60 s
    // later at 71 and ends at 81, and the third would be due at 141, past the 125 s limit.
    // Counting from the start of a run would give 61 instead of 71.
    const std::vector<Case> cases = {
        {1, 1, 0s, {1, 61, 121}},
        {1, 0, 0s, {1, 61, 121}},  // 0 counts as one minute
        {1, 1, 10s, {1, 71}},       // the interval runs from the end of a run
        {0, 2, 0s, {0, 120}},
        {3, 1, 0s, {3, 63, 123}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.delay_secs << "s/" << c.interval_minutes << "min");
        LocalState local(rootkit_section(true, c.delay_secs, c.interval_minutes));
        const auto starts = run_starts(*local.state, std::chrono::seconds(c.delay_secs), 125s,
                                       [&](ManualClock& m, std::size_t) { m.advance(c.run_takes); });
        // Doubles can be compared exactly because the expected starts are whole seconds and the
        // clock moves in half-second or whole-second steps.
        EXPECT_EQ(starts, c.starts);
    }
}

// The interval is read once a run has ended. The reload to 3 minutes happens during the run at 1
// s, so the next starts are 1 + 180 = 181 and 181 + 180 = 361, and 61 never appears. The following
// one, 541, lies past the limit of 400 s.
TEST(RootkitScheduler, NewIntervalTakesEffectAfterTheNextRun) {
    LocalState local(rootkit_section(true, 1, 1));
    const auto starts = run_starts(*local.state, 1s, 400s, [&](ManualClock&, std::size_t run) {
        if (run == 1) local.set(rootkit_section(true, 1, 3));  // a reload during the first run
    });
    EXPECT_EQ(starts, (std::vector<double>{1, 181, 361}));
}

// The arguments are seconds. INT64_MAX fits a signed count of seconds but not the clock's finer
// unit, so it must saturate as UINT64_MAX does. The pair at `max - 10s` marks the boundary: 10
// more seconds land exactly on the maximum, 9 stay one second below it.
TEST(RootkitScheduler, DueTimesSaturateInsteadOfWrapping) {
    const auto now = steady_clock::now();
    const auto max = steady_clock::time_point::max();
    EXPECT_EQ(saturating_due(now, 0), now);
    EXPECT_EQ(saturating_due(now, 60), now + 60s);
    EXPECT_EQ(saturating_due(now, UINT64_MAX), max);
    EXPECT_EQ(saturating_due(now, static_cast<uint64_t>(INT64_MAX)), max);
    EXPECT_EQ(saturating_due(max - 10s, 10), max);
    EXPECT_EQ(saturating_due(max - 10s, 9), max - 1s);

    // An interval of 2^64-1 minutes: the first run happens, the next never.
    LocalState local(rootkit_section(true, 0, UINT64_MAX));
    ManualClock manual;
    std::atomic<bool> stop{false};
    int runs = 0, sleeps = 0;
    RootkitSchedulerEnv env;
    env.clock = manual.clock();
    env.sleep = [&](std::chrono::milliseconds) {
        // Each sleep skips ten years, so five sleeps cover fifty. A wrapped interval would show up
        // here: 60 times 2^64-1 wraps to 2^64-60, which is -60 when read as signed, and a second
        // run would be due at once.
        manual.advance(std::chrono::hours(24 * 365 * 10));
        if (++sleeps == 5) stop = true;
    };
    env.run = [&](ServiceState&) { ++runs; };
    rootkit_scheduler(stop, *local.state, 0s, env);
    EXPECT_EQ(runs, 1);

    // A startup delay that cannot be represented: no run at all.
    runs = sleeps = 0;
    // Both resets matter. With `stop` still true the scheduler could leave at once and the check
    // for zero runs would prove nothing; with `sleeps` still at 5 the `== 5` test would never
    // match again and the loop would not end.
    stop = false;
    rootkit_scheduler(stop, *local.state, std::chrono::seconds::max(), env);
    EXPECT_EQ(runs, 0);
}

TEST(RootkitScheduler, StopDuringARunWaitsForItsEnd) {
    LocalState local(rootkit_section(true, 0, 60));
    // `mu` guards `running` and `release`, which carry the handshake between the test and the run.
    // The atomics below are read without it.
    std::mutex mu;
    std::condition_variable cv;
    bool running = false, release = false;
    std::atomic<bool> run_ended{false}, stop_returned{false}, ended_before_stop{false};
    // Just the run is replaced; clock and sleep keep their defaults, so this test works in real
    // time.
    RootkitSchedulerEnv env;
    env.run = [&](ServiceState&) {
        std::unique_lock lk(mu);
        running = true;
        cv.notify_all();
        // The run stays in progress until the test releases it. Waiting gives up `mu`, which lets
        // the test see `running` and later set `release`.
        cv.wait(lk, [&] { return release; });
        run_ended = true;
    };
    log::Capture logs;
    ModuleHandle handle = start_rootkit_scheduler(local.state, env);
    ASSERT_TRUE(handle.has_thread());
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running; }));
    }
    // Stopping blocks until the run is over, so it needs a thread of its own; called from the test
    // thread it would wait for a release that could no longer come. `run_ended` is sampled right
    // after the stop returns, which shows that the run had finished by then.
    std::thread stopper([&] {
        module_handle_stop(std::move(handle));
        ended_before_stop = run_ended.load();
        stop_returned = true;
    });
    std::this_thread::sleep_for(700ms);  // more than one stop check
    EXPECT_FALSE(stop_returned.load());
    {
        std::lock_guard lk(mu);
        // Set under the mutex so that the change cannot fall between the run's check of the
        // condition and its going to sleep, where the notification would be lost.
        release = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_TRUE(stop_returned.load());
    EXPECT_TRUE(ended_before_stop.load());

    const auto active = records_at(logs, here("svc.rk.active"));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].level, log::Level::Info);
    EXPECT_EQ(active[0].target, log_target::kRootkit);
    // The announced interval comes from the configuration given above, 60 minutes, and is the
    // line's sole field.
    EXPECT_EQ(active[0].fields, (log::Fields{{"cada_minutos", "60"}}));
}

// ------------------------------------------------------------------ runs

TEST(RootkitRun, DisabledSchedulerStartsNoThreadAndARequestedRunStillCounts) {
    // The section is disabled but names a check: the switch governs the thread, while a scan asked
    // for directly still follows the list of checks.
    LocalState local(rootkit_section(false, 0, 1, {"kernel_alterado"}));
    log::Capture logs;
    ModuleHandle handle = start_rootkit_scheduler(local.state);
    EXPECT_FALSE(handle.has_thread());
    // Taken before the requested scan, which writes log lines of its own into the same capture.
    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u) << logs.text();
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].message, here("svc.rk.disabled"));
    EXPECT_TRUE(recs[0].fields.empty());

    {
        // `rootkit_mu` guards `last_rootkit_run`. The block gives the lock back before the scan
        // below, which updates that same field.
        std::lock_guard lk(local.state->rootkit_mu);
        EXPECT_FALSE(local.state->last_rootkit_run.has_value());
    }
    const auto before = steady_clock::now();
    const records::Report report = run_rootkit_scan(*local.state);
    std::lock_guard lk(local.state->rootkit_mu);
    ASSERT_TRUE(local.state->last_rootkit_run.has_value());
    // The pair holds a monotonic time and the report. Bracketing the time between two readings of
    // the clock shows that it belongs to this run.
    EXPECT_GE(local.state->last_rootkit_run->first, before);
    EXPECT_LE(local.state->last_rootkit_run->first, steady_clock::now());
    EXPECT_EQ(local.state->last_rootkit_run->second, report);
    EXPECT_EQ(report.checks_run, (std::vector<std::string>{"kernel_alterado"}));
}

TEST(RootkitRun, CleanRunsCountTheChecksThatRan) {
    // On a tainted kernel the check could have something to report, and the cases below expect a
    // run without findings.
    if (read_file("/proc/sys/kernel/tainted") != "0\n") GTEST_SKIP() << "this kernel is tainted";
    struct Case {
        std::vector<std::string> checks;
        std::string chequeos;
    };
    // The count is of distinct known checks that ran: `kernel_alterado` listed twice beside an
    // unknown id gives 1, and a list of unknown ids alone gives 0 and still ends as a run without
    // findings.
    const std::vector<Case> cases = {
        {{"kernel_alterado"}, "1"},
        {{"kernel_alterado", "nada", "kernel_alterado"}, "1"},
        {{"nada"}, "0"},
        {{"nada", "tampoco"}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.checks));
        LocalState local(rootkit_section(true, 0, 1, c.checks));
        log::Capture logs;
        const records::Report report = run_rootkit_scan(*local.state);
        EXPECT_TRUE(report.findings.empty());
        const auto recs = logs.records();
        // A single record in all: the run itself says nothing about unknown ids, which are
        // reported by warn_unknown_rootkit_checks instead.
        ASSERT_EQ(recs.size(), 1u) << logs.text();
        EXPECT_EQ(recs[0].level, log::Level::Info);
        EXPECT_EQ(recs[0].target, log_target::kRootkit);
        EXPECT_EQ(recs[0].message, here("svc.rk.clean"));
        EXPECT_EQ(recs[0].fields, (log::Fields{{"chequeos", c.chequeos}, {"ms", std::to_string(report.duration_ms)}}));
        EXPECT_TRUE(local.event_lines().empty());
    }
}

TEST(RootkitRun, UnknownCheckIdsAreNamedOnceEach) {
    // Unknown ids come back in order of first appearance, without repeats. Matching is exact: a
    // capital letter makes an id unknown, the empty string is an unknown id like others, and the
    // accented letter counts in its UTF-8 bytes, so the spelling with "ni" is not accepted in its
    // place. An empty list yields nothing.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {}},
        {{"kernel_alterado"}, {}},
        {{"kernel_alterado", "nada"}, {"nada"}},
        {{"nada", "ld_preload", "Kernel_alterado", "nada", ""}, {"nada", "Kernel_alterado", ""}},
        {{"sockets_sin_due\xc3\xb1o", "sockets_sin_duenio"}, {"sockets_sin_duenio"}},
    };
    for (const auto& [checks, unknown] : cases) {
        EXPECT_EQ(unknown_rootkit_checks(rootkit_section(true, 0, 1, checks)), unknown)
            << ::testing::PrintToString(checks);
    }
    LocalState local(rootkit_section(true, 0, 1, {"kernel_alterado", "nada"}));
    log::Capture logs;
    warn_unknown_rootkit_checks(*local.state);
    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    // The id is part of the translated message, not a separate field, so each unknown id gives a
    // message of its own.
    EXPECT_EQ(recs[0].message, here("svc.rk.unknown_check", {{"id", "nada"}}));
}

TEST(RootkitRun, FindingEventCarriesTheEvidence) {
    const DateTime when{1767225600, 0, 0};
    records::Finding hidden;
    hidden.check = "procesos_ocultos";
    hidden.severity = records::Severity::Critical;
    hidden.evidence = {"pid 7 (?)", "pid 30 (?)"};
    const auto e = rootkit_finding_event(hidden, when);
    EXPECT_EQ(e.time, when);
    EXPECT_EQ(e.source, records::Source::Rootkit);
    // The event needs one path although the finding has several pieces of evidence: the first one
    // stands for it, and the full list goes into the detection's location.
    EXPECT_EQ(e.path, "pid 7 (?)");
    EXPECT_FALSE(e.sha256 || e.pid || e.exe);
    EXPECT_EQ(e.action, records::Action::alerted());
    ASSERT_EQ(e.detections.size(), 1u);
    EXPECT_EQ(e.detections[0].name, "Rootkit.Check.procesos_ocultos");
    EXPECT_EQ(e.detections[0].kind, records::DetectionKind::Heuristic);
    EXPECT_EQ(e.detections[0].severity, records::Severity::Critical);
    EXPECT_EQ(e.detections[0].category, "rootkit");
    EXPECT_EQ(e.detections[0].location, hidden.evidence);

    records::Finding bare;
    bare.check = "kernel_alterado";
    // Without evidence the check id takes the place of the path, so the path is not left empty,
    // while the location stays empty.
    EXPECT_EQ(rootkit_finding_event(bare, when).path, "kernel_alterado");
    EXPECT_TRUE(rootkit_finding_event(bare, when).detections[0].location.empty());
}

// A real preloaded process: one event, and a second run the same day logs
// again without adding a line to the events file.
TEST(RootkitRun, RepeatedFindingIsLoggedButRecordedOnce) {
    if (!testing::running_as_root()) GTEST_SKIP() << "reading every process's environment needs root";
    Child fixture = preloaded({"/bin/sleep", "30"}, "sleep");
    LocalState local(rootkit_section(true, 0, 1, {"ld_preload"}));
    const std::string mine = "pid " + std::to_string(fixture.pid()) + " (sleep): /dev/shm/x.so";
    // Other tests may run preloaded processes of their own meanwhile: the
    // event of a run is the same one only when its first evidence is.
    std::string first_evidence;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // A new capture per run keeps the log counts separate, whereas the events file belongs to
        // `local` and adds up over both runs.
        log::Capture logs;
        const records::Report report = run_rootkit_scan(*local.state);
        ASSERT_FALSE(report.findings.empty());
        const auto findings = records_at(logs, here("svc.rk.findings"));
        ASSERT_EQ(findings.size(), 1u) << logs.text();
        EXPECT_EQ(findings[0].level, log::Level::Warn);
        EXPECT_EQ(findings[0].fields,
                  (log::Fields{{"hallazgos", std::to_string(report.findings.size())},
                               {"ms", std::to_string(report.duration_ms)}}));
        // Set just for a second run that has one finding whose first evidence equals that of run
        // 1. Then no new threat line is expected and the events file must still hold the one line
        // from run 1.
        const bool same_event = run == 2 && report.findings.size() == 1 &&
                                report.findings[0].evidence.front() == first_evidence;
        if (run == 1 || same_event) {
            EXPECT_EQ(records_at(logs, here("quar.log.threat_detected")).size(), run == 1 ? report.findings.size() : 0u);
            EXPECT_EQ(local.event_lines().size(), report.findings.size());
        }
        if (run == 1 && report.findings.size() == 1) first_evidence = report.findings[0].evidence.front();
        // The evidence of the finding can list other processes too, so the fixture is searched for
        // instead of being expected at a fixed position.
        const auto& evidence = report.findings.back().evidence;
        EXPECT_NE(std::find(evidence.begin(), evidence.end(), mine), evidence.end())
            << ::testing::PrintToString(evidence);
    }
}

// ------------------------------------------------------------------ the service

class RootkitServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::running_as_root()) GTEST_SKIP() << "service tests run as root in their own mount namespace";
        sandbox_.emplace();
    }

    std::string path(std::string_view name) const { return *sandbox_ / name; }

    void start(testing::ConfigOverrides o) {
        o["engine"].push_back("allow_unsigned_signatures = true");
        const std::string config = testing::write_test_config(sandbox_->root(), o);
        // The socket is bound before the program starts, so that its first notification has
        // somewhere to arrive. On a second start in the same test, emplace destroys the old
        // receiver before making the new one.
        rx_.emplace(path("notify"));
        ASSERT_TRUE(rx_->bound());
        ServiceOptions opts;
        opts.args = {"--config", config};
        opts.env.push_back("NOTIFY_SOCKET=" + rx_->address());
        service_.emplace(VORLANDMERE_DOVA, opts, sandbox_->root());
        ASSERT_EQ(next(), "READY=1") << service_->err();
    }
    // The placeholder turns a timeout into a readable mismatch in the comparison instead of an
    // empty optional.
    std::string next(int timeout_ms = 20000) { return rx_->receive(timeout_ms).value_or("<none>"); }

    void stop() {
        // The caller must have taken all earlier notifications, because the next one has to be
        // STOPPING=1. Once this returns the process has exited, so its output no longer grows.
        service_->signal(SIGTERM);
        EXPECT_EQ(next(), "STOPPING=1");
        EXPECT_EQ(service_->wait(10), 0) << service_->err();
    }

    // Log lines and notifications travel separately, so a line may turn up after READY=1. On a
    // timeout the lines found so far are returned, and the caller's comparison reports the
    // difference.
    std::vector<std::string> err_lines(const std::string& needle, std::size_t n = 1) {
        testing::wait_until([&] { return testing::lines_with(service_->err(), needle).size() >= n; }, 20s);
        return testing::lines_with(service_->err(), needle);
    }

    // Looks through the names of the live threads in /proc. A thread can end between the listing
    // and the read, which makes the read throw; it is passed over and the search goes on.
    bool has_thread(const std::string& name) const {
        const std::string task = "/proc/" + std::to_string(service_->pid()) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(task)) {
            try {
                if (read_file(t.path().string() + "/comm") == name + "\n") return true;
            } catch (const std::exception&) {
                // the thread ended meanwhile
            }
        }
        return false;
    }

    // Members are destroyed in reverse order: first the service, then the receiver it reports to,
    // and last the sandbox both live in.
    std::optional<testing::Sandbox> sandbox_;
    std::optional<NotifyReceiver> rx_;
    std::optional<ServiceProcess> service_;
};

TEST_F(RootkitServiceTest, ThreadRunsOnlyWhenEnabled) {
    start({{"rootkit", {"enabled = false"}}});
    EXPECT_FALSE(has_thread("rootkit"));
    // A thread names itself once it runs, which may be just after READY=1.
    EXPECT_TRUE(testing::wait_until([&] { return has_thread("cuarentena"); }, 5s));  // the listing itself works
    stop();
    const auto disabled = testing::lines_with(service_->err(), es("svc.rk.disabled"));
    ASSERT_EQ(disabled.size(), 1u) << service_->err();
    // Comparing the whole line also shows that it carries no fields. The level is padded to five
    // characters, hence the leading space.
    EXPECT_EQ(disabled[0], " WARN " + es("svc.rk.disabled"));
    EXPECT_TRUE(testing::lines_with(service_->err(), es("svc.rk.active")).empty());

    start({{"rootkit", {"enabled = true", "interval_minutes = 5"}}});
    EXPECT_TRUE(testing::wait_until([&] { return has_thread("rootkit"); }, 5s));
    stop();
    const auto active = testing::lines_with(service_->err(), es("svc.rk.active"));
    ASSERT_EQ(active.size(), 1u) << service_->err();
    EXPECT_EQ(active[0], " INFO " + es("svc.rk.active") + " cada_minutos=5");
}

TEST_F(RootkitServiceTest, UnknownChecksWarnedAtStartAndAfterEachReload) {
    // Scanning is off and the ids are still checked: the warning concerns the configuration, not a
    // run.
    start({{"rootkit", {"enabled = false", "checks = [\"kernel_alterado\", \"nada\"]"}}});
    const std::string warning = " WARN " + es("svc.rk.unknown_check", {{"id", "nada"}});
    EXPECT_EQ(err_lines(warning), std::vector<std::string>{warning});
    service_->signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    // The output accumulates, so the wait is for two lines in total, one from the start and one
    // from the reload.
    EXPECT_EQ(err_lines(warning, 2), (std::vector<std::string>{warning, warning}));
    stop();
    EXPECT_EQ(testing::lines_with(service_->err(), warning).size(), 2u);
}

// A preloaded process that names itself with a line feed: the scheduled run
// records one event, and the service's log line shows the name escaped.
TEST_F(RootkitServiceTest, PreloadFindingBecomesOneEventAndOneLogLine) {
    const std::string name = "rk\nfixture";
    // The fixture must have its final name before the service starts: with a startup delay of 0
    // the scan may run immediately.
    Child fixture = preloaded({VORLANDMERE_RK_RENAMED, name}, name);
    const std::string mine = "pid " + std::to_string(fixture.pid()) + " (" + name + "): /dev/shm/x.so";
    start({{"rootkit", {"startup_delay_secs = 0", "checks = [\"ld_preload\"]"}}});
    // Waits for the scheduled run to report before stopping; a stop sent straight after READY=1
    // could come before the run.
    const auto findings = err_lines(es("svc.rk.findings"));
    stop();
    ASSERT_EQ(findings.size(), 1u) << service_->err();

    const auto lines = testing::lines_with(read_file(path("log/events.jsonl")), "{");
    // One check gives one event, however many processes its evidence lists.
    ASSERT_EQ(lines.size(), 1u);
    const auto e = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(e["source"], "rootkit");
    EXPECT_EQ(e["action"], "alerted");
    EXPECT_TRUE(e["sha256"].is_null());
    EXPECT_TRUE(e["pid"].is_null());
    EXPECT_TRUE(e["exe"].is_null());
    ASSERT_EQ(e["detections"].size(), 1u);
    const auto& d = e["detections"][0];
    EXPECT_EQ(d["name"], "Rootkit.Check.ld_preload");
    EXPECT_EQ(d["kind"], "heuristic");
    EXPECT_EQ(d["category"], "rootkit");
    const auto location = d["location"].get<std::vector<std::string>>();
    ASSERT_FALSE(location.empty());
    EXPECT_EQ(e["path"], location.front());
    EXPECT_NE(std::find(location.begin(), location.end(), mine), location.end()) << lines[0];

    // Every log line of the service is one line: the name's line feed is
    // written out.
    const std::string escaped = log::escape_control(mine);
    EXPECT_NE(escaped.find("rk\\nfixture"), std::string::npos);
    const auto detected = testing::lines_with(service_->err(), es("quar.log.threat_detected"));
    ASSERT_EQ(detected.size(), 1u) << service_->err();
    // `rfind` with position 0 tests for a prefix. The line is checked up to `amenazas=`, with the
    // path in its escaped form, and what follows is left open.
    EXPECT_EQ(detected[0].rfind(" WARN " + es("quar.log.threat_detected") + " ruta=" +
                                    log::escape_control(location.front()) + " amenazas=",
                                0),
              0u)
        << detected[0];
    // A raw line feed would leave a line that holds "fixture" without the escaped "rk\n" in front
    // of it, and this search would find it.
    for (const auto& l : testing::lines_with(service_->err(), "fixture")) EXPECT_NE(l.find("rk\\nfixture"), std::string::npos) << l;
}

}  // namespace
}  // namespace vorlandmere::service
