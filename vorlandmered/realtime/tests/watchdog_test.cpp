// The deadline keeper's walk and the supervisor's judgement, on injected
// time.
#include <algorithm>
#include <thread>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/watchdog.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

// Each row sets the time of the previous check, then makes one check at now; the values are
// milliseconds. A heartbeat must be more than 8,000 ms old to count as stalled, and a check that
// comes 3,000 ms or more after the last one is not judged.
TEST(StallJudge, AgesGapsAndWhichThreadIsNamed) {
    struct Case {
        const char* what;
        uint64_t previous, now, lector, plazos;
        std::optional<std::string> stalled;
        // Whole seconds, cut off and not rounded: 91,500 against 101,000 is 9,500 ms and gives 9.
        uint64_t secs = 0;
    };
    const std::vector<Case> cases = {
        {"fresh", 100000, 101000, 100900, 100990, std::nullopt},
        {"8,000 ms is not stalled", 100000, 101000, 93000, 101000, std::nullopt},
        {"8,001 ms is", 100000, 101000, 92999, 101000, "rt-lector", 8},
        {"the deadline keeper", 100000, 101000, 101000, 91500, "rt-plazos", 9},
        {"both: the reader is named", 100000, 101000, 80000, 70000, "rt-lector", 21},
        {"a heartbeat ahead is not old", 100000, 101000, 105000, 101000, std::nullopt},
        {"a 60 s gap is not judged", 100000, 160000, 100000, 100000, std::nullopt},
        {"nor is 3,000 ms", 100000, 103000, 90000, 90000, std::nullopt},
        {"2,999 ms is", 100000, 102999, 90000, 90000, "rt-lector", 12},
    };
    for (const auto& c : cases) {
        StallJudge judge(c.previous);
        auto got = judge.check(c.now, c.lector, c.plazos);
        ASSERT_EQ(got.has_value(), c.stalled.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->thread, *c.stalled) << c.what;
            EXPECT_EQ(got->secs, c.secs) << c.what;
        }
    }
}

TEST(StallJudge, AfterAGapTheNextCheckIsJudgedAgain) {
    StallJudge judge(0);
    // A check that is not judged must still store its time. Otherwise 61,000 and 62,000 would be
    // measured from 0, pass for gaps as well, and the reader's 9,001 ms would go unreported.
    EXPECT_FALSE(judge.check(60000, 0, 0)) << "resumed after a suspend";
    EXPECT_FALSE(judge.check(61000, 60500, 60500));
    auto stall = judge.check(62000, 52999, 61900);
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall_reason(*stall), "el hilo «rt-lector» no responde hace 9 s");
}

TEST(ThreadWatchdog, ReportsTheStallAndReturnsAtStop) {
    // Time moves a second per sleep; the reader's heartbeat never does.
    std::atomic<uint64_t> now{1000};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Supervisor s;
    s.stop = stop;
    s.lector = std::make_shared<std::atomic<uint64_t>>(1000);
    s.plazos = std::make_shared<std::atomic<uint64_t>>(1000);
    s.millis = [&] { return now.load(); };
    // Keeps the deadline keeper's heartbeat current, so that the reader alone grows old: 8,000 ms
    // is let pass, 9,000 ms is reported.
    s.sleep = [&](std::chrono::milliseconds d) {
        now += d.count();
        s.plazos->store(now.load());
    };
    std::vector<std::string> reasons;
    s.on_stall = [&](std::string_view r) { reasons.emplace_back(r); };
    // Returns although stop is still false: one reported stall ends the loop.
    thread_watchdog(s);
    EXPECT_EQ(reasons, std::vector<std::string>{"el hilo «rt-lector» no responde hace 9 s"})
        << "first judged at 9,000 ms";

    reasons.clear();
    // The reader's heartbeat is still 9,000 ms old, so an empty list shows that stop is looked at
    // after the sleep and before another judgement.
    s.sleep = [&](std::chrono::milliseconds) { stop->store(true); };
    thread_watchdog(s);
    EXPECT_TRUE(reasons.empty());
}

class DeadlineTest : public WorkerTest {};

TEST_F(DeadlineTest, TheWalkAnswersWhatIsDueOnceAndStopsAtTheFirstNotDue) {
    log::Capture capture;
    tables_.busy.reset(2);
    const auto now = std::chrono::steady_clock::now();
    auto due = event(file("due", "x"), RealtimeEventKind::Open, 10s);
    auto answered = event(file("answered", "x"), RealtimeEventKind::Open, 10s);
    auto later = event(file("later", "x"), RealtimeEventKind::Exec, 30s);
    auto after_later = event(file("after", "x"), RealtimeEventKind::Open, 10s);
    answered->answered.store(true);  // a worker was first

    DeadlineList list;
    {
        auto gone = event(file("gone", "x"));
        // The list does not keep a record alive, so this one goes at the end of the block while
        // its entry stays in the list.
        list.push(gone);
    }  // released: answered allow by its record, nothing left to do
    list.push(due);
    list.push(answered);
    list.push(later);
    list.push(after_later);
    // Forgets the allow that the released record gave, so the comparisons below see only what the
    // walks answer.
    ops_->answers.clear();

    // The 10 s of after_later have passed here too, but the walk ends at the 30 s event in front
    // of it. The record a worker answered first gets neither a second answer nor a log entry.
    list.walk(false, now + 20s, tables_.busy);
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{due->fd, kFanDeny}}));
    EXPECT_EQ(list.size(), 2u) << "the walk stopped at the event due later";
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "plazo de análisis vencido");
    EXPECT_EQ(records[0].fields.at(1), (std::pair<std::string, std::string>{"tipo", "Open"}));
    EXPECT_EQ(records[0].fields.at(2), (std::pair<std::string, std::string>{"permitido", "false"}));
    EXPECT_EQ(records[0].fields.at(5), (std::pair<std::string, std::string>{"ocupados", "0/2"}));
    EXPECT_EQ(records[0].fields.at(6), (std::pair<std::string, std::string>{"analizando", "ninguno"}));

    // Both remaining deadlines lie before now + 40 s. The answers come in the order of pushing,
    // and the first argument turns them from deny into allow.
    list.walk(true, now + 40s, tables_.busy);
    EXPECT_EQ(ops_->answers_(),
              (std::vector<Answer>{{due->fd, kFanDeny}, {later->fd, kFanAllow}, {after_later->fd, kFanAllow}}));
    EXPECT_TRUE(list.empty());
}

TEST_F(DeadlineTest, TheKeeperEndsWhenTheChannelCloses) {
    auto [tx, rx] = make_unbounded_channel<WeakEventRef>();
    // Due at once. ev must stay alive here, because the channel carries a weak reference and a
    // record released early would answer allow by itself.
    auto ev = event(file("f", "x"), RealtimeEventKind::Open, 0ms);
    ASSERT_FALSE(tx.try_send(WeakEventRef(ev)).has_value());
    // The heartbeat starts at UINT64_MAX so that the first beat shows as a change. The flag stays
    // false, so it cannot be what ends the loop.
    DeadlineKeeper keeper{state_, std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<std::atomic<uint64_t>>(UINT64_MAX), &tables_.busy, {}};
    std::thread t([&] { deadline_watchdog(keeper, rx); });
    // Bounds the wait, so a keeper that does not answer fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ev->answered.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{ev->fd, kFanDeny}})) << "the default action is deny";
    EXPECT_NE(keeper.heartbeat->load(), UINT64_MAX) << "it beats";
    // Closes the channel; the keeper's loop ends on this, and join would wait for ever without it.
    tx.reset();
    t.join();
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
