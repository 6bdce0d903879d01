/*
 * Drives a worker over real files, mostly by handing a record straight to process_event, and looks
 * at the traces left behind: the answers and marks caught by the recording fanotify layer, the
 * verdict cache, the log and the security events. A table of rows covers one outcome each; later
 * tests take up what needs several events, threads or a /proc of their own. Hooks on the worker
 * and the service state count steps or bend them at a chosen moment. Some tests use no worker and
 * check deadline arithmetic, scan limits or path rules alone.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <sys/mman.h>

#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/log/log.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

using config::LimitAction;
using config::ResponseMode;

// One way through the worker: how to set it up, and the traces it must leave. prepare takes a
// WorkerTest because Outcomes is declared only further down; with() bridges the two.
struct OutcomeRow {
    const char* name;
    // Prepares the file, the configuration and the shared tables; gives
    // the record to hand to the worker.
    std::function<std::shared_ptr<RealtimeEvent>(WorkerTest&)> prepare;
    uint32_t answer;                // kFanAllow or kFanDeny
    // An empty optional demands that no entry exists; it does not skip the comparison.
    std::optional<Verdict> cached;  // the verdict cache entry afterwards
    bool marked;
    // Security events recorded, and also the number of calls to block_c2_from_file, since each
    // response makes both.
    std::size_t events;
    bool stopped = false;  // handed over through the loop with the stop flag set
};

// Opens protected members of the fixture to the row functions, which are plain lambdas and not
// members of the class.
class Outcomes : public WorkerTest {
public:
    using WorkerTest::event;
    using WorkerTest::file;
    using WorkerTest::set_config;
    RealtimeTables& tables() { return tables_; }
    FileKey key(const std::string& p) { return key_of(p); }
    // The engine's own report, cut short by its time budget as a slow scan
    // would be, however fast this machine scans.
    void cut_scans_short() {
        worker_.scan = [](const core::ScanEngine& engine, int fd, const std::string& path, std::chrono::nanoseconds budget,
                          const core::ScanLimits& limits) {
            auto r = core::scan_file(engine, fd, path, budget, limits);
            // Only a successful result has a report to alter; an error passes through as it is.
            if (r.is_ok()) r->timed_out = true;
            return r;
        };
    }
    // Lets go of a claim that a row took while the shared tables still exist.
    void TearDown() override {
        held.reset();
        WorkerTest::TearDown();
    }
    // A claim is released when its object is destroyed, so one that was local to a row's function
    // would be gone before the worker ran. Kept here, it lasts through the whole row.
    std::optional<FileClaim> held;
};

// Lets a row be written against Outcomes while the table stores functions of WorkerTest. The cast
// holds only because OutcomeTable, the fixture that runs the rows, derives from Outcomes; a row
// run from a plain WorkerTest would be undefined behaviour.
std::function<std::shared_ptr<RealtimeEvent>(WorkerTest&)> with(
    std::function<std::shared_ptr<RealtimeEvent>(Outcomes&)> f) {
    return [f](WorkerTest& t) { return f(static_cast<Outcomes&>(t)); };
}

// No rule softens any category: every detection is blocked, except that
// text no hash confirms is only alerted on while it is not run.
void block_everything(config::Config& c) {
    // The rules have to go as well: one that matched a detection's category could give another
    // mode than the default set below.
    c.response.rules.clear();
    c.response.default_mode = ResponseMode::Block;
}

// Built once, on first use, and returned by reference. A row that sets no configuration runs on
// the one the fixture loaded.
const std::vector<OutcomeRow>& outcome_rows() {
    static const std::vector<OutcomeRow> rows = {
        {"stop flag set when taken", with([](Outcomes& t) { return t.event(t.file("a", kEicar)); }), kFanAllow,
         std::nullopt, false, 0, true},
        {"descriptor not duplicated", with([](Outcomes& t) {
             // Closing the descriptor makes the worker's attempt to duplicate it fail. The access
             // is then allowed, and nothing is scanned or marked. The test's own fstat fails too,
             // so no key exists and the cache is not compared for this row.
             auto e = t.event(t.file("a", "clean"));
             ::close(e->fd);  // the record still names it
             return e;
         }),
         kFanAllow, std::nullopt, false, 0},
        {"fresh cache entry", with([](Outcomes& t) {
             const auto p = t.file("a", "clean");
             // The file is clean, so a deny can only have come from this entry and not from a
             // scan.
             t.tables().verdicts.put(t.key(p), Verdict::Deny);
             return t.event(p);
         }),
         kFanDeny, Verdict::Deny, false, 0},
        {"larger than the size limit", with([](Outcomes& t) {
             t.set_config([](config::Config& c) {
                 c.realtime.max_file_size_mb = 1;
                 // Set to deny so that the answer differs from the allow that a scan of this
                 // harmless content would give.
                 c.realtime.oversize_action = LimitAction::Deny;
             });
             // 1,048,577 bytes is one more than the 1 MB limit of 1,048,576.
             return t.event(t.file("a", std::string(1048577, 'x')));
         }),
         kFanDeny, std::nullopt, false, 0},
        {"memory not reserved before the cut-off", with([](Outcomes& t) {
             // The counter must be filled for this: an empty one admits any size. Nothing gives
             // the memory back, so the worker's wait has to run out.
             EXPECT_TRUE(t.tables().memory.reserve(ScanMemory::kCeiling, std::chrono::steady_clock::now()));
             // The cut-off lies 250 ms before the deadline, which leaves about 50 ms of waiting.
             // The content is EICAR, so a scan that took place after all would show as a security
             // event.
             return t.event(t.file("a", kEicar), RealtimeEventKind::Open, 300ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"scan error", with([](Outcomes& t) {
             ::mkdir((t.file("x", "") + ".d").c_str(), 0755);
             // A directory can be opened read-only but not read like a file, so the scan ends in
             // an error, and an error lets the access through without a cache entry.
             return t.event(t.file("x", "") + ".d");
         }),
         kFanAllow, std::nullopt, false, 0},
        {"detections, SHA-256 excepted", with([](Outcomes& t) {
             // The exception turns the detection into an allow with a mark, but without a security
             // event or a cached verdict.
             t.set_config([](config::Config& c) { c.response.excepciones_sha256 = {kEicarSha}; });
             return t.event(t.file("a", kEicar));
         }),
         kFanAllow, std::nullopt, true, 0},
        {"no detections, scan timed out", with([](Outcomes& t) {
             t.cut_scans_short();
             // With the deadline already reached the scan still gets its smallest budget of 50 ms.
             // A clean result cut short proves nothing, so the timeout answer applies and no
             // verdict is kept.
             return t.event(t.file("a", "clean"), RealtimeEventKind::Open, 0ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"no detections", with([](Outcomes& t) { return t.event(t.file("a", "clean")); }), kFanAllow, Verdict::Allow,
         true, 0},
        {"detections, claim not obtained before the cut-off", with([](Outcomes& t) {
             // The key is taken after the file is written, because size and times are part of it.
             const auto p = t.file("a", kEicar);
             // Another worker holds it for the rest of the row.
             t.held.emplace(std::move(*t.tables().claims.claim(t.key(p), std::chrono::steady_clock::now())));
             // The cut-off comes about 150 ms in. The scan finds EICAR, the wait for the claim
             // runs out, and the worker denies without responding: no event and no cache entry of
             // its own.
             return t.event(p, RealtimeEventKind::Open, 400ms);
         }),
         kFanDeny, std::nullopt, false, 0},
        {"detections, block mode", with([](Outcomes& t) {
             // Deny is cached along with the answer, so a later open of this version needs no
             // second scan.
             t.set_config([](config::Config& c) { c.response.default_mode = ResponseMode::Block; });
             return t.event(t.file("a", kEicar));
         }),
         kFanDeny, Verdict::Deny, false, 1},
        {"detections, alert also when run", with([](Outcomes& t) {
             // Running the file would not be blocked either, so the allow holds for every kind of
             // access and can be cached and marked.
             t.set_config([](config::Config& c) { c.response.default_mode = ResponseMode::Alert; });
             return t.event(t.file("a", kEicar));
         }),
         kFanAllow, Verdict::Allow, true, 1},
        {"detections, alert on open but block if run", with([](Outcomes& t) {
             // This allow is good for an open only. A cached verdict or an ignore mark would let a
             // later run of the same file through, so neither may be left.
             t.set_config(block_everything);
             return t.event(t.file("notas.txt", kDropper));
         }),
         kFanAllow, std::nullopt, false, 1},
    };
    return rows;
}

// Joins the helpers of Outcomes with the row as parameter; each row gets a fixture of its own,
// with fresh tables and a fresh sandbox.
class OutcomeTable : public Outcomes, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(OutcomeTable, AnswerCacheMarkAndEvents) {
    const OutcomeRow& row = GetParam();
    int c2_calls = 0;
    // Stands in for the blocking of addresses found in a file and counts how often the worker gets
    // as far as a response.
    state_->block_c2_from_file = [&](service::ServiceState&, const config::Firewall&, ResponseMode, int,
                                     const records::ScanReport&) { ++c2_calls; };
    auto ev = row.prepare(*this);
    ASSERT_TRUE(ev);
    // Read now, because the record is moved or released before the answers are compared.
    const int fd = ev->fd;
    struct stat st {};
    // The key is worked out before the worker runs, while the descriptor is sure to belong to the
    // record; the row that closed it ends up with no key.
    const bool has_key = ::fstat(fd, &st) == 0;
    const std::optional<FileKey> key = has_key ? std::optional(file_key_of(st)) : std::nullopt;

    if (row.stopped) {
        auto [tx, rx] = make_channel<EventRef>(4);
        // The flag is up before the loop starts, so the queued event is taken by a worker that is
        // already stopping. It must still be answered, with allow, even though the file holds
        // EICAR.
        auto stop = std::make_shared<std::atomic<bool>>(true);
        worker_.stop = stop;
        ASSERT_FALSE(tx.try_send(std::move(ev)));
        { auto gone = std::move(tx); }
        scan_realtime_event(worker_, rx);
    } else {
        process_event(worker_, *ev);
        EXPECT_TRUE(ev->answered.load());
        // A record answers allow on release if nobody has answered it. Letting it go before the
        // count below shows that an answered record does not answer twice.
        ev.reset();
    }

    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0], (Answer{fd, row.answer}));
    if (key) {
        // get returns an optional, so the comparison covers a missing entry as well as the
        // verdict.
        EXPECT_EQ(tables_.verdicts.get(*key), row.cached);
    }
    if (row.marked) {
        // The mark names the record's own descriptor, not the duplicate the worker made for its
        // scan.
        EXPECT_EQ(ops_->marks, (std::vector<MarkCall>{{0x221, 0x50000, fd}}));
    } else {
        EXPECT_TRUE(ops_->marks.empty());
    }
    EXPECT_EQ(security_events(), row.events);
    EXPECT_EQ(c2_calls, static_cast<int>(row.events));
    // Rows without an event are left out, since in one of them the test itself still holds the
    // claim.
    if (key && row.events > 0) {
        EXPECT_FALSE(tables_.claims.held(*key)) << "the claim went with the response";
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, OutcomeTable, ::testing::ValuesIn(outcome_rows()),
                         [](const auto& info) {
                             std::string n;
                             // googletest accepts only letters, digits and underscores in such
                             // names, so "fresh cache entry" becomes fresh_cache_entry. The cast
                             // is needed because isalnum is undefined for negative char values.
                             for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// A writable shared mapping changes a file with no modification the kernel
// would report, so a clean verdict given while anyone can still write the
// file is neither marked nor taken from the cache; once nobody can, a clean
// scan (at open or after a write) and a cached allow both mark it.
TEST_F(WorkerTest, CleanFilesAreMarkedOnlyWhileNobodyCanWriteThem) {
    // Descriptor keeps a writable descriptor open during the event; Mapping closes it and leaves
    // only the shared mapping.
    enum class Writer { None, Descriptor, Mapping };
    struct Case {
        const char* what;
        RealtimeEventKind kind;
        Writer writer;
        bool cached;  // a clean verdict already in the cache
        // scanned tells a cached allow that was used from one that was set aside: the last row has
        // a cache entry and must be scanned all the same.
        bool scanned, marked;
    };
    const Case cases[] = {
        {"open, no writer", RealtimeEventKind::Open, Writer::None, false, true, true},
        {"open, held open for writing", RealtimeEventKind::Open, Writer::Descriptor, false, true, false},
        {"open, mapped writable, descriptor closed", RealtimeEventKind::Open, Writer::Mapping, false, true, false},
        {"written file, no writer left", RealtimeEventKind::Write, Writer::None, false, true, true},
        {"written file, still mapped", RealtimeEventKind::Write, Writer::Mapping, false, true, false},
        {"cached allow, no writer", RealtimeEventKind::Open, Writer::None, true, false, true},
        {"cached allow, held open for writing", RealtimeEventKind::Open, Writer::Descriptor, true, true, false},
    };
    int scans = 0;
    // Called just before a scan, so a count of 0 means the verdict came from the cache.
    worker_.before_scan = [&](const RealtimeEvent&) { ++scans; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // &c - cases is the row's index, which works only while c is a reference into the array.
        // Each row has its own file, so no verdict carries over from the row before.
        const auto p = file(std::string("f") + std::to_string(&c - cases), "clean enough\n");
        if (c.cached) tables_.verdicts.put(key_of(p), Verdict::Allow);
        UniqueFd writer;
        void* map = MAP_FAILED;
        if (c.writer != Writer::None) {
            // Read and write access are both needed here: a shared mapping with PROT_WRITE is
            // refused on a descriptor that cannot be read and written.
            writer.reset(::open(p.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(writer);
        }
        if (c.writer == Writer::Mapping) {
            // The file is shorter than the 4,096 bytes mapped, which does no harm because the
            // memory is not touched; the mapping only has to exist.
            map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
            ASSERT_NE(map, MAP_FAILED);
            // From here on the mapping alone keeps the file writable, so a check that looked only
            // for open descriptors would miss it.
            writer.reset();
        }
        ops_->marks.clear();
        scans = 0;
        auto ev = event(p, c.kind);
        const int fd = ev->fd;
        process_event(worker_, *ev);
        EXPECT_EQ(scans, c.scanned ? 1 : 0);
        if (c.marked)
            EXPECT_EQ(ops_->marks, (std::vector<MarkCall>{{0x221, 0x50000, fd}}));
        else
            EXPECT_TRUE(ops_->marks.empty());
        // A write event has no opener waiting for an answer, so there is none to compare.
        if (c.kind != RealtimeEventKind::Write) {
            EXPECT_EQ(ops_->answers_().back(), (Answer{fd, kFanAllow}));
        }
        if (map != MAP_FAILED) ::munmap(map, 4096);
    }
}

// The suite's own settings, for a real user: regular files directly in
// <home>/.config/vorlandmere/<program>/ of the user owning them.
TEST(UserSettingsFile, OnlyTheSuitesOwnFilesInTheOwnersHome) {
    // Takes the place of the system's user list. It offers a plain home, one with a trailing
    // slash, the root directory, and nothing at all for other users.
    const HomeLookup homes = [](uid_t uid) -> std::optional<std::string> {
        if (uid == 1000) return "/home/ana";
        if (uid == 1001) return "/home/luis/";
        if (uid == 2) return "/";
        return std::nullopt;
    };
    struct stat reg {};
    reg.st_mode = S_IFREG | 0644;
    reg.st_uid = 1000;
    struct Case {
        const char* path;
        uid_t uid;
        mode_t type;
        bool own;
    };
    // The first three rows are accepted; the others each break one condition. The last path would
    // lead back into the right directory if its \"..\" parts were resolved, and is refused all the
    // same.
    const Case cases[] = {
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/bandeja.conf", 1000, S_IFREG, true},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/.bandeja.conf.tmp", 1000, S_IFREG, true},
        {"/home/luis/.config/vorlandmere/vorlandmere-anv/bandeja.conf", 1001, S_IFREG, true},  // home written with a "/"
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/bandeja.conf", 1001, S_IFREG, false},  // another user's file
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/bandeja.conf", 4242, S_IFREG, false},  // no such user
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/sub/x", 1000, S_IFREG, false},  // not directly in it
        {"/home/ana/.config/vorlandmere/bandeja.conf", 1000, S_IFREG, false},  // directly in .config/vorlandmere
        {"/home/ana/.config/vorlandmere/otro/x", 1000, S_IFREG, false},  // no program of the suite
        {"/var/.config/vorlandmere/vorlandmere-anv/x", 1000, S_IFREG, false},  // not the owner's home
        {"/home/ana/x/.config/vorlandmere/vorlandmere-anv/x", 1000, S_IFREG, false},
        {"/.config/vorlandmere/vorlandmere-anv/x", 2, S_IFREG, false},  // a home of "/" counts for nothing
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/fifo", 1000, S_IFIFO, false},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/../../../../ana/.config/vorlandmere/vorlandmere-anv/x", 1000, S_IFREG, false},
    };
    for (const auto& c : cases) {
        // Type and owner come from this structure and the rest from the path text, so the files in
        // the table need not exist.
        struct stat st = reg;
        st.st_uid = c.uid;
        st.st_mode = c.type | 0644;
        EXPECT_EQ(is_user_settings_file(c.path, st, homes), c.own) << c.path << " uid " << c.uid;
    }
}

// The answer lets the opener go on before the mark is placed: a file it
// wrote meanwhile (it opened it for writing, say) is no longer the version
// found clean, and its mark is taken off again at once.
TEST_F(WorkerTest, AFileChangedBeforeItsMarkLosesTheMark) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "written after the scan" : "unchanged");
        const auto p = file(changed ? "cambiado" : "igual", "clean enough\n");
        // The hook captures the loop's own variables by reference, which holds because each round
        // installs a new one before it processes its event.
        worker_.scan = [&](const core::ScanEngine& engine, int fd, const std::string& path, std::chrono::nanoseconds budget,
                           const core::ScanLimits& limits) {
            auto r = core::scan_file(engine, fd, path, budget, limits);
            // Rewriting inside the scan step, after the scan has finished, puts the change between
            // the verdict and the mark. The new content has another length, so the version differs
            // even if the timestamps were to match.
            if (changed) vorlandmere::testing::write_file(p, kEicar);  // closed again before the mark
            return r;
        };
        ops_->marks.clear();
        process_event(worker_, *event(p));
        std::vector<unsigned> flags;
        for (const auto& m : ops_->marks) flags.push_back(m.flags);
        // The mark is placed first and then removed, so the changed file gives two calls in this
        // order and the unchanged one gives the first alone.
        const std::vector<unsigned> want = changed ? std::vector<unsigned>{kEvictableIgnoreMarkFlags, kRemoveIgnoreMarkFlags}
                                                   : std::vector<unsigned>{kEvictableIgnoreMarkFlags};
        EXPECT_EQ(flags, want);
    }
}

TEST_F(WorkerTest, SizeLimitIsInclusiveAndTheOverflowFollowsTheOversizeAction) {
    set_config([](config::Config& c) {
        c.realtime.max_file_size_mb = 1;
        c.realtime.oversize_action = LimitAction::Deny;
    });
    log::Capture capture;
    // Exactly 1 MB, the largest size that is still scanned.
    const auto exact = file("exact", std::string(1048576, 'x'));
    process_event(worker_, *event(exact));
    // The cached allow is the proof of a scan, because an oversize file leaves no verdict behind.
    EXPECT_EQ(tables_.verdicts.get(key_of(exact)), Verdict::Allow) << "scanned";

    const auto over = file("over", std::string(1048577, 'x'));
    process_event(worker_, *event(over));
    EXPECT_FALSE(tables_.verdicts.get(key_of(over)));
    ASSERT_EQ(ops_->answers.size(), 2u);
    EXPECT_EQ(ops_->answers[0].response, kFanAllow);
    EXPECT_EQ(ops_->answers[1].response, kFanDeny);
    const auto records = capture.records();
    auto it = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "archivo grande sin analizar en tiempo real"; });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, log::Level::Debug);
    // The size is logged in whole megabytes: 1,048,577 bytes comes out as 1.
    EXPECT_EQ(it->fields, (log::Fields{{"ruta", over}, {"tam_mb", "1"}, {"permitido", "false"}}));
}

TEST_F(WorkerTest, ALimitAnswerLogsTheWaitsAndTheBusyWorkers) {
    tables_.busy.reset(4);
    auto ev = event(file("a", "x"));
    log::Capture capture;
    // The time is handed in and not read from the clock, so every duration below is exact. With no
    // scan started, the first entry counts the full 1,500 ms as waiting in the queue.
    const Instant now = ev->received_at + 1500ms;
    log_limit_event(*ev, false, "plazo de análisis vencido", tables_.busy, now);
    tables_.busy.set(2, "/srv/b", now - 700ms);
    // Splits the same 1,500 ms into 200 ms in the queue and 1,300 ms of scanning. The 700 ms
    // belong to the file in slot 2, which is measured from its own start.
    ev->set_scan_started(ev->received_at + 200ms);
    log_limit_event(*ev, true, "análisis cortado por tiempo", tables_.busy, now);
    const auto r = capture.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].level, log::Level::Warn);
    EXPECT_EQ(r[0].message, "plazo de análisis vencido");
    EXPECT_EQ(r[0].fields, (log::Fields{{"ruta", ev->path}, {"tipo", "Open"}, {"permitido", "false"}, {"espera_cola_ms", "1500"},
                                        {"analisis_ms", "no empezó"}, {"ocupados", "0/4"}, {"analizando", "ninguno"}}));
    EXPECT_EQ(r[1].fields, (log::Fields{{"ruta", ev->path}, {"tipo", "Open"}, {"permitido", "true"}, {"espera_cola_ms", "200"},
                                        {"analisis_ms", "1300"}, {"ocupados", "1/4"}, {"analizando", "/srv/b (700 ms)"}}));
}

// At the ends of the clock's range nothing may overflow (the sanitizer build
// aborts on it): the cut-off keeps the deadline when the margin cannot be
// taken off, the budget stays within its bounds.
TEST(DeadlineArithmetic, SaturatesAtTheEndsOfTheClock) {
    constexpr Instant lo = Instant::min(), hi = Instant::max();
    struct CutOff {
        const char* what;
        Instant deadline, want;
    };
    // The margin is 250 ms. At lo + 249.999999 ms, taking it off would fall below the lowest
    // instant, so the deadline is kept; at lo + 250 ms the result is exactly lo.
    for (const CutOff& c : {CutOff{"lowest instant", lo, lo}, CutOff{"within the margin", lo + 100ms, lo + 100ms},
                            CutOff{"one tick within", lo + 249ms + 999999ns, lo + 249ms + 999999ns},
                            CutOff{"exactly the margin", lo + 250ms, lo}, CutOff{"highest instant", hi, hi - 250ms}})
        EXPECT_EQ(cut_off(c.deadline), c.want) << c.what;

    struct Budget {
        const char* what;
        Instant deadline, now;
        std::chrono::nanoseconds want;
    };
    // The distance is capped first and the margin taken off after that, with 50 ms as the floor.
    // From lo to hi gives the largest duration less 250 ms; 100 ms left gives the floor; 400 ms
    // left gives 150 ms.
    for (const Budget& c : {Budget{"whole range ahead", hi, lo, std::chrono::nanoseconds::max() - 250ms},
                            Budget{"whole range behind", lo, hi, 50ms}, Budget{"due within the margin", hi, hi - 100ms, 50ms},
                            Budget{"due at the clock's start", lo + 400ms, lo, 150ms}})
        EXPECT_EQ(scan_budget(c.deadline, c.now), c.want) << c.what;

    EXPECT_EQ(saturating_add(hi, 1s), hi);
    // Adding a negative duration runs off the lower end, so each function has to guard both ends.
    EXPECT_EQ(saturating_add(lo, -1s), lo);
    EXPECT_EQ(saturating_sub(lo, 1s), lo);
    EXPECT_EQ(saturating_sub(hi, -1s), hi);
    // The arguments are from and to. The full range is about twice what a 64-bit count of
    // nanoseconds can hold, so the result stops at the limit.
    EXPECT_EQ(saturating_between(lo, hi), std::chrono::nanoseconds::max());
    EXPECT_EQ(saturating_between(hi, lo), std::chrono::nanoseconds::min());
    EXPECT_EQ(saturating_between(lo + 1s, lo + 3s), 2s);
}

TEST(ScanBudget, TimeLeftLessTheMarginNeverBelowFiftyMilliseconds) {
    const Instant t0 = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::milliseconds deadline_after, now_after, budget;
    };
    // With 350 ms left, 350 - 250 gives 100 ms. With 300 ms left the result is exactly the 50 ms
    // floor, and a deadline already 1,000 ms past gives the same floor instead of a negative
    // budget.
    for (const Case& c : {Case{1000ms, 900ms, 50ms}, Case{1000ms, 0ms, 750ms}, Case{1000ms, 700ms, 50ms},
                          Case{1000ms, 650ms, 100ms}, Case{1000ms, 2000ms, 50ms}, Case{10000ms, 0ms, 9750ms}})
        EXPECT_EQ(scan_budget(t0 + c.deadline_after, t0 + c.now_after), c.budget)
            << c.deadline_after.count() << " " << c.now_after.count();
    EXPECT_EQ(cut_off(t0 + 1000ms), t0 + 750ms);
}

TEST(RealtimeLimits, LowerTheEnginesBoundsAndKeepTheRest) {
    core::ScanLimits engine;
    engine.max_depth = 8;
    engine.max_files = 20000;
    // The ull matters: 2048 << 20 is 2,147,483,648, one more than a 32-bit int can hold.
    engine.max_extracted = 2048ull << 20;
    engine.max_ratio = 250;
    engine.max_file_size = 256ull << 20;
    const auto l = realtime_limits(engine);
    // Each of these takes the smaller of the engine's value and the real-time bound: depth 8
    // becomes 3, 20,000 files become 1,000, and 2,048 MB extracted become 64 MB.
    EXPECT_EQ(l.max_depth, 3u);
    EXPECT_EQ(l.max_files, 1000u);
    EXPECT_EQ(l.max_extracted, 67108864u);
    EXPECT_EQ(l.stream_cap, 33554432u);
    // From here the engine's values pass through unchanged.
    EXPECT_EQ(l.max_ratio, 250u);
    EXPECT_EQ(l.max_file_size, 256ull << 20);
    EXPECT_EQ(l.timeout, engine.timeout);
    engine.max_depth = 2;  // already lower: kept
    EXPECT_EQ(realtime_limits(engine).max_depth, 2u);
}

TEST(ExtractionMemory, ContainersAndUpxPackedElfOnly) {
    // The length is given because the bytes contain zeros; built from the literal alone, the
    // string would end at the first of them.
    const std::string zip("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10);
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. The UPX! marker comes 107 bytes in, behind the ELF header bytes.
    std::string upx = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, '\0') + "UPX!";
    std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, '\0');
    EXPECT_TRUE(needs_extraction_memory(zip));
    EXPECT_TRUE(needs_extraction_memory(gz));
    EXPECT_TRUE(needs_extraction_memory(upx));
    EXPECT_FALSE(needs_extraction_memory(elf));
    // The marker alone is not enough; the data must begin as an ELF image too.
    EXPECT_FALSE(needs_extraction_memory("UPX! but not an ELF image"));
    EXPECT_FALSE(needs_extraction_memory(""));
}

// The claim on the file version settles which thread responds. The other waits for it and then
// denies without a second event or a second call to the hook.
TEST_F(WorkerTest, TwoWorkersOnOneInfectedVersionRespondOnceAndDenyTwice) {
    set_config(block_everything);
    int c2_calls = 0;
    state_->block_c2_from_file = [&](service::ServiceState&, const config::Firewall&, ResponseMode, int,
                                     const records::ScanReport&) { ++c2_calls; };
    const auto p = file("a", kEicar);
    // Both records are made before either thread starts, so they carry the same file version. The
    // default 10 s leaves the loser ample time to wait for the claim.
    auto first = event(p), second = event(p);
    std::thread a([&] { process_event(worker_, *first); });
    std::thread b([&] { process_event(worker_, *second); });
    a.join();
    b.join();
    ASSERT_EQ(ops_->answers.size(), 2u);
    EXPECT_EQ(ops_->answers[0].response, kFanDeny);
    EXPECT_EQ(ops_->answers[1].response, kFanDeny);
    EXPECT_EQ(security_events(), 1u);
    EXPECT_EQ(c2_calls, 1);
    EXPECT_FALSE(tables_.claims.held(key_of(p)));
}

TEST_F(WorkerTest, AWrittenInfectedFileIsNotAnsweredAndALaterOpenIsDeniedFromTheCache) {
    set_config(block_everything);
    const auto p = file("a", kEicar);
    // The write has already happened, so there is nobody to answer. The response still runs and
    // leaves a deny in the cache for the next open.
    process_event(worker_, *event(p, RealtimeEventKind::Write));
    EXPECT_TRUE(ops_->answers.empty());
    EXPECT_EQ(security_events(), 1u);

    // A scan now would find no memory and be allowed by the limit.
    set_config([](config::Config& c) {
        // set_config starts from the loaded configuration each time, so the blocking rules must be
        // set again here.
        block_everything(c);
        c.realtime.timeout_action = LimitAction::Allow;
    });
    ASSERT_TRUE(tables_.memory.reserve(ScanMemory::kCeiling, std::chrono::steady_clock::now()));
    // With memory full and timeouts allowed, a new scan would end in allow after about 50 ms. The
    // deny can therefore only come from the cache.
    process_event(worker_, *event(p, RealtimeEventKind::Open, 300ms));
    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0].response, kFanDeny);
    // A deny taken from the cache is not a new detection and adds no event.
    EXPECT_EQ(security_events(), 1u);
    tables_.memory.release(ScanMemory::kCeiling);
}

TEST_F(WorkerTest, ADownloadAndRunTextIsAlertedOnOpenOnceAndDeniedWhenRun) {
    set_config(block_everything);
    int c2_calls = 0;
    state_->block_c2_from_file = [&](service::ServiceState&, const config::Firewall&, ResponseMode, int,
                                     const records::ScanReport&) { ++c2_calls; };
    const auto p = file("notas.txt", kDropper);
    process_event(worker_, *event(p));
    // Same file, same version: the alerted table remembers the first open and keeps the second
    // from responding again.
    process_event(worker_, *event(p));
    EXPECT_EQ(c2_calls, 1) << "one response for both opens within the hour";
    EXPECT_EQ(security_events(), 1u);
    EXPECT_TRUE(ops_->marks.empty());
    // No general verdict may be stored, or the run further down would be answered from the cache.
    // The alert is noted in a table of its own.
    EXPECT_FALSE(tables_.verdicts.get(key_of(p)));
    EXPECT_EQ(tables_.alerted.get(key_of(p)), Verdict::Allow);

    // The earlier alert does not cover a run: the file is judged afresh, a second response
    // follows, and this time the deny is cached.
    process_event(worker_, *event(p, RealtimeEventKind::Exec));
    EXPECT_EQ(c2_calls, 2);
    ASSERT_EQ(ops_->answers.size(), 3u);
    EXPECT_EQ(ops_->answers[0].response, kFanAllow);
    EXPECT_EQ(ops_->answers[1].response, kFanAllow);
    EXPECT_EQ(ops_->answers[2].response, kFanDeny);
    EXPECT_EQ(tables_.verdicts.get(key_of(p)), Verdict::Deny);
}

TEST_F(WorkerTest, AnOpenByAnInterpreterRunningTheFileIsJudgedAsARun) {
    set_config(block_everything);
    const auto p = file("notas.txt", kDropper);
    // A shell of our own that runs the file's path as its script argument,
    // seen through a /proc of our own.
    vorlandmere::testing::TempDir proc;
    ::mkdir((proc / "4242").c_str(), 0755);
    // Arguments in cmdline are separated by zero bytes, so the lengths are given to keep the zeros
    // in the strings.
    vorlandmere::testing::write_file(proc / "4242/cmdline", std::string("sh\0", 3) + p + std::string("\0", 1));
    worker_.proc_root = proc.path();
    // Built by hand because the fixture's event() puts in the test's own process id, and the
    // worker has to look up 4242 in the made-up /proc.
    auto ev = [&] {
        RealtimeEvent::Fields f;
        f.path = p;
        f.exe = "/usr/bin/sh";
        f.received_at = std::chrono::steady_clock::now();
        f.deadline = f.received_at + 10s;
        f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        f.pid = 4242;
        // The kind stays Open. The same text is allowed on a plain open, so the deny shows that
        // the command line was taken into account.
        f.kind = RealtimeEventKind::Open;
        return std::make_shared<RealtimeEvent>(group_, std::move(f));
    }();
    process_event(worker_, *ev);
    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0].response, kFanDeny);
}

TEST_F(WorkerTest, AKeyFileIsJudgedByTheKeyRuleAndNotScanned) {
    // Off by choice, not by default: with it on, the verdict would hang on
    // whether a coding agent runs this very test.
    set_config([](config::Config& c) { c.sensors.agentes_estrictos = false; });
    // The content is EICAR, so a scan would leave a security event and give itself away.
    const auto p = file("id_rsa", kEicar);
    auto ev = [&] {
        RealtimeEvent::Fields f;
        f.path = p;
        f.received_at = std::chrono::steady_clock::now();
        f.deadline = f.received_at + 10s;
        f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        f.pid = ::getpid();
        f.kind = RealtimeEventKind::Open;
        // This field sends the record down the path for key files instead of the scan.
        f.key_kind = KeyKind::Ssh;
        return std::make_shared<RealtimeEvent>(group_, std::move(f));
    }();
    process_event(worker_, *ev);
    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0].response, kFanAllow) << "strict agent mode is off";
    EXPECT_EQ(security_events(), 0u) << "EICAR inside was never scanned";
    EXPECT_FALSE(tables_.verdicts.get(key_of(p)));
}

TEST_F(WorkerTest, AnAgentsKeyReadIsDeniedAndReportedEvenWhenAlreadyAnswered) {
    set_config([](config::Config& c) { c.sensors.agentes_estrictos = true; });
    // A /proc of our own: 300 runs an unlisted program under the agent 200.
    vorlandmere::testing::TempDir proc;
    auto process = [&](int pid, int ppid, const std::string& exe) {
        const std::string d = proc / std::to_string(pid);
        ::mkdir(d.c_str(), 0755);
        // The link's target need not exist; only the text of the link is of use here.
        ASSERT_EQ(::symlink(exe.c_str(), (d + "/exe").c_str()), 0);
        vorlandmere::testing::write_file(d + "/cmdline", "");
        // The parent's id is the fourth field of stat, after the process id, the name in brackets
        // and the state. It is what links 300 to 200.
        vorlandmere::testing::write_file(d + "/stat", std::to_string(pid) + " (x) S " + std::to_string(ppid) + " 1 1 0 -1 4194560 0 0\n");
    };
    process(200, 1, "/usr/local/bin/claude");
    process(300, 200, "/opt/tool/lector");
    // The key rule has a /proc root of its own, apart from the worker's proc_root that the
    // interpreter test sets.
    worker_.key_setup.proc_root = proc.path();
    const auto p = file("id_ed25519", "key");
    // A function, because the test needs two separate records of the same read.
    auto key_event = [&] {
        RealtimeEvent::Fields f;
        f.path = p;
        f.exe = "/opt/tool/lector";
        f.received_at = std::chrono::steady_clock::now();
        f.deadline = f.received_at + 10s;
        f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        f.pid = 300;
        f.kind = RealtimeEventKind::Open;
        f.key_kind = KeyKind::Ssh;
        return std::make_shared<RealtimeEvent>(group_, std::move(f));
    };
    log::Capture capture;
    process_event(worker_, *key_event());
    ASSERT_EQ(ops_->answers.size(), 1u);
    EXPECT_EQ(ops_->answers[0].response, kFanDeny);
    EXPECT_EQ(security_events(), 1u);

    auto late = key_event();
    // The worker must not write a second answer, yet it still has to judge the read and log the
    // warning, which is why two warnings are counted below.
    late->answered = true;  // the deadline keeper was first
    process_event(worker_, *late);
    EXPECT_EQ(ops_->answers.size(), 1u);
    const auto warnings = capture.records();
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const auto& r) { return r.message == "un agente intentó leer una clave privada: negado"; }),
              2);
}

TEST_F(WorkerTest, TheBusySlotHoldsThePathWhileScanningAndIsEmptiedAfter) {
    tables_.busy.reset(2);
    worker_.busy_slot = 1;
    std::optional<std::vector<std::optional<BusySlots::Slot>>> seen;
    // The hook runs in the middle of process_event, which makes it the place to see the slot while
    // it is still filled.
    state_->block_c2_from_file = [&](service::ServiceState&, const config::Firewall&, ResponseMode, int,
                                     const records::ScanReport&) { seen = tables_.busy.snapshot(); };
    const auto p = file("a", kEicar);
    process_event(worker_, *event(p));
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_FALSE((*seen)[0]);
    ASSERT_TRUE((*seen)[1]);
    EXPECT_EQ((*seen)[1]->path, p);
    EXPECT_FALSE(tables_.busy.snapshot()[1]);

    // Slot 5 does not exist in a table of two. The worker must carry on without it, neither
    // writing outside the table nor making it grow.
    worker_.busy_slot = 5;  // beyond a table a newer instance resized
    process_event(worker_, *event(file("b", "clean")));
    EXPECT_EQ(tables_.busy.snapshot().size(), 2u);
}

TEST_F(WorkerTest, TheLoopEndsWhenTheQueueDisconnectsOrWhenStoppedAndIdle) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    worker_.stop = stop;
    {
        auto [tx, rx] = make_channel<EventRef>(4);
        ASSERT_FALSE(tx.try_send(event(file("a", "clean"))));
        { auto gone = std::move(tx); }
        // The flag is still false here, so the closed queue is what ends the loop, and only after
        // the waiting event has been answered.
        scan_realtime_event(worker_, rx);  // drains the one event, then sees the queue closed
        ASSERT_EQ(ops_->answers.size(), 1u);
    }
    auto [tx, rx] = make_channel<EventRef>(4);
    // This time the sender stays alive, so the flag alone can end the loop. Nothing is sent, so
    // the loop has to wake by itself to notice it.
    stop->store(true);
    const auto t0 = std::chrono::steady_clock::now();
    scan_realtime_event(worker_, rx);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
