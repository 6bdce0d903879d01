// Security events as lines of the events file, and actions in both forms.
#include "vorlandmere/records/security_event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_shape.hpp"

namespace vorlandmere::records {
namespace {

// Bad text fails the test but still yields a default DateTime, so the caller keeps running with a
// usable value.
DateTime at(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t.is_ok()) << text;
    return t.value_or(DateTime{});
}

// sha256, pid and exe are left unset, which is what the nulls in kExampleLine stand for. The two
// must be changed together.
SecurityEvent example() {
    SecurityEvent e;
    e.time = at("2026-09-20T22:55:14.5Z");
    e.source = Source::Realtime;
    e.path = "/tmp/run";
    e.detections = {{"Heuristic.ELF.Packed.UPX", DetectionKind::Heuristic, Severity::Medium, "packed", {}}};
    e.action = Action::alerted();
    return e;
}

// Adjacent literals are joined into one line. The newline sits in an ordinary literal because a
// raw one would keep \n as two characters.
constexpr const char* kExampleLine =
    R"({"time":"2026-09-20T22:55:14.5Z","source":"realtime","path":"/tmp/run","sha256":null,"pid":null,)"
    R"("exe":null,"detections":[{"name":"Heuristic.ELF.Packed.UPX","kind":"heuristic","severity":"medium",)"
    R"("category":"packed","location":[]}],"action":"alerted"})"
    "\n";

TEST(SecurityEventLine, ExampleByteForByteAndBack) {
    EXPECT_EQ(security_event_to_json(example()), kExampleLine);
    auto back = security_event_from_json(kExampleLine);
    ASSERT_TRUE(back.is_ok()) << back.error();
    EXPECT_EQ(*back, example());
    // A null reads back as an absent value, not as an empty string or zero.
    EXPECT_FALSE(back->sha256 || back->pid || back->exe);
    EXPECT_EQ(security_event_to_json(*back), kExampleLine);
}

TEST(SecurityEventLine, EveryOutcome) {
    struct Case {
        Action action;
        const char* tail;
    };
    // Members of an outcome stand directly in the event object after "action", not in an object of
    // their own. 2147483647 is the largest signed 32-bit pid.
    const Case cases[] = {
        {Action::blocked(), R"("action":"blocked"})"},
        {Action::quarantined("0123456789abcdef0123456789abcdef"),
         R"("action":"quarantined","id":"0123456789abcdef0123456789abcdef"})"},
        {Action::alerted(), R"("action":"alerted"})"},
        {Action::quarantine_failed("no cabe"), R"("action":"quarantine_failed","reason":"no cabe"})"},
        {Action::protected_blocked(), R"("action":"protected_blocked"})"},
        {Action::killed_process(812), R"("action":"killed_process","killed_pid":812})"},
        {Action::killed_process(2147483647), R"("action":"killed_process","killed_pid":2147483647})"},
    };
    for (const auto& c : cases) {
        SecurityEvent e = example();
        // A negative pid is a value like others: it must be written as -1 and not turned into
        // null.
        e.pid = -1;
        e.action = c.action;
        const std::string line = security_event_to_json(e);
        // The extra 1 makes room for the newline, so this compares the end of the line including
        // its terminator.
        EXPECT_EQ(line.substr(line.size() - std::string(c.tail).size() - 1), std::string(c.tail) + "\n");
        EXPECT_NE(line.find(R"("pid":-1,)"), std::string::npos);
        auto back = security_event_from_json(line);
        ASSERT_TRUE(back.is_ok()) << line << back.error();
        EXPECT_EQ(*back, e);
        EXPECT_EQ(security_event_to_json(*back), line);
    }
}

TEST(SecurityEventLine, TimeForms) {
    struct Case {
        DateTime t;
        const char* written;
    };
    // The cases share this instant, so a difference between the texts comes from the fraction or
    // the offset.
    const int64_t base = at("2026-09-20T22:55:14Z").unix_seconds;
    // Fractions lose their trailing zeros, so 500000000 gives ".5" while 1 needs all nine digits.
    // The clock time shown is the instant plus the offset: 22:55:14 plus 5:30 is 04:25:14 on the
    // next day. With an offset of minus thirty minutes the hour is 00, and the sign must still be
    // written.
    const Case cases[] = {
        {{base, 0, 0}, "2026-09-20T22:55:14Z"},
        {{base, 500000000, 0}, "2026-09-20T22:55:14.5Z"},
        {{base, 1, 0}, "2026-09-20T22:55:14.000000001Z"},
        {{base, 123456789, 0}, "2026-09-20T22:55:14.123456789Z"},
        {{base, 0, 5 * 3600 + 30 * 60}, "2026-09-21T04:25:14+05:30"},
        {{base, 0, -3 * 3600}, "2026-09-20T19:55:14-03:00"},
        {{base, 0, -30 * 60}, "2026-09-20T22:25:14-00:30"},
    };
    for (const auto& c : cases) {
        SecurityEvent e = example();
        e.time = c.t;
        const std::string line = security_event_to_json(e);
        // Everything before the source member is the opening brace and the time, so the check also
        // pins time as the first member.
        EXPECT_EQ(line.substr(0, line.find(",\"source\"")), std::string(R"({"time":")") + c.written + "\"");
        auto back = security_event_from_json(line);
        ASSERT_TRUE(back.is_ok());
        // Ordinary equality goes by the instant and would not notice a changed offset.
        EXPECT_TRUE(back->time.identical(c.t)) << c.written;
    }
}

TEST(SecurityEventLine, ReadingNormalises) {
    std::string line = kExampleLine;
    // ".500+00:00" and ".5Z" mean the same, and writing brings both to the short form.
    line.replace(line.find(".5Z"), 3, ".500+00:00");
    auto e = security_event_from_json(line);
    ASSERT_TRUE(e.is_ok()) << e.error();
    EXPECT_EQ(security_event_to_json(*e), kExampleLine);

    // Members in any order, `action` first, pid and exe absent, unknown keys dropped.
    auto shuffled = security_event_from_json(
        R"({"action":"alerted","id":"ignored","detections":[],"extra":{"a":[1]},"path":"/p","source":{"mail":null},)"
        R"("time":"2026-01-01T00:00:00Z","sha256":"ab"})");
    ASSERT_TRUE(shuffled.is_ok()) << shuffled.error();
    // A source may also arrive as an object with one key and a null value.
    EXPECT_EQ(shuffled->source, Source::Mail);
    EXPECT_EQ(shuffled->sha256, "ab");
    EXPECT_FALSE(shuffled->pid || shuffled->exe);
    // Output goes back to the fixed member order. Absent values become null, and the id and extra
    // members, which have no use in an alerted event, are gone.
    EXPECT_EQ(security_event_to_json(*shuffled),
              R"({"time":"2026-01-01T00:00:00Z","source":"mail","path":"/p","sha256":"ab","pid":null,"exe":null,)"
              R"("detections":[],"action":"alerted"})"
              "\n");

    // The tag as the variant number; fields of other variants are ignored.
    auto numbered = security_event_from_json(
        R"({"time":"2026-01-01T00:00:00Z","source":"sensor","path":"p","detections":[],"action":5,"killed_pid":7,)"
        R"("id":1,"reason":null})");
    ASSERT_TRUE(numbered.is_ok()) << numbered.error();
    // The six outcomes count from zero, so 5 is the last, killed_process. The numeric id and null
    // reason do no harm, since that outcome uses killed_pid alone.
    EXPECT_EQ(numbered->action, Action::killed_process(7));
    auto blocked = security_event_from_json(
        R"({"time":"2026-01-01T00:00:00Z","source":"sensor","path":"p","detections":[],"action":"blocked","id":"x","id":"y"})");
    ASSERT_TRUE(blocked.is_ok()) << blocked.error();
    // A repeated id is let through because blocked has no id. The same repeat on a quarantined
    // event is an error, as the refusal cases show.
    EXPECT_EQ(blocked->action, Action::blocked());
}

TEST(SecurityEventLine, Escapes) {
    SecurityEvent e = example();
    // Mixes characters that JSON must escape (tab, quote, backslash, control bytes) with ones that
    // may stand as they are: slash, DEL and a two-byte UTF-8 letter.
    e.path = "/a\tb\"c\\d\x01/\x7f" "\xC3\xA9\x1b\b\f\r\n";
    e.exe = "/usr/bin/x";
    const std::string line = security_event_to_json(e);
    // Raw and ordinary literals alternate so that the escapes are matched as text, and DEL and the
    // UTF-8 letter as real bytes.
    EXPECT_NE(line.find(R"("path":"/a\tb\"c\\d\u0001/)" "\x7f" "\xC3\xA9" R"(\u001b\b\f\r\n")"), std::string::npos)
        << line;
    // The path contains a newline, yet the one real newline must be at the end. An unescaped one
    // would split the event over two lines of the file.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = security_event_from_json(line);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back->path, e.path);
}

TEST(SecurityEventLine, RefusesBadLines) {
    const std::string good = std::string(kExampleLine);
    // Changes the first occurrence in the good line. A piece that is not there makes replace
    // throw, so these pieces must follow kExampleLine when it changes.
    auto with = [&](const char* from, const char* to) {
        std::string s = good;
        s.replace(s.find(from), std::string(from).size(), to);
        return s;
    };
    struct Case {
        std::string text;
        const char* id;
        const char* path;
        // Empty unless the error is expected to name a member, a tag or a variant.
        const char* name = "";
    };
    // Members of an outcome are judged by the tag: quarantined demands one id, and
    // quarantine_failed demands a reason. For an unknown tag or source the name argument holds the
    // refused word itself. 6 is one past the last outcome number, and 2147483648 one past the
    // largest pid. Unlike items and scan reports, an event wrapped in an array is refused.
    const Case cases[] = {
        {with(R"("action":"alerted")", R"("action":"quarantined")"), "json.read.missing_key", "", "id"},
        {with(R"("action":"alerted")", R"("action":"quarantine_failed")"), "json.read.missing_key", "", "reason"},
        {with(R"("action":"alerted")", R"("action":"quarantined","id":"a","id":"b")"), "json.read.duplicate_key", "", "id"},
        {with(R"("action":"alerted")", R"("action":"killed_process","killed_pid":"1")"), "json.read.expected", "killed_pid"},
        {with(R"("action":"alerted")", R"("action":"alerted","action":"alerted")"), "json.read.duplicate_key", "", "action"},
        {with(R"(,"action":"alerted")", ""), "json.read.missing_key", "", "action"},
        {with(R"("action":"alerted")", R"("action":"Alerted")"), "json.read.unknown_tag", "action", "Alerted"},
        {with(R"("action":"alerted")", R"("action":6)"), "json.read.out_of_range", "action"},
        {with(R"("path")", R"("time":"2026-09-20T22:55:14Z","path")"), "json.read.duplicate_key", "", "time"},
        {with(R"("pid":null)", R"("pid":1.0)"), "json.read.expected", "pid"},
        {with(R"("pid":null)", R"("pid":2147483648)"), "json.read.out_of_range", "pid"},
        {with(R"("source":"realtime")", R"("source":"Realtime")"), "json.read.unknown_variant", "source", "Realtime"},
        {with(R"("sha256":null)", R"("sha256":1)"), "json.read.expected", "sha256"},
        {with(R"("time":"2026-09-20T22:55:14.5Z")", R"("time":"2026-09-20")"), "json.read.date", "time"},
        {with(R"("path":"/tmp/run",)", ""), "json.read.missing_key", "", "path"},
        {with(R"(,"detections":[{"name":"Heuristic.ELF.Packed.UPX","kind":"heuristic","severity":"medium","category":"packed","location":[]}])", ""),
         "json.read.missing_key", "", "detections"},
        {with("}\n", "}x"), "json.read.syntax", ""},
        {"[" + good.substr(0, good.size() - 1) + "]", "json.read.expected", ""},
        {R"({"error":"the date-time cannot be written: its year component is out of range"})", "json.read.missing_key", "", "time"},
    };
    for (const auto& c : cases) {
        auto r = security_event_from_json(c.text);
        ASSERT_TRUE(r.is_err()) << c.text;
        EXPECT_EQ(r.error().id, c.id) << c.text << " gave: " << r.error();
        EXPECT_EQ(path_of(r.error()), c.path) << c.text << " gave: " << r.error();
        EXPECT_EQ(r.error().arg("name"), c.name) << c.text << " gave: " << r.error();
    }
}

// A time that cannot be written does not give the caller an error value. The function returns a
// line all the same, holding an error object that names the component at fault.
TEST(SecurityEventLine, UnwritableTimesGiveTheErrorLine) {
    struct Case {
        DateTime t;
        const char* component;
    };
    // The first two times lie one second outside years 0000 to 9999. An offset of 24 hours is one
    // past the highest hour, 23. An offset of 3601 seconds leaves one second over, and the written
    // form has hours and minutes only.
    const Case cases[] = {
        {{at("9999-12-31T23:59:59Z").unix_seconds + 1, 0, 0}, "year"},
        {{at("0000-01-01T00:00:00Z").unix_seconds - 1, 0, 0}, "year"},
        {{0, 0, 24 * 3600}, "offset_hour"},
        {{0, 0, 3600 + 1}, "offset_second"},
    };
    for (const auto& c : cases) {
        SecurityEvent e = example();
        e.time = c.t;
        const std::string line = security_event_to_json(e);
        EXPECT_EQ(line, std::string(R"({"error":"the date-time cannot be written: its )") + c.component +
                            " component is out of range\"}\n");
        // The error line has none of the event's members, so reading it back must fail instead of
        // giving an empty event.
        EXPECT_TRUE(security_event_from_json(line).is_err());
    }
}

// Covers an action as an object of its own, the shape it has inside a scan result, where no event
// members surround it.
TEST(Action, NestedForm) {
    EXPECT_EQ(action_to_json(Action::blocked()).dump(), R"({"action":"blocked"})");
    EXPECT_EQ(action_to_json(Action::quarantined("ab")).dump(), R"({"action":"quarantined","id":"ab"})");
    EXPECT_EQ(action_to_json(Action::killed_process(4242)).dump(), R"({"action":"killed_process","killed_pid":4242})");
    // The tag may come after the member that belongs to it, so reading cannot depend on seeing the
    // tag first.
    auto a = action_from_json(R"({"reason":"r","action":"quarantine_failed"})");
    ASSERT_TRUE(a.is_ok()) << a.error();
    EXPECT_EQ(*a, Action::quarantine_failed("r"));
    EXPECT_TRUE(action_from_json(R"({"action":"quarantine_failed"})").is_err());
    EXPECT_TRUE(action_from_json(R"({"action":"paused"})").is_err());
    // An action has no array form, even for an outcome without members.
    EXPECT_TRUE(action_from_json(R"(["blocked"])").is_err());
}

}  // namespace
}  // namespace vorlandmere::records
