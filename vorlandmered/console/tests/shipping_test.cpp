// The shipping step called directly against a fake console; the Python
// oracle verifies every signature and reads each batch back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console_test_util.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/console/shipping.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/cursor/cursor.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
using namespace std::chrono_literals;
using records::Detection;
using records::SecurityEvent;
using records::Severity;
using vorlandmere::console::testing::console_records;
using vorlandmere::console::testing::Logged;
using vorlandmere::console::testing::oracle;
using vorlandmere::red::testing::FakeHttps;
using vorlandmere::red::testing::FakeOptions;
using vorlandmere::red::testing::Route;

using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

std::string slurp(const std::string& p) { return vorlandmere::testing::read_file(p); }

// Only the name, severity and location vary; the location is what the size tests use to make a
// detection large.
Detection det(std::string name, Severity severity, std::vector<std::string> location = {}) {
    Detection d;
    d.name = std::move(name);
    d.severity = severity;
    d.category = "malware";
    d.location = std::move(location);
    return d;
}

// All but the path and the detections is fixed, so tests steer an event's size through these two
// and can rebuild the same line later to compare it.
SecurityEvent event(std::string path, std::vector<Detection> ds = {det("Eicar-Test", Severity::High)}) {
    SecurityEvent e;
    e.time = parse_rfc3339("2026-03-01T23:30:00-05:00").value();
    e.path = std::move(path);
    e.sha256 = std::string(64, 'a');
    e.detections = std::move(ds);
    e.action = records::Action::blocked();
    return e;
}

// An event line as the event log writes it, without its line end.
std::string line_of(const SecurityEvent& e) {
    std::string line = records::security_event_to_json(e);
    // The serializer ends the line itself; `append` adds its own line end, and a second one would
    // put a blank line after each event and shift the offsets.
    line.pop_back();
    return line;
}

FakeOptions whole_bodies() {
    FakeOptions o;
    // 8 << 20 is 8,388,608 bytes, more than the largest batch sent here (120 events of 26,000
    // bytes, about 3.1 million). A body cut short could not be verified by the oracle.
    o.body_keep = 8 << 20;
    return o;
}

// Drives the shipper one step at a time with no service around it. Tests append lines to the
// events file, call `ship` and look at three results: the batches the fake got, the offset saved
// on disk and the records logged.
class Shipping : public ::testing::Test {
protected:
    void SetUp() override {
        std::array<uint8_t, 32> seed{};
        // A fixed seed gives the same key in every run. The largest value is 31 * 7 + 1 = 218, so
        // none wraps round a byte.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
        auto key = SigningKey::from_seed(seed);
        ASSERT_TRUE(key.is_ok());
        session_.emplace(ConsoleSession{std::move(key).value(), "A1", console_agent(stop_), fake_.url("")});
        config_ = config::config_default();
        // Points the shipper at the same file that `append` writes; the file is not created here,
        // which the test of a missing file relies on.
        config_.logging.events_file = events_;
        fake_.set_route("/api/v1/events", Route{200, "{}"});
    }

    void ship() { shipper_.ship(*session_, dir_, config_); }

    // Appends the lines (a line end after each); the byte offset behind
    // each line so far is kept in `ends_`.
    void append(const std::vector<std::string>& lines, const std::string& path = "") {
        // Binary mode keeps the byte count of each line equal to what `ends_` adds up.
        std::ofstream out(path.empty() ? events_ : path, std::ios::app | std::ios::binary);
        for (const std::string& l : lines) {
            out << l << '\n';
            // The extra 1 is the line end: lines of 10 and 20 bytes give offsets 11 and 32. The
            // sum runs on over all calls, so it matches file offsets only while every line goes to
            // one file that is not replaced.
            ends_.push_back((ends_.empty() ? 0 : ends_.back()) + l.size() + 1);
        }
    }
    // Makes `count` different events with paths numbered from `from`, so that a lost, repeated or
    // reordered line shows up when batches are compared.
    static std::vector<std::string> numbered(std::size_t from, std::size_t count, std::string_view prefix = "/p/") {
        std::vector<std::string> out;
        for (std::size_t i = from; i < from + count; ++i) out.push_back(line_of(event(std::string(prefix) + std::to_string(i))));
        return out;
    }

    // Every batch the console got so far, read back by the oracle.
    std::vector<std::vector<std::string>> batches() const {
        // Goes through all requests since the test began, failed ones included, so a batch sent
        // again after an error appears twice.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : fake_.requests()) {
            EXPECT_EQ(r.path, "/api/v1/events");
            EXPECT_EQ(r.body.size(), r.body_len) << "the fake kept only part of the body";
            // The reply is "ok" followed by one line for each event, once the signature has been
            // verified with the session's public key.
            const std::string said = oracle({"batch", session_->key.public_key_hex()}, r.body);
            std::vector<std::string> lines;
            std::size_t pos = 0;
            // The `<=` takes in the last piece, which has no line end. For "ok\na" (4 bytes) the
            // first turn ends with pos 3, the second takes "a" and sets pos to 5, and the loop
            // stops. An empty reply still gives one empty line, so `front` below is valid.
            while (pos <= said.size()) {
                std::size_t nl = said.find('\n', pos);
                if (nl == std::string::npos) nl = said.size();
                lines.push_back(said.substr(pos, nl - pos));
                pos = nl + 1;
            }
            EXPECT_EQ(lines.front(), "ok") << said;
            out.emplace_back(lines.begin() + 1, lines.end());
        }
        return out;
    }

    std::string offset_path() const { return dir_ + "/events.offset"; }
    // Meant for when the file exists; loops that may run before the first success ask `saved`
    // first.
    uint64_t saved_offset() const { return cursor::parse_cursor_text(slurp(offset_path())).offset; }
    bool saved() const { return std::filesystem::exists(offset_path()); }

    // Declaration order matters in this block: the paths are built from `tmp_`, and `shipper_`
    // takes its time from `clock_`, so each must come after what it uses.
    TempDir tmp_;
    std::string dir_ = tmp_ / "console";
    std::string events_ = tmp_ / "events.jsonl";
    FakeHttps fake_{whole_bodies()};
    red::StopFlag stop_ = red::new_stop_flag();
    std::optional<ConsoleSession> session_;
    config::Config config_;
    // Time moves only when a test advances it, so the hourly limit on warnings is tested without
    // waiting.
    ManualClock clock_;
    EventShipper shipper_{clock_.clock()};
    std::vector<uint64_t> ends_;
};

// Takes a start and a count, not an end: (500, 200) gives elements 500 to 699. The range has to
// lie inside the vector.
std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t count) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

Logged warn(std::string message, log::Fields fields) { return {log::Level::Warn, std::move(message), std::move(fields)}; }

}  // namespace

TEST_F(Shipping, NothingToShipIsNoFailure) {
    // No events file, then an empty one: nothing sent, nothing saved.
    for (bool exists : {false, true}) {
        // The first round runs with no file at all, the second with an empty one.
        if (exists) write_file(events_, "");
        log::Capture cap;
        ship();
        EXPECT_TRUE(fake_.requests().empty());
        EXPECT_FALSE(saved());
        EXPECT_EQ(shipper_.state().failures, 0u);
        EXPECT_TRUE(console_records(cap).empty());
    }
}

TEST_F(Shipping, ShipsAtMost500LinesPerCall) {
    const auto lines = numbered(0, 700);
    append(lines);
    ship();
    ASSERT_EQ(batches().size(), 1u);
    EXPECT_EQ(batches()[0], slice(lines, 0, 500));
    EXPECT_EQ(saved_offset(), ends_[499]);

    ship();
    const auto got = batches();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], slice(lines, 500, 200));
    EXPECT_EQ(saved_offset(), ends_[699]);

    ship();  // nothing new
    EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(Shipping, UnreadableLinesAreCountedAndShippedAroundAfterSuccessOnly) {
    const std::string a = line_of(event("/a")), b = line_of(event("/b"));
    // Five lines, of which two are events. The blank ones are passed over without being counted;
    // only the text that is not JSON counts, hence the 1 in the warning below.
    append({a, "esto no es JSON", "", "   ", b});

    fake_.set_route("/api/v1/events", Route{500, "falla"});
    {
        log::Capture cap;
        ship();
        EXPECT_FALSE(saved());
        // After a failure the same lines are read again, so a warning given now would be repeated
        // at each retry; nothing above Debug may appear yet.
        for (const Logged& l : console_records(cap)) EXPECT_EQ(l.level, log::Level::Debug) << l.message;
    }

    fake_.set_route("/api/v1/events", Route{200, "{}"});
    log::Capture cap;
    ship();
    const auto got = batches();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<std::string>{a, b}));
    EXPECT_EQ(got[1], got[0]);  // the same lines again after the failure
    // The offset goes past all five lines, so the unreadable one is not met, or counted, a second
    // time.
    EXPECT_EQ(saved_offset(), ends_.back());
    EXPECT_EQ(console_records(cap),
              (std::vector<Logged>{warn(i18n::t("svc.events.unreadable.one", {{"n", "1"}}), {{"archivo", events_}})}));
}

TEST_F(Shipping, TooLargeEventsAreTrimmedOrSkipped) {
    shipper_.state().batch_limit = 65'536;
    // 65,536 - 1,024 = 64,512 bytes is the most one event may take; the remainder is left to what
    // surrounds it in the request.
    const uint64_t largest = 65'536 - 1'024;

    // 40 detections of mixed severity, each with a long location.
    const Severity cycle[] = {Severity::Low, Severity::Critical, Severity::Medium, Severity::High, Severity::Critical};
    // The cycle gives 16 critical detections and 8 each of high, medium and low. With 2,500 bytes
    // of location apiece, 26 of them already take 65,000 bytes, so at most 25 can stay and some
    // must go.
    std::vector<Detection> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(det("D" + std::to_string(i), cycle[i % 5], {std::string(2'500, 'x'), "capa"}));
    // Each of the three large events needs a different remedy: fewer detections, a detection
    // without its location, and, where the path alone is too long, leaving the event out. The
    // small one shows that shipping goes on behind them.
    const SecurityEvent many = event("/muchas", forty);
    const SecurityEvent deep = event("/honda", {det("Uno", Severity::Low, {std::string(70'000, 'y')})});
    const SecurityEvent huge = event("/" + std::string(70'000, 'z'));
    const SecurityEvent small = event("/pequena");
    append({line_of(many), line_of(deep), line_of(huge), line_of(small)});
    const std::string before = slurp(events_);

    // A trimmed event may fill most of a batch: ship until all is consumed.
    log::Capture cap;
    // Ends when the saved offset reaches the end of the file; the bound of four calls keeps a
    // shipper that makes no progress from looping for ever.
    for (int i = 0; i < 4 && (!saved() || saved_offset() < ends_.back()); ++i) ship();
    std::vector<std::string> sent;
    for (const auto& batch : batches()) sent.insert(sent.end(), batch.begin(), batch.end());
    ASSERT_EQ(sent.size(), 3u);

    // The most severe first, ties in the event's order, as many as fit.
    std::vector<Detection> ordered = forty;
    // A stable sort is needed: a plain one could reorder detections of equal severity, and the
    // comparison with the sent line would then depend on chance.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Detection& x, const Detection& y) { return x.severity > y.severity; });
    std::size_t kept = 0;
    // Works out the expected number apart from the shipper, by adding detections one at a time.
    // Each one makes the event larger, so the first that does not fit ends the search.
    for (std::size_t k = 1; k <= 40; ++k) {
        SecurityEvent e = many;
        e.detections.assign(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(k));
        if (event_upload_size(e) > largest) break;
        kept = k;
    }
    // Guards the test itself: with all 40 or none kept, the event would not show that some are
    // dropped and the most severe stay.
    ASSERT_GE(kept, 1u);
    ASSERT_LT(kept, 40u);
    SecurityEvent trimmed = many;
    trimmed.detections.assign(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(sent[0], line_of(trimmed));

    SecurityEvent emptied = deep;
    // The detection itself stays and only its location goes, which is why its warning says 1 kept
    // and 0 omitted.
    emptied.detections[0].location.clear();
    EXPECT_EQ(sent[1], line_of(emptied));
    EXPECT_EQ(sent[2], line_of(small));

    EXPECT_EQ(saved_offset(), ends_.back());  // the skipped one is consumed
    EXPECT_EQ(slurp(events_), before);    // the local log keeps them whole
    // The warnings come in file order, one for each event changed or left out, and none for the
    // small event.
    EXPECT_EQ(console_records(cap),
              (std::vector<Logged>{
                  warn(i18n::t("svc.console.event_trimmed",
                               {{"kept", std::to_string(kept)}, {"omitted", std::to_string(40 - kept)}}),
                       {{"ruta", "/muchas"}}),
                  warn(i18n::t("svc.console.event_trimmed", {{"kept", "1"}, {"omitted", "0"}}), {{"ruta", "/honda"}}),
                  warn(i18n::t("svc.console.event_skipped"), {{"ruta", huge.path}}),
              }));

    const std::size_t requests = fake_.requests().size();
    ship();  // the skipped event is never sent
    EXPECT_EQ(fake_.requests().size(), requests);
}

TEST(ShippingSizes, EventUploadSize) {
    // The size counts the payload's escaping inside the envelope.
    SecurityEvent e = event("/a\"b\\c\nd\x01" "e\u00e9/f\x7f");
    const std::string text = compact_json(records::security_event_to_value(e).value());
    const std::string as_string = compact_json(nlohmann::ordered_json(text));
    // Writing the text as a JSON string adds two outer quotes, which are taken off, and escapes
    // what is inside; the size then counts one byte more for each event.
    EXPECT_EQ(event_upload_size(e), as_string.size() - 2 + 1);

    // An event that cannot be written never fits and is never trimmed.
    e.time.unix_seconds = 400'000'000'000;
    // The time set above lies far beyond the year 9999, the last that RFC 3339's four-digit year
    // can express, so the conversion fails.
    ASSERT_TRUE(records::security_event_to_value(e).is_err());
    // The largest 64-bit value exceeds every batch limit, so callers that only compare sizes need
    // no separate error path.
    EXPECT_EQ(event_upload_size(e), UINT64_MAX);
    EXPECT_FALSE(trim_event(e, 1'000'000).has_value());
}

TEST_F(Shipping, BatchLimitHalvesOn413DownToItsFloor) {
    const auto lines = numbered(0, 700);
    append(lines);
    fake_.set_route("/api/v1/events", Route{413, "demasiado grande"});
    // Each refusal halves the limit: 1,572,864 becomes 786,432 and so on. Half of 98,304 is
    // 49,152, below the floor, so 65,536 is used instead and the seventh refusal leaves it there.
    const std::vector<uint64_t> limits{1'572'864, 786'432, 393'216, 196'608, 98'304, 65'536, 65'536};
    for (const uint64_t want : limits) {
        // Compared before the call, while the state still holds the old limit. In the last round
        // both are 65,536, and no warning is due.
        const bool shrinks = want < shipper_.state().batch_limit;
        log::Capture cap;
        ship();
        EXPECT_EQ(shipper_.state().batch_limit, want);
        std::vector<Logged> smaller;
        // Picks out records by the new limit's number, since the failure itself may be logged in
        // the same call.
        for (const Logged& l : console_records(cap))
            if (l.message.find(std::to_string(want)) != std::string::npos) smaller.push_back(l);
        if (shrinks)
            EXPECT_EQ(smaller, (std::vector<Logged>{warn(i18n::t("svc.console.batch_smaller", {{"bytes", std::to_string(want)}}), {})}));
        else
            EXPECT_TRUE(smaller.empty());
    }
    EXPECT_FALSE(saved());

    // The same lines then go in batches the console takes.
    fake_.set_route("/api/v1/events", Route{200, "{}"});
    // The number of refused requests, used as the first index of the accepted ones; `requests` and
    // `got` run in parallel, one batch for each request.
    const std::size_t refused = fake_.requests().size();
    for (int i = 0; i < 20 && (!saved() || saved_offset() < ends_.back()); ++i) ship();
    const auto requests = fake_.requests();
    const auto got = batches();
    std::vector<std::string> shipped;
    for (std::size_t i = refused; i < got.size(); ++i) {
        EXPECT_LE(requests[i].body_len, 65'536u);
        shipped.insert(shipped.end(), got[i].begin(), got[i].end());
    }
    // By the 500-line bound alone 700 lines would make two batches, so more than two shows that
    // the byte limit decided.
    EXPECT_GT(got.size() - refused, 2u);
    EXPECT_EQ(shipped, lines);
    EXPECT_EQ(shipper_.state().batch_limit, 65'536u);  // it never grows again
}

TEST_F(Shipping, StopsWhereTheBatchIsFull) {
    // Events of 26,000 bytes each: 120 fit in the first batch, 121 do not.
    std::vector<std::string> lines;
    for (int i = 0; i < 130; ++i) {
        SecurityEvent e = event("/" + std::to_string(100 + i) + "/");
        // Each 'a' needs no escaping and adds one byte, so the padding is the exact difference to
        // 26,000.
        e.path += std::string(26'000 - event_upload_size(e), 'a');
        ASSERT_EQ(event_upload_size(e), 26'000u);
        lines.push_back(line_of(e));
    }
    append(lines);
    ship();
    auto got = batches();
    ASSERT_EQ(got.size(), 1u);
    // 120 events take 3,120,000 bytes and a 121st would bring them to 3,146,000. The count stays
    // far below 500, so only the size can have stopped the batch.
    EXPECT_EQ(got[0], slice(lines, 0, 120));
    EXPECT_LE(fake_.requests()[0].body_len, kBatchLimitStart);
    EXPECT_EQ(saved_offset(), ends_[119]);

    ship();
    got = batches();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], slice(lines, 120, 10));
}

TEST_F(Shipping, FileReplacedBetweenTheTwoReads) {
    append(numbered(0, 700));
    shipper_.state().batch_limit = 65'536;  // not all 500 lines fit
    bool replaced = false;
    // The hook runs between the shipper's two reads of the file. It renames the file and puts a
    // new one in its place, so an offset found in the first read would mean nothing in the second
    // file.
    shipper_.between_reads = [&] {
        replaced = true;
        std::filesystem::rename(events_, events_ + ".1");
        write_file(events_, line_of(event("/nuevo")) + "\n");
    };
    log::Capture cap;
    ship();
    // Shows that the hook did run, so the empty results below come from the replacement.
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_FALSE(saved());
    // A replaced file is no failure of the console: the step gives up without sending or saving,
    // and a later call can begin again.
    EXPECT_EQ(shipper_.state().failures, 0u);
    EXPECT_TRUE(console_records(cap).empty());
}

TEST_F(Shipping, NoLineLostAtRotationBetweenCalls) {
    const auto first = numbered(0, 300), rest = numbered(300, 400), fresh = numbered(0, 5, "/nuevo/");
    append(first);
    ship();
    append(rest);
    // 400 lines are still unsent when the file gets its new name, so they must be read from the
    // renamed file before the new one is begun.
    std::filesystem::rename(events_, events_ + ".1");
    write_file(events_, "");
    append(fresh);
    ship();
    ship();
    ship();
    const auto got = batches();
    // Four calls in all but three batches: the old file's remainder and the new file's lines are
    // not mixed, and the call left over sends nothing.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], rest);
    EXPECT_EQ(got[2], fresh);
}

TEST_F(Shipping, FailuresWarnAtABoundedRate) {
    append(numbered(0, 3));
    const std::string error = i18n::t("svc.console.http_status", {{"code", "500"}, {"text", "falla"}});
    const Logged failed{log::Level::Debug, i18n::t("svc.console.ship_failed"), {{"error", error}}};
    // The count given is that of failures in a row, including those that were logged only at
    // Debug.
    const auto failing = [&](int n) {
        return warn(i18n::t("svc.console.ship_failing", {{"n", std::to_string(n)}}), {{"error", error}});
    };
    const Logged recovered{log::Level::Info, i18n::t("svc.console.ship_recovered"), {}};

    // Two failures and a success: no warning, so no recovery either.
    fake_.set_route("/api/v1/events", Route{500, "falla"});
    {
        log::Capture cap;
        ship();
        ship();
        fake_.set_route("/api/v1/events", Route{200, "{}"});
        ship();
        // Each failure leaves a Debug record; two are below the three that raise a warning.
        EXPECT_EQ(console_records(cap), (std::vector<Logged>{failed, failed}));
    }

    // The success above consumed the earlier lines, so new ones are needed for there to be
    // anything to send.
    append(numbered(3, 3));
    fake_.set_route("/api/v1/events", Route{500, "falla"});
    log::Capture cap;
    ship();
    ship();
    ship();
    // The warning at the third failure starts the hour. The fourth comes 30 minutes later and
    // stays quiet; the fifth, after 30 + 31 = 61 minutes, warns again.
    clock_.advance(30min);
    ship();  // within the hour: no warning
    clock_.advance(31min);
    ship();  // the hour is over
    fake_.set_route("/api/v1/events", Route{200, "{}"});
    ship();
    ship();  // nothing new: no second recovery
    // Every failure gives its Debug record, the third and fifth a warning behind it. The recovery
    // is announced once, and only because a warning had been given.
    EXPECT_EQ(console_records(cap),
              (std::vector<Logged>{failed, failed, failed, failing(3), failed, failed, failing(5), recovered}));
    EXPECT_EQ(shipper_.state().failures, 0u);
}
