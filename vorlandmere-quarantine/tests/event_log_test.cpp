// The event log: repeat filter, ring, events file with rotation, reading back.
#include "vorlandmere/quarantine/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::quarantine {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Fixture for one event. The default hash and names are the same on each call, so two events built
// with the same path and action look alike to the built-in repeat filter. Pass std::nullopt as the
// hash for an event that has none.
records::SecurityEvent event(records::Source source, std::string path, records::Action action, std::vector<std::string> names = {"A"},
                    std::optional<std::string> sha = std::string("ab")) {
    records::SecurityEvent e;
    // The time stays fixed while tests advance a ManualClock. Repeat windows still run out in
    // those tests, so they are measured on the log's clock and not on this field.
    e.time = DateTime{1790000000, 0, 0};
    e.source = source;
    e.path = std::move(path);
    e.sha256 = std::move(sha);
    for (auto& n : names) e.detections.push_back({n, records::DetectionKind::Rule, records::Severity::High, "malware", {}});
    e.action = std::move(action);
    return e;
}

// Splits a file at its LFs and drops them. An LF ends a line rather than separating two: "a\nb\n"
// gives "a" and "b", with no empty third entry. Blank lines do count, so a stray LF in the events
// file changes the sizes the tests compare.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = testing::read_file(path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

TEST(EventLog, WritesOneLinePerEventWithModes) {
    TempDir tmp;
    // Neither log nor log/sub exists yet in the fresh directory, so the log has to create both
    // before it can open the file.
    const std::string path = tmp / "log/sub/events.jsonl";
    EventLog log(path);
    log::Capture logs;
    auto e = event(records::Source::OnDemand, "/tmp/x", records::Action::quarantined("0123"), {"A", "B"});
    e.pid = 42;
    log.record_event(e, 1000);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.records()[0].target, "vorlandmere_quarantine::respond");
    EXPECT_EQ(logs.records()[0].message, i18n::t("quar.log.threat_detected"));
    // Detection names are joined with a comma and a space here, while repeat_key joins them with a
    // bare comma. The action text carries the quarantine id.
    EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"ruta", "/tmp/x"},
                                                     {"amenazas", "A, B"},
                                                     {"accion", "cuarentena 0123"},
                                                     {"origen", "on_demand"},
                                                     {"pid", "42"}}));
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one
    // of those would fail the comparison too.
    EXPECT_EQ(testing::lstat_of(tmp / "log/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(testing::lstat_of(path).st_mode & 07777, 0640u);
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    // security_event_to_json ends its text with an LF, which lines_of removed; it is put back for
    // the comparison.
    EXPECT_EQ(lines[0] + "\n", records::security_event_to_json(e));
}

// The built-in filter holds back a repeat for 86,400 seconds, and what it holds back reaches
// neither the ring nor the file.
TEST(EventLog, RepeatFilterForRealtimeAndRootkitOnly) {
    TempDir tmp;
    ManualClock clock;
    EventLog log(tmp / "events.jsonl", clock.clock());
    const auto blocked = event(records::Source::Realtime, "/home/a/x", records::Action::blocked());
    log.record_event(blocked, 1000);
    log.record_event(blocked, 1000);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 1u);
    clock.advance(86399s);
    // One second short of the window, so this is still a repeat. It must not restart the window:
    // if it did, the event recorded one second later would be held back as well.
    log.record_event(blocked, 1000);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 1u);
    clock.advance(1s);
    log.record_event(blocked, 1000);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 2u);

    // On-demand events are never filtered.
    const auto on_demand = event(records::Source::OnDemand, "/home/a/y", records::Action::quarantined("id"));
    log.record_event(on_demand, 1000);
    log.record_event(on_demand, 1000);
    // Alerts differ by their detection names.
    log.record_event(event(records::Source::Realtime, "/home/a/z", records::Action::alerted(), {"A", "B"}), 1000);
    // The same path, hash and action as the event before, yet it is recorded, because an alert is
    // keyed by its names: "A,B" against "A".
    log.record_event(event(records::Source::Realtime, "/home/a/z", records::Action::alerted(), {"A"}), 1000);
    log.record_event(event(records::Source::Rootkit, "/proc/1", records::Action::alerted(), {"A"}, std::nullopt), std::nullopt);
    // Without a hash or an owner the filter still works, and this second rootkit event is dropped.
    log.record_event(event(records::Source::Rootkit, "/proc/1", records::Action::alerted(), {"A"}, std::nullopt), std::nullopt);
    // Two blocked, two on-demand, two alerts with different names and one rootkit event make 7.
    EXPECT_EQ(log.events_after(0, 0).events.size(), 7u);
    EXPECT_EQ(lines_of(tmp / "events.jsonl").size(), 7u);
}

TEST(EventLog, ACallersRuleReplacesTheBuiltInOne) {
    TempDir tmp;
    ManualClock clock;
    EventLog log(tmp / "events.jsonl", clock.clock());
    // Same path, hash and action: the built-in rule would keep only the first.
    const auto denied = event(records::Source::Realtime, "/home/a/.ssh/id_rsa", records::Action::blocked());
    // The two rules differ in key but not in window. A 60-second window also shows that the
    // caller's duration is used, since the built-in one would hold the event back for a day.
    const RepeatRule by_cat{"cat:/home/a/.ssh/id_rsa", 60s}, by_head{"head:/home/a/.ssh/id_rsa", 60s};
    log.record_event(denied, std::nullopt, by_cat);
    log.record_event(denied, std::nullopt, by_head);
    log.record_event(denied, std::nullopt, by_cat);  // the same key within the window
    // by_cat and by_head each let one event through; the second by_cat is the one dropped.
    EXPECT_EQ(log.events_after(0, 0).events.size(), 2u);
    clock.advance(59s);
    // At 59 seconds the key is still young. Being dropped does not renew it, so one more second is
    // enough for the next event to be recorded.
    log.record_event(denied, std::nullopt, by_cat);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 2u);
    clock.advance(1s);
    log.record_event(denied, std::nullopt, by_cat);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 3u);
    EXPECT_EQ(lines_of(tmp / "events.jsonl").size(), 3u);
}

// The filter remembers at most 10,000 keys. When a new key finds the map full, aged keys are
// dropped first; if all are young, the whole map is cleared. Clearing can let a repeat through,
// but it does not lose an event.
TEST(EventLog, RepeatKeysAreBounded) {
    ManualClock clock;
    EventLog log("", clock.clock());
    auto nth = [](int i) { return event(records::Source::Realtime, "/f" + std::to_string(i), records::Action::blocked()); };
    // Fills the map exactly: 10,000 different paths give 10,000 keys, and each event is recorded.
    for (int i = 0; i < 10000; ++i) log.record_event(nth(i), 0);
    clock.advance(1s);
    log.record_event(nth(0), 0);  // still a repeat
    // The number of the newest event is checked instead of the size of the list, because the ring
    // holds 256 events while the numbering goes on.
    EXPECT_EQ(log.events_after(0, 0).last, 10000u);
    // A new key finds the map full of young keys: it is emptied.
    log.record_event(nth(10000), 0);
    // Its key went when the map was emptied, so this one is recorded again: 10,000 plus nth(10000)
    // plus nth(0) gives 10,002.
    log.record_event(nth(0), 0);
    EXPECT_EQ(log.events_after(0, 0).last, 10002u);

    // Old keys are dropped first when the map is full again; young ones stay.
    clock.advance(86400s);
    // The map still holds the keys of /f10000 and /f0, now a full day old. These 9,998 new ones
    // bring it to 10,000 without going over.
    for (int i = 20000; i < 29998; ++i) log.record_event(nth(i), 0);
    log.record_event(nth(30000), 0);  // 10,000 keys: the two aged ones go
    const uint64_t before = log.events_after(0, 0).last;
    log.record_event(nth(20000), 0);  // young: still a repeat
    // Had the map been emptied instead of pruned, /f20000 would have been recorded again and the
    // number would have risen by one.
    EXPECT_EQ(log.events_after(0, 0).last, before);
}

// A key is path, middle field and action, separated by NUL bytes. The middle field is the list of
// names for an alert and the hash for the other actions tried here.
TEST(EventLog, RepeatKey) {
    auto e = event(records::Source::Realtime, "/p", records::Action::alerted(), {"A", "B"});
    // The length is given because a string built from a plain literal would stop at the first NUL.
    // Here it is 2 + 1 + 3 + 1 + 6 = 13. The event has the hash "ab", but an alert uses its names
    // instead.
    EXPECT_EQ(repeat_key(e), std::string("/p\0A,B\0alerta", 13));
    e.action = records::Action::quarantine_failed("r");
    // The failure reason "r" is not part of the key, so the same failure with another reason still
    // counts as a repeat.
    EXPECT_EQ(repeat_key(e), std::string("/p\0ab\0cuarentena-fallida", 24));
    e.sha256.reset();
    e.action = records::Action::killed_process(3);
    // A missing hash leaves the middle field empty but keeps both separators. The process id 3 is
    // left out, so killing another process of the same path gives the same key.
    EXPECT_EQ(repeat_key(e), std::string("/p\0\0terminado", 13));
}

TEST(EventLog, RingKeepsTheNewest256) {
    EventLog log("");
    // Numbers start at 1, so /f0 is event 1 and /f256 is event 257. Odd i belongs to user 1000 and
    // even i to user 2000.
    for (int i = 0; i < 257; ++i)
        log.record_event(event(records::Source::OnDemand, "/f" + std::to_string(i), records::Action::alerted()), i % 2 ? 1000u : 2000u);
    auto all = log.events_after(0, 0);
    EXPECT_EQ(all.last, 257u);
    ASSERT_EQ(all.events.size(), 256u);
    // With 257 events in 256 places, the oldest one, number 1, has been pushed out.
    EXPECT_EQ(all.events.front().first, 2u);
    EXPECT_EQ(all.events.front().second.path, "/f1");
    EXPECT_EQ(all.events.back().first, 257u);

    auto mine = log.events_after(250, 1000);
    // This is the newest number in the whole log, although event 257 belongs to user 2000. A
    // reader that asks again from here does not go over other users' events a second time.
    EXPECT_EQ(mine.last, 257u);
    ASSERT_EQ(mine.events.size(), 3u);  // 252, 254, 256 are odd events
    EXPECT_EQ(mine.events[0].first, 252u);

    // The limit counts the user's own events from the newest back, and the result is still in
    // order from old to new.
    auto newest = log.last_events(2000, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].path, "/f254");
    EXPECT_EQ(newest[1].path, "/f256");
    EXPECT_TRUE(log.last_events(2000, 0).empty());
}

// An event recorded with std::nullopt has no owning user. events_after shows it to user 0, who
// sees all owners' events, and not to user 1000.
TEST(EventLog, OwnerlessEventsOnlyForAdministrators) {
    EventLog log("");
    log.record_event(event(records::Source::Rootkit, "/proc/9", records::Action::alerted()), std::nullopt);
    log.record_event(event(records::Source::Sensor, "/usr/bin/x", records::Action::killed_process(9)), std::nullopt);
    EXPECT_EQ(log.events_after(0, 0).events.size(), 2u);
    EXPECT_TRUE(log.events_after(0, 1000).events.empty());
    // last_events does not give user 0 that wider view: ownerless events stay out of its result.
    EXPECT_TRUE(log.last_events(0, 10).empty());
}

TEST(EventLog, RotatesAt50MiB) {
    TempDir tmp;
    const std::string path = tmp / "events.jsonl";
    EventLog log(path);
    auto fill_almost = [&] {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0640));
        // Growing the file with ftruncate leaves a hole, so no 50 MiB have to be written. Ten
        // bytes remain below the limit, fewer than one event line needs, so the next event crosses
        // it.
        ASSERT_EQ(::ftruncate(fd.get(), kEventsFileRotateBytes - 10), 0);
    };
    for (int round = 1; round <= 6; ++round) {
        fill_almost();
        const auto e = event(records::Source::OnDemand, "/r" + std::to_string(round), records::Action::alerted());
        log.record_event(e, 0);
        // The line that crossed 50 MiB is the last of the old file; the
        // next one starts a new file.
        EXPECT_EQ(testing::lstat_of(path).st_size, 0) << round;
        const std::string line = records::security_event_to_json(e);
        const std::string text = testing::read_file(path + ".1");
        // The tail alone is compared, because what comes before it is the filler from fill_almost.
        EXPECT_EQ(text.substr(text.size() - line.size()), line) << round;
    }
    // Each rotation moves the copies up by one, so after six of them round n is in copy 7 - n:
    // round 6 in .1 and round 2 in .5. Round 1 would need .6, which is not kept.
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(testing::exists(path + "." + std::to_string(n))) << n;
    EXPECT_FALSE(testing::exists(path + ".6"));
    // The oldest copy holds round 2; round 1 is gone.
    EXPECT_NE(testing::read_file(path + ".5").find("\"/r2\""), std::string::npos);

    log.record_event(event(records::Source::OnDemand, "/after", records::Action::alerted()), 0);
    EXPECT_EQ(lines_of(path).size(), 1u);
}

TEST(EventLog, ReopensAFileMovedAway) {
    TempDir tmp;
    const std::string path = tmp / "events.jsonl";
    EventLog log(path);
    log.record_event(event(records::Source::OnDemand, "/one", records::Action::alerted()), 0);
    // A rename leaves an open descriptor on the same file. Unless the log notices that its path no
    // longer names that file, "/two" would end up in "moved".
    ASSERT_EQ(::rename(path.c_str(), (tmp / "moved").c_str()), 0);
    log.record_event(event(records::Source::OnDemand, "/two", records::Action::alerted()), 0);
    EXPECT_EQ(lines_of(tmp / "moved").size(), 1u);
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/two"), std::string::npos);
}

TEST(EventLog, NeverWritesThroughASymbolicLink) {
    TempDir tmp;
    const std::string path = tmp / "events.jsonl";
    // The link dangles on purpose: opening it for creation while following links would create
    // "target", which the test can then look for.
    ASSERT_EQ(::symlink((tmp / "target").c_str(), path.c_str()), 0);
    // The capture comes before the log here, so that a failed open in the constructor is caught as
    // well as the failed reopen when the event is recorded.
    log::Capture logs;
    EventLog log(path);
    log.record_event(event(records::Source::OnDemand, "/x", records::Action::alerted()), 0);
    const std::string text = logs.text();
    EXPECT_NE(text.find("ERROR " + i18n::t("quar.log.event_log_open_failed") + " archivo=" + path), std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR " + i18n::t("quar.log.event_log_reopen_failed")), std::string::npos) << text;
    EXPECT_FALSE(testing::exists(tmp / "target"));
    EXPECT_EQ(log.events_after(0, 0).events.size(), 1u);  // the ring still has it
}

TEST(EventLog, ConcurrentWritersLoseNoLine) {
    TempDir tmp;
    const std::string path = tmp / "events.jsonl";
    EventLog log(path);
    // The 300 bytes of padding make each line long enough for mixed writes to show up as bad
    // lines. On-demand events avoid the repeat filter, so all 16 * 200 = 3,200 must come back.
    constexpr int kThreads = 16, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                log.record_event(event(records::Source::OnDemand, "/t" + std::to_string(t) + "/" + std::to_string(i) +
                                                             std::string(300, 'p'),
                                       records::Action::alerted()),
                                 0);
        });
    for (auto& th : threads) th.join();
    auto read = events_file_read(testing::read_file(path));
    EXPECT_EQ(read.bad_lines, 0u);
    EXPECT_EQ(read.events.size(), static_cast<std::size_t>(kThreads * kEach));
    // The last number equals the count of events, so no two threads were given the same one.
    EXPECT_EQ(log.events_after(0, 0).last, static_cast<uint64_t>(kThreads * kEach));
}

// A line torn by an earlier failure (here another writer's) is the only
// one lost: the next event starts on a line of its own.
TEST(EventLog, TornLineIsNotGluedToTheNextEvent) {
    TempDir tmp;
    const std::string path = tmp / "events.jsonl";
    const std::string before = records::security_event_to_json(event(records::Source::OnDemand, "/before", records::Action::alerted()));
    // A whole line, then the first 40 bytes of another with no LF after them.
    testing::write_file(path, before + before.substr(0, 40));
    EventLog log(path);
    // std::nullopt means the line was recorded; otherwise the result holds the reason as text.
    EXPECT_EQ(log.record_event(event(records::Source::OnDemand, "/after", records::Action::alerted()), 0), std::nullopt);
    auto read = events_file_read(testing::read_file(path));
    // The fragment is closed with an LF and counts as one bad line. Without that LF "/after" would
    // be joined to it and lost as well.
    EXPECT_EQ(read.bad_lines, 1u);
    ASSERT_EQ(read.events.size(), 2u);
    EXPECT_EQ(read.events[1].path, "/after");
    // A whole last line gets nothing before the next one.
    EXPECT_EQ(log.record_event(event(records::Source::OnDemand, "/next", records::Action::alerted()), 0), std::nullopt);
    // The lines are before, the fragment, "/after" and "/next". A needless LF ahead of "/next"
    // would make five.
    EXPECT_EQ(lines_of(path).size(), 4u);
}

// On a full disk the event's line is not recorded and the caller is told
// why in its language; once there is room again, the next event is read
// back and only the torn line is lost.
TEST(EventLog, FullDiskIsReportedAndTheNextEventSurvives) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    testing::SmallTmpfs disk("64k");
    ASSERT_TRUE(disk.mounted());
    const std::string path = disk / "events.jsonl";
    EventLog log(path);
    auto long_event = [](int i) {
        return event(records::Source::OnDemand, "/full/" + std::to_string(i) + "/" + std::string(900, 'p'), records::Action::alerted());
    };
    // Recorded while there is room, so the events file already exists and has space allocated
    // before the filler takes the rest.
    ASSERT_EQ(log.record_event(long_event(0), 0), std::nullopt);
    {
        // Every page left goes to a filler.
        UniqueFd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(4096, 'f');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
    }
    log::Capture logs;
    EventLog::Unrecorded lost;
    int written = 1;
    // A few events may still fit in the space the file already holds, so the test writes until one
    // fails. The bound of 64 ends the loop if none does, and the assertion after it then reports
    // that.
    while (!lost && written < 64) {
        lost = log.record_event(long_event(written), 0);
        if (!lost) ++written;
    }
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost, i18n::t("quar.log.event_log_write_failed") + ": " + path + ": " + i18n::os_error_text(ENOSPC));
    EXPECT_NE(logs.text().find("ERROR " + i18n::t("quar.log.event_log_write_failed")), std::string::npos);
    // The write that failed had already stored the start of its line, so the file does not end in
    // an LF.
    EXPECT_NE(testing::read_file(path).back(), '\n');  // the failed line was torn

    // Removing the name frees the space at once, because the filler's descriptor was closed at the
    // end of its block.
    ASSERT_EQ(::unlink((disk / "filler").c_str()), 0);
    ASSERT_EQ(log.record_event(event(records::Source::OnDemand, "/room-again", records::Action::alerted()), 0), std::nullopt);
    auto read = events_file_read(testing::read_file(path));
    EXPECT_EQ(read.bad_lines, 1u);
    // written counts the whole lines before the failure, starting with event 0; the one added is
    // "/room-again". If three more fit after event 0, written is 4 and 5 events are read.
    ASSERT_EQ(read.events.size(), static_cast<std::size_t>(written + 1));
    EXPECT_EQ(read.events.back().path, "/room-again");
}

TEST(EventsFileRead, GoodBadAndBlankLines) {
    const std::string good = records::security_event_to_json(event(records::Source::Mail, "/m", records::Action::alerted()));
    // Seven pieces: "x" and "[1]" are bad, the second being valid JSON but no event. The empty
    // line and the one of blanks count as neither good nor bad. The three copies of the event are
    // read, whether they end in CR LF, in LF or in nothing.
    const std::string text = "x\n\n  \t\n" + good.substr(0, good.size() - 1) + "\r\n" + good + "[1]\n" +
                             good.substr(0, good.size() - 1);  // the last line needs no LF
    auto read = events_file_read(text);
    EXPECT_EQ(read.events.size(), 3u);
    EXPECT_EQ(read.bad_lines, 2u);
    EXPECT_EQ(read.events[0].path, "/m");

    // A line cut inside a character, or holding a byte that is not UTF-8,
    // is one bad line; the lines around it are read.
    const std::string accented = records::security_event_to_json(event(records::Source::Mail, "/caf\xC3\xA9", records::Action::alerted()));
    // Keeps the first of the two bytes of the accented letter and then ends the line, as a write
    // cut off in mid-character would.
    const std::string cut = accented.substr(0, accented.find("\xC3") + 1) + "\n";
    std::string stray = good;
    // The byte goes between the slash and the m, inside the path string, so the JSON around it
    // stays whole and the encoding alone is wrong.
    stray.insert(stray.find("/m") + 1, "\xFF");
    auto mixed = events_file_read(good + cut + accented + stray + good);
    EXPECT_EQ(mixed.bad_lines, 2u);
    ASSERT_EQ(mixed.events.size(), 3u);
    EXPECT_EQ(mixed.events[1].path, "/caf\xC3\xA9");
}

}  // namespace
}  // namespace vorlandmere::quarantine
