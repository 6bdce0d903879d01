#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "vorlandmere/log/log.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

using config::LimitAction;
using config::ResponseMode;

constexpr uint32_t kNoAnswer = 0;

struct OutcomeRow {
    const char* name;
    // Prepares the file, the configuration and the shared tables; gives
    // the record to hand to the worker.
    std::function<std::shared_ptr<RealtimeEvent>(WorkerTest&)> prepare;
    uint32_t answer;                // kFanAllow, kFanDeny, or none written
    std::optional<Verdict> cached;  // the verdict cache entry afterwards
    bool marked;
    std::size_t events;
    bool stopped = false;  // handed over through the loop with the stop flag set
};

class Outcomes : public WorkerTest {
public:
    using WorkerTest::event;
    using WorkerTest::file;
    using WorkerTest::set_config;
    RealtimeTables& tables() { return tables_; }
    FileKey key(const std::string& p) { return key_of(p); }
    void TearDown() override { held.reset(); }
    std::optional<FileClaim> held;
};

std::function<std::shared_ptr<RealtimeEvent>(WorkerTest&)> with(
    std::function<std::shared_ptr<RealtimeEvent>(Outcomes&)> f) {
    return [f](WorkerTest& t) { return f(static_cast<Outcomes&>(t)); };
}

// No rule softens any category: every detection is blocked, except that
// text no hash confirms is only alerted on while it is not run.
void block_everything(config::Config& c) {
    c.response.rules.clear();
    c.response.default_mode = ResponseMode::Block;
}

const std::vector<OutcomeRow>& outcome_rows() {
    static const std::vector<OutcomeRow> rows = {
        {"stop flag set when taken", with([](Outcomes& t) { return t.event(t.file("a", kEicar)); }), kFanAllow,
         std::nullopt, false, 0, true},
        {"descriptor not duplicated", with([](Outcomes& t) {
             auto e = t.event(t.file("a", "clean"));
             ::close(e->fd);  // the record still names it
             return e;
         }),
         kFanAllow, std::nullopt, false, 0},
        {"fresh cache entry", with([](Outcomes& t) {
             const auto p = t.file("a", "clean");
             t.tables().verdicts.put(t.key(p), Verdict::Deny);
             return t.event(p);
         }),
         kFanDeny, Verdict::Deny, false, 0},
        {"larger than the size limit", with([](Outcomes& t) {
             t.set_config([](config::Config& c) {
                 c.realtime.max_file_size_mb = 1;
                 c.realtime.oversize_action = LimitAction::Deny;
             });
             return t.event(t.file("a", std::string(1048577, 'x')));
         }),
         kFanDeny, std::nullopt, false, 0},
        {"memory not reserved before the cut-off", with([](Outcomes& t) {
             EXPECT_TRUE(t.tables().memory.reserve(ScanMemory::kCeiling, std::chrono::steady_clock::now()));
             return t.event(t.file("a", kEicar), RealtimeEventKind::Open, 300ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"scan error", with([](Outcomes& t) {
             ::mkdir((t.file("x", "") + ".d").c_str(), 0755);
             return t.event(t.file("x", "") + ".d");
         }),
         kFanAllow, std::nullopt, false, 0},
        {"detections, SHA-256 excepted", with([](Outcomes& t) {
             t.set_config([](config::Config& c) { c.response.excepciones_sha256 = {kEicarSha}; });
             return t.event(t.file("a", kEicar));
         }),
         kFanAllow, std::nullopt, true, 0},
        {"no detections, scan timed out", with([](Outcomes& t) {
             t.set_config([](config::Config& c) { c.realtime.max_file_size_mb = 1024; });
             // A deadline already passed leaves 50 ms, too little for this.
             return t.event(t.file("a", std::string(200u << 20, 'z')), RealtimeEventKind::Open, 0ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"no detections", with([](Outcomes& t) { return t.event(t.file("a", "clean")); }), kFanAllow, Verdict::Allow,
         true, 0},
        {"detections, claim not obtained before the cut-off", with([](Outcomes& t) {
             const auto p = t.file("a", kEicar);
             // Another worker holds it for the rest of the row.
             t.held.emplace(std::move(*t.tables().claims.claim(t.key(p), std::chrono::steady_clock::now())));
             return t.event(p, RealtimeEventKind::Open, 400ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"detections, block mode", with([](Outcomes& t) {
             t.set_config([](config::Config& c) { c.response.default_mode = ResponseMode::Block; });
             return t.event(t.file("a", kEicar));
         }),
         kFanDeny, Verdict::Deny, false, 1},
        {"detections, alert also when run", with([](Outcomes& t) {
             t.set_config([](config::Config& c) { c.response.default_mode = ResponseMode::Alert; });
             return t.event(t.file("a", kEicar));
         }),
         kFanAllow, Verdict::Allow, true, 1},
        {"detections, alert on open but block if run", with([](Outcomes& t) {
             t.set_config(block_everything);
             return t.event(t.file("notas.txt", kDropper));
         }),
         kFanAllow, std::nullopt, false, 1},
    };
    return rows;
}

class OutcomeTable : public Outcomes, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(OutcomeTable, AnswerCacheMarkAndEvents) {
    const OutcomeRow& row = GetParam();
    int c2_calls = 0;
    state_->block_c2_from_file = [&](service::ServiceState&, const config::Firewall&, ResponseMode, int,
                                     const records::ScanReport&) { ++c2_calls; };
    auto ev = row.prepare(*this);
    ASSERT_TRUE(ev);
    const int fd = ev->fd;
    struct stat st {};
    const bool has_key = ::fstat(fd, &st) == 0;
    const std::optional<FileKey> key = has_key ? std::optional(file_key_of(st)) : std::nullopt;

    if (row.stopped) {
        auto [tx, rx] = make_channel<EventRef>(4);
        auto stop = std::make_shared<std::atomic<bool>>(true);
        worker_.stop = stop;
        ASSERT_FALSE(tx.try_send(std::move(ev)));
        { auto gone = std::move(tx); }
        scan_realtime_event(worker_, rx);
    } else {
        process_event(worker_, *ev);
        EXPECT_TRUE(ev->answered.load());
        ev.reset();
    }

    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0], (Answer{fd, row.answer}));
    if (key) EXPECT_EQ(tables_.verdicts.get(*key), row.cached);
    if (row.marked) {
        EXPECT_EQ(ops_->marks, (std::vector<MarkCall>{{0x221, 0x50000, fd}}));
    } else {
        EXPECT_TRUE(ops_->marks.empty());
    }
    EXPECT_EQ(security_events(), row.events);
    EXPECT_EQ(c2_calls, static_cast<int>(row.events));
    EXPECT_FALSE(tables_.claims.held(key.value_or(FileKey{})) && row.events > 0);
}

INSTANTIATE_TEST_SUITE_P(Worker, OutcomeTable, ::testing::ValuesIn(outcome_rows()),
                         [](const auto& info) {
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

}  // namespace
}  // namespace vorlandmere::realtime::testing
