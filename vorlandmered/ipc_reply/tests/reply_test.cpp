// Replies byte for byte, checked against Python's json module as an
// independent reader and writer; conversion failures; the events fitting.
#include "vorlandmere/ipc/reply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::ipc {
namespace {

// The service's texts in these tests are the Spanish base texts.
const bool kSpanish = (setenv("VORLANDMERE_ANV_LANG", "es", 1), true);

using records::Action;
using records::Detection;
using records::DetectionKind;
using records::ScanReport;
using records::SecurityEvent;
using records::Severity;
using records::Source;

// EXPECT records a parse failure and lets the test run on, so a mistyped time is reported with its
// text and the caller goes on with a default DateTime.
DateTime at(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t.is_ok()) << text;
    return t.value_or(DateTime{});
}

// The empty last field is the location list, which is written as `[]` and not as null or left out.
// kRule has two location parts, so their order is checked too.
const Detection kHash{"EICAR-Test-File", DetectionKind::Hash, Severity::Low, "test", {}};
const Detection kRule{"Susp", DetectionKind::Rule, Severity::High, "suspicious", {"a.zip", "b"}};

// With `retry` false the last two members keep their defaults and the expected text has no
// `reintentable` or `reservadas` key at all, while an empty `incomplete` is still written as `[]`.
// With `retry` true both keys appear.
ScanReport report(bool retry) {
    ScanReport r;
    r.sha256 = "ab";
    r.size = 68;
    r.detections = {kHash};
    if (retry) {
        r.incomplete = {"cut"};
        r.reintentable = true;
        // The order differs from the enclosing report's own detections, so a writer that sorted
        // this list or mixed up the two would change the bytes.
        r.reservadas = {kRule, kHash};
    }
    return r;
}

// The hash, pid and exe stay unset, which the event writer shows as three nulls. A test that needs
// them fills them in on the returned copy.
SecurityEvent event(Action action) {
    SecurityEvent e;
    e.time = at("2024-03-01T12:00:00Z");
    e.source = Source::Sensor;
    e.path = "/tmp/x";
    e.detections = {kHash};
    e.action = std::move(action);
    return e;
}

std::string value_text(const Result<Value, records::json::Error>& v) {
    // A failed conversion is reported in words, and the empty string returned below then fails the
    // caller's comparison too. The second is_ok() keeps a failed result from being dereferenced.
    EXPECT_TRUE(v.is_ok()) << records::word(i18n::Lang::En, v.error());
    return v.is_ok() ? to_compact(*v) : std::string();
}

// One case of the byte-for-byte table. `bytes` is compared with what `write` returns and is also
// what Python reads. `name` and `python` are pasted into the script as source text, so `name` must
// not hold a quote or a backslash and `python` must be a complete literal.
struct Golden {
    const char* name;
    std::function<std::string()> write;
    std::string bytes;
    std::string python;  // the values, written by hand as a Python literal
};

// Builds the table anew on each call. The closures that use a local record capture it by value,
// because they run after this function has returned; a reference would dangle.
std::vector<Golden> goldens() {
    // Each shared piece exists twice, as compact JSON and as a Python literal. The two have to be
    // changed together, or Python reports that the case reads as something else.
    const std::string detection_py =
        R"({"name": "EICAR-Test-File", "kind": "hash", "severity": "low", "category": "test", "location": []})";
    const std::string detection_json =
        R"({"name":"EICAR-Test-File","kind":"hash","severity":"low","category":"test","location":[]})";
    const std::string rule_json =
        R"({"name":"Susp","kind":"rule","severity":"high","category":"suspicious","location":["a.zip","b"]})";
    const std::string rule_py =
        R"({"name": "Susp", "kind": "rule", "severity": "high", "category": "suspicious", "location": ["a.zip", "b"]})";
    // The detection is spliced in as text, so the report cases and the scan result cases that nest
    // a report all follow one spelling of it.
    const std::string report_json = R"({"sha256":"ab","size":68,"detections":[)" + detection_json +
                                    R"(],"incomplete":[],"timed_out":false})";
    const std::string report_py = R"({"sha256": "ab", "size": 68, "detections": [)" + detection_py +
                                  R"(], "incomplete": [], "timed_out": False})";
    // Both heads end in a comma and leave the object open. Each event case continues from `sha256`
    // and closes the brace itself.
    const std::string event_head_json = R"({"time":"2024-03-01T12:00:00Z","source":"sensor","path":"/tmp/x",)";
    const std::string event_head_py = R"({"time": "2024-03-01T12:00:00Z", "source": "sensor", "path": "/tmp/x", )";

    records::Status status;
    status.version = "3.8.5";
    // The largest uint64_t, 2^64 − 1. A writer that went through a signed or floating type would
    // change the digits, and Python's unbounded integers compare them exactly.
    status.uptime_secs = 18446744073709551615u;
    status.realtime_enabled = true;
    status.bundles = {{"vorlandmere-signatures.esig", 12, 1709294400}};
    status.quarantine_items = 2;
    status.quarantine_bytes = 4096;
    status.sensors_active = true;

    // The action's number and the event's own `pid` differ on purpose: the expected text has
    // `"pid":-7` and, after the action, `"killed_pid":4242`, so swapping them shows. The negative
    // value also pins `pid` as signed.
    SecurityEvent killed = event(Action::killed_process(4242));
    killed.sha256 = "cd";
    killed.pid = -7;
    killed.exe = "/usr/bin/gdb";

    // The fraction is expected back as `.5`, without padding zeros.
    DateTime half = at("2024-03-01T12:00:00.5Z");
    // The offset must survive as written: the expected text is 12:00:00-03:00, not the same
    // instant turned into 15:00:00Z.
    DateTime minus3 = at("2024-03-01T12:00:00-03:00");

    return {
        {"error reply", [] { return response_to_json(error_reply("x")); }, R"({"ok":false,"error":"x","data":null})",
         R"({"ok": False, "error": "x", "data": None})"},
        {"scan report", [] { return to_compact(records::scan_report_to_json(report(false))); }, report_json,
         report_py},
        {"scan report retry",
         [] { return to_compact(records::scan_report_to_json(report(true))); },
         R"({"sha256":"ab","size":68,"detections":[)" + detection_json +
             R"(],"incomplete":["cut"],"timed_out":false,"reintentable":true,"reservadas":[)" + rule_json + "," +
             detection_json + "]}",
         R"({"sha256": "ab", "size": 68, "detections": [)" + detection_py +
             R"(], "incomplete": ["cut"], "timed_out": False, "reintentable": True, "reservadas": [)" + rule_py +
             ", " + detection_py + "]}"},
        {"scan result without action",
         [] { return response_to_json(record_reply(records::ScanResult{report(false), std::nullopt})); },
         R"({"ok":true,"data":{"report":)" + report_json + R"(,"action":null}})",
         R"({"ok": True, "data": {"report": )" + report_py + R"(, "action": None}})"},
        {"scan result quarantined",
         [] {
             // Inside a scan result the action is an object of its own,
             // `{"action":"quarantined","id":...}`. In an event the same kind of value is
             // flattened into the event's members, as the killed process case shows.
             return response_to_json(record_reply(
                 records::ScanResult{report(false), Action::quarantined("0123456789abcdef0123456789abcdef")}));
         },
         R"({"ok":true,"data":{"report":)" + report_json +
             R"(,"action":{"action":"quarantined","id":"0123456789abcdef0123456789abcdef"}}})",
         R"({"ok": True, "data": {"report": )" + report_py +
             R"(, "action": {"action": "quarantined", "id": "0123456789abcdef0123456789abcdef"}}})"},
        {"event without process",
         [] { return value_text(security_event_to_value(event(Action::alerted()))); },
         event_head_json + R"("sha256":null,"pid":null,"exe":null,"detections":[)" + detection_json +
             R"(],"action":"alerted"})",
         event_head_py + R"("sha256": None, "pid": None, "exe": None, "detections": [)" + detection_py +
             R"(], "action": "alerted"})"},
        {"event killed process", [killed] { return value_text(security_event_to_value(killed)); },
         event_head_json + R"("sha256":"cd","pid":-7,"exe":"/usr/bin/gdb","detections":[)" + detection_json +
             R"(],"action":"killed_process","killed_pid":4242})",
         event_head_py + R"("sha256": "cd", "pid": -7, "exe": "/usr/bin/gdb", "detections": [)" + detection_py +
             R"(], "action": "killed_process", "killed_pid": 4242})"},
        {"status before a rootkit run", [status] { return response_to_json(record_reply(status)); },
         R"({"ok":true,"data":{"version":"3.8.5","uptime_secs":18446744073709551615,"realtime_enabled":true,)"
         R"("watched_filesystems":0,"hash_signatures":0,"rules":0,"bundles":[{"file":"vorlandmere-signatures.esig",)"
         R"("serial":12,"created":1709294400}],"warnings":[],"quarantine_items":2,"quarantine_bytes":4096,)"
         R"("rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":true,"sensor_alerts":0,)"
         R"("firewall_active":false}})",
         R"({"ok": True, "data": {"version": "3.8.5", "uptime_secs": 18446744073709551615, "realtime_enabled": True,)"
         R"( "watched_filesystems": 0, "hash_signatures": 0, "rules": 0, "bundles": [{"file": "vorlandmere-signatures.esig",)"
         R"( "serial": 12, "created": 1709294400}], "warnings": [], "quarantine_items": 2, "quarantine_bytes": 4096,)"
         R"( "rootkit_last_run_secs": None, "rootkit_findings": 0, "sensors_active": True, "sensor_alerts": 0,)"
         R"( "firewall_active": False}})"},
        {"time", [] { return value_text(records::json::Codec<DateTime>::write(at("2024-03-01T12:00:00Z"))); },
         R"("2024-03-01T12:00:00Z")", R"("2024-03-01T12:00:00Z")"},
        {"time with fraction", [half] { return value_text(records::json::Codec<DateTime>::write(half)); },
         R"("2024-03-01T12:00:00.5Z")", R"("2024-03-01T12:00:00.5Z")"},
        {"time with offset", [minus3] { return value_text(records::json::Codec<DateTime>::write(minus3)); },
         R"("2024-03-01T12:00:00-03:00")", R"("2024-03-01T12:00:00-03:00")"},
        {"escapes", [] { return response_to_json(text_reply("a\tb\"c\x01" "d/e\xc3\xa9")); },
         "{\"ok\":true,\"data\":\"a\\tb\\\"c\\u0001d/e\xc3\xa9\"}",
         R"({"ok": True, "data": "a\tb\"c\x01d/e\u00e9"})"},
        {"every short escape and a backslash", [] { return response_to_json(text_reply("\b\f\n\r\\\x1f\x7f")); },
         R"({"ok":true,"data":"\b\f\n\r\\\u001f)" "\x7f\"}",
         R"({"ok": True, "data": "\b\f\n\r\\\x1f\x7f"})"},
        {"warning",
         [] {
             // The warning is set by hand because success() leaves it empty. It must come after
             // `data`, and no `error` key may appear.
             Response r = success(Value::array());
             r.aviso = "n\xc3\xa9";
             return response_to_json(r);
         },
         "{\"ok\":true,\"data\":[],\"aviso\":\"n\xc3\xa9\"}", R"({"ok": True, "data": [], "aviso": "n\u00e9"})"},
        {"delivery", [] { return response_to_json(envio_to_value(3, 0)); },
         R"({"ok":true,"data":{"detecciones":3,"muestras":0}})",
         R"({"ok": True, "data": {"detecciones": 3, "muestras": 0}})"},
    };
}

// Hex lets the expected bytes, quotes and control characters included, pass through Python source
// without any quoting rules.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be read as unsigned: where char is signed, 0xC3 would be negative and index
    // before the digit table. As unsigned, 0xC3 gives 12 and 3, hence "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Two independent checks per case: the C++ writer must produce the expected bytes, and Python must
// read those bytes as the hand-written value and write them back unchanged. A mistake in an
// expected text is thus caught even when the C++ writer makes the same one.
TEST(ReplyGolden, BytesAndPythonAgree) {
    std::string cases;
    for (const auto& g : goldens()) {
        EXPECT_EQ(g.write(), g.bytes) << g.name;
        // The expected bytes go to Python, not the writer's output, so a writer failure shows up
        // in the comparison above and does not blur Python's verdict.
        cases += "    (" + std::string("\"") + g.name + "\", bytes.fromhex(\"" + hex(g.bytes) + "\"), " + g.python +
                 "),\n";
    }
    // The script prints a line for each mismatch and carries on, so one run lists them all. The
    // compact separators and ensure_ascii=False give the same form as the C++ writer: no spaces,
    // UTF-8 left as it is.
    const std::string script = R"(
import json

def same(a, b):
    # Strict: True is not 1, and members keep their order.
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

cases = [
)" + cases + R"(]
for name, golden, expected in cases:
    value = json.loads(golden.decode("utf-8"))
    if not same(value, expected):
        print(name, "reads as", repr(value))
    again = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if again != golden:
        print(name, "is written back as", again)
print("checked", len(cases))
)";
    const auto py = testing::run_python(script);
    // A malformed literal or unreadable JSON makes Python exit with an error. Stopping here shows
    // its error text instead of a confusing output comparison.
    ASSERT_EQ(py.status, 0) << py.err;
    // Any mismatch line before the closing count makes this fail, and so does a script that
    // checked fewer cases than the table holds.
    EXPECT_EQ(py.out, "checked " + std::to_string(goldens().size()) + "\n");
}

// A refusal quoting a peer's text that holds a known secret reaches the
// client masked.
TEST(ReplySecrets, NoRegisteredSecretGoesToAClient) {
    // Registration has to come before the reply is written: error_reply() stores the text as
    // given, and the masking happens in response_to_json() on the finished JSON.
    vorlandmere::register_secret("NETCHK-0a1b2c3d4e");
    const std::string json =
        response_to_json(error_reply("the console answered 403: enrolment token NETCHK-0a1b2c3d4e is not valid"));
    // Looking for the first letters only is stricter than looking for the whole text, as a reply
    // that masked just the tail would fail too.
    EXPECT_EQ(json.find("NETCHK"), std::string::npos) << json;
    // The mask itself must be there, otherwise a reply that simply dropped the message would pass.
    EXPECT_NE(json.find(vorlandmere::kSecretMask), std::string::npos) << json;
}

// Covers each way a conversion fails: a path that is not UTF-8, a year past 9999 and offsets that
// cannot be written. The reply keeps `ok` true and carries no `error`, so null data is the
// client's only sign.
TEST(ReplyConversion, FailuresGiveNullDataInASuccess) {
    records::Item good;
    good.id = "0123456789abcdef0123456789abcdef";
    good.original_path = "/home/ana/f";
    good.quarantined_at = at("2024-03-01T12:00:00Z");
    // Copied from the good item with one field changed, so a null can only come from that field.
    records::Item bad = good;
    // The byte 0xFF occurs nowhere in valid UTF-8.
    bad.original_path = "/home/ana/\xff";
    records::Item late = good;
    // One second past 9999-12-31T23:59:59Z, the last instant whose year fits the four digits of
    // RFC 3339.
    late.quarantined_at = DateTime{253402300800, 0, 0};  // 10000-01-01

    // The good item comes first and has already been added when the bad one fails. The whole list
    // still turns into null, so a client never takes a shortened list for a complete one.
    EXPECT_EQ(response_to_json(quarantine_item_to_value({good, bad})), R"({"ok":true,"data":null})");
    EXPECT_EQ(response_to_json(quarantine_item_to_value({late})), R"({"ok":true,"data":null})");
    // No items is not a failure: the loop does not run and the data is `[]`, which a client can
    // tell apart from null.
    EXPECT_EQ(response_to_json(quarantine_item_to_value({})), R"({"ok":true,"data":[]})");
    const std::string one = response_to_json(quarantine_item_to_value({good}));
    // rfind() with position 0 matches only at the very start, so this is a prefix test. It pins
    // the first members and their order and leaves the rest of the item open.
    EXPECT_EQ(one.rfind(R"({"ok":true,"data":[{"id":"0123456789abcdef0123456789abcdef","original_path":)", 0), 0u)
        << one;

    SecurityEvent year_10000 = event(Action::alerted());
    year_10000.time = DateTime{253402300800, 0, 0};
    EXPECT_TRUE(security_event_to_value(year_10000).is_err());
    // The first event is fine and the second is not, and record_reply() then gives null for the
    // whole record, `[]` or a partial list being wrong here.
    records::RecentEvents recent{2, {{1, event(Action::alerted())}, {2, year_10000}}};
    EXPECT_EQ(response_to_json(record_reply(recent)), R"({"ok":true,"data":null})");
    SecurityEvent odd_offset = event(Action::alerted());
    // An offset of 3630 seconds is one hour and 30 seconds. RFC 3339 offsets have hours and
    // minutes only, so the odd seconds could not be written without changing the time.
    odd_offset.time.offset_seconds = 3600 + 30;
    EXPECT_EQ(response_to_json(record_reply(records::RecentEvents{1, {{1, odd_offset}}})), R"({"ok":true,"data":null})");
    SecurityEvent day_offset = event(Action::alerted());
    // Minus 86,400 seconds would be -24:00, while the hours of an offset end at 23.
    day_offset.time.offset_seconds = -24 * 3600;
    EXPECT_TRUE(security_event_to_value(day_offset).is_err());

    EXPECT_EQ(response_to_json(path_text_reply("/srv/r\xc3\xa9")), "{\"ok\":true,\"data\":\"/srv/r\xc3\xa9\"}");
    // 0xC3 opens a two-byte sequence that never gets its second byte. The line above has the
    // complete pair, 0xC3 0xA9, and passes.
    EXPECT_EQ(response_to_json(path_text_reply("/srv/\xc3")), R"({"ok":true,"data":null})");
}

TEST(ReplyBuilders, FindingsAndFirewall) {
    records::Finding f{"ld_preload", Severity::Critical, "t", "d", {"/etc/ld.so.preload"}};
    EXPECT_EQ(response_to_json(findings_reply({f})),
              R"({"ok":true,"data":[{"check":"ld_preload","severity":"critical","title":"t","detail":"d",)"
              R"("evidence":["/etc/ld.so.preload"]}]})");
    EXPECT_EQ(response_to_json(findings_reply({})), R"({"ok":true,"data":[]})");
    // The fields are filled by position: findings, checks run, errors, duration. Reordering the
    // record's fields would change what this line means.
    records::Report rep{{f}, {"ld_preload"}, {}, 12};
    EXPECT_EQ(response_to_json(report_reply(rep)),
              R"({"ok":true,"data":{"findings":[{"check":"ld_preload","severity":"critical","title":"t",)"
              R"("detail":"d","evidence":["/etc/ld.so.preload"]}],"checks_run":["ld_preload"],"errors":[],)"
              R"("duration_ms":12}})");
    records::FirewallEstado fw;
    fw.modo = "automatico";
    // Only the mode is set, so the two leading false values are the record's defaults. As the
    // comparison covers just the prefix, members added after `modo` do not break it.
    const std::string text = response_to_json(firewall_estado_to_value(fw));
    EXPECT_EQ(text.rfind(R"({"ok":true,"data":{"habilitado":false,"activo":false,"modo":"automatico",)", 0), 0u);
    // An empty text stays an empty string and must not turn into null, which path_text_reply()
    // uses for a path it cannot give.
    EXPECT_EQ(response_to_json(text_reply("")), R"({"ok":true,"data":""})");
}

TEST(ReplyBuilders, EventTextForTheConsole) {
    // The buffer starts with a bracket to prove that the function appends and does not overwrite.
    std::string out = "[";
    ASSERT_TRUE(security_event_to_json_svc(out, event(Action::killed_process(9))).is_ok());
    EXPECT_EQ(out, "[" + value_text(security_event_to_value(event(Action::killed_process(9)))));

    SecurityEvent bad = event(Action::alerted());
    // Year 0 starts at -62,167,219,200 seconds, so this is one second too early for a four-digit
    // year.
    bad.time = DateTime{-62167219201, 0, 0};  // the last second of year -1
    std::string kept = "prefix,";
    auto r = security_event_to_json_svc(kept, bad);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(kept.rfind("prefix,", 0), 0u) << kept;
    // On failure the buffer keeps the earlier text plus the opening brace and the time's key. A
    // caller that goes on using the buffer has to cut it back to its former length itself.
    EXPECT_EQ(kept, R"(prefix,{"time":)");
}

TEST(ReplyBuilders, EventSourceNames) {
    const std::pair<const char*, Source> good[] = {{"on_demand", Source::OnDemand},
                                                   {"realtime", Source::Realtime},
                                                   {"rootkit", Source::Rootkit},
                                                   {"mail", Source::Mail},
                                                   {"sensor", Source::Sensor}};
    for (const auto& [text, source] : good) {
        auto s = event_source_from_str_svc(text);
        ASSERT_TRUE(s.is_ok()) << text;
        EXPECT_EQ(*s, source);
    }
    // Matching is exact: another case, a trailing space, an empty text and an enumerator's number
    // are all refused.
    for (const char* text : {"Sensor", "sensor ", "", "4"}) {
        auto s = event_source_from_str_svc(text);
        ASSERT_TRUE(s.is_err()) << text;
        // One error value is put into words twice, here in English and below in Spanish. It holds
        // no sentence of its own, only the refused text and the list of names, whose order is
        // checked as well.
        EXPECT_EQ(records::word(i18n::Lang::En, s.error()),
                  "unknown variant `" + std::string(text) +
                      "`, expected one of `on_demand`, `realtime`, `rootkit`, `mail`, `sensor`");
        EXPECT_EQ(records::word(i18n::Lang::Es, s.error()),
                  "valor desconocido `" + std::string(text) +
                      "`; se esperaba uno de `on_demand`, `realtime`, `rootkit`, `mail`, `sensor`");
    }
}

// Entries of a fixed compact length: {"n":<i>,"p":"xxx..."} padded to `size`.
Value entry(std::size_t i, std::size_t size) {
    Value v = Value::object();
    v["n"] = i;
    v["p"] = "";
    // The length is measured with `p` empty, and each `x` then adds exactly one byte because it
    // needs no escape. For i = 1 and size 50, `{"n":1,"p":""}` takes 14 bytes, so 36 are added.
    const std::size_t base = to_compact(v).size();
    // The comparison keeps the unsigned subtraction from wrapping. A size below the base gives the
    // unpadded entry, which is then longer than asked for.
    v["p"] = std::string(size > base ? size - base : 0, 'x');
    return v;
}

config::Config with_events_file(std::string path) {
    config::Config c = config::config_default();
    c.logging.events_file = std::move(path);
    return c;
}

std::string cut_notice(uint64_t shown, uint64_t asked, const std::string& path) {
    // Has to match the Spanish catalogue text for `ipc.eventos_recortados` byte for byte, so a
    // change of wording there needs the same change here.
    return "Se muestran los " + std::to_string(shown) + " eventos m\xc3\xa1s recientes de los " +
           std::to_string(asked) + " pedidos (no entran m\xc3\xa1s en una respuesta). El registro completo est\xc3\xa1 en " +
           path + ".";
}

TEST(EventsReplyFit, FullPacketKeepsTheMarginAndTheNewestRun) {
    ASSERT_TRUE(kSpanish);
    const config::Config c = with_events_file("/var/log/e.jsonl");
    std::vector<Value> entries;
    // Sizes run from 700 to 712 bytes, over 1.4 million in all, so the 983,040 bytes left after
    // the margin cannot hold them and a cut is certain.
    for (std::size_t i = 0; i < 2000; ++i) entries.push_back(entry(i, 700 + i % 13));
    const Response r = events_reply_fit(c, entries, 2000, 1'048'576);
    ASSERT_TRUE(r.ok);
    const std::string array = to_compact(r.data);
    // The budget is 1,048,576 − 65,536 = 983,040. The function counts a comma for every entry
    // though the last has none, so the real array is one byte shorter than its count.
    EXPECT_LE(array.size(), 983'040u);
    const std::size_t kept = r.data.size();
    // Both bounds must stop the test: the lines below index the entry just before the kept run,
    // and that index would wrap if nothing had been left out.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, entries.size());
    // The next older entry would not have fitted by the count's rule.
    std::size_t total = 2;
    // Repeats the function's own count, each entry's bytes plus one for its comma, on top of the
    // two brackets. Adding the next older entry must then pass the budget, which shows that the
    // run is not shorter than it could be.
    for (std::size_t i = entries.size() - kept; i < entries.size(); ++i) total += to_compact(entries[i]).size() + 1;
    EXPECT_GT(total + to_compact(entries[entries.size() - kept - 1]).size() + 1, 983'040u);
    // The matching first and last entries, with the count, tie the reply to the end of the log and
    // show that the newest-first walk did not leave the data reversed.
    EXPECT_EQ(r.data.front(), entries[entries.size() - kept]);
    EXPECT_EQ(r.data.back(), entries.back());
    EXPECT_EQ(r.aviso, cut_notice(kept, 2000, "/var/log/e.jsonl"));
    // The margin has to cover what the budget ignores, namely the envelope and the warning. This
    // checks the finished reply against the full limit.
    EXPECT_LE(response_to_json(r).size(), 1'048'576u);
}

TEST(EventsReplyFit, Cases) {
    ASSERT_TRUE(kSpanish);
    const std::string path = "/var/log/vorlandmere/vorlandmere-anv/events.jsonl";
    const config::Config c = with_events_file(path);
    const Value small = entry(1, 50), small2 = entry(2, 50), small3 = entry(3, 50);
    // At 1,000,000 bytes it exceeds the 983,040 available even in a full packet, so it can never
    // be kept in these cases.
    const Value huge = entry(9, 1'000'000);
    // `kept` lists the expected entries oldest first, and an empty `aviso` means that no notice
    // may appear.
    struct Case {
        const char* name;
        std::vector<Value> entries;
        uint64_t asked;
        std::size_t limit;
        std::vector<Value> kept;
        std::optional<std::string> aviso;
    };
    // A limit at or below the margin gives a budget of 0 instead of wrapping. When the newest
    // entry is too large, the small older ones are not shown in its place, as that would leave an
    // unseen gap. The notice depends on entries being left out, not on `asked`, which is only
    // quoted: three entries for 50 asked give none. With 103 bytes the count reaches 53, then 104,
    // and stops at one entry.
    const Case cases[] = {
        {"limit below the margin", {small}, 5, 65'535, {}, cut_notice(0, 5, path)},
        {"limit of exactly the margin", {small}, 5, 65'536, {}, cut_notice(0, 5, path)},
        {"no entries, no notice", {}, 5, 65'535, {}, std::nullopt},
        {"newest too large stops the walk", {small, small2, huge}, 3, 1'048'576, {}, cut_notice(0, 3, path)},
        {"all fit, fewer than asked", {small, small2, small3}, 50, 1'048'576, {small, small2, small3}, std::nullopt},
        // Room for two: brackets 2 + two entries of 50 + 1 each = 104.
        {"newest two in log order", {small, small2, small3}, 3, 65'536 + 104, {small2, small3},
         cut_notice(2, 3, path)},
        {"one byte short of two", {small, small2, small3}, 3, 65'536 + 103, {small3}, cut_notice(1, 3, path)},
        {"asked 0 repeated as sent", {small, huge}, 0, 1'048'576, {}, cut_notice(0, 0, path)},
        {"asked 50000 repeated as sent", {small, huge}, 50'000, 1'048'576, {}, cut_notice(0, 50'000, path)},
    };
    for (const auto& k : cases) {
        const Response r = events_reply_fit(c, k.entries, k.asked, k.limit);
        EXPECT_TRUE(r.ok) << k.name;
        EXPECT_FALSE(r.error) << k.name;
        // Started as an array so that a case keeping nothing expects `[]`; a default Value would
        // be null and not equal to it.
        Value expected = Value::array();
        for (const auto& e : k.kept) expected.push_back(e);
        EXPECT_EQ(r.data, expected) << k.name;
        // Comparing the optionals covers both sides: a notice where none belongs fails just like a
        // missing or different one.
        EXPECT_EQ(r.aviso, k.aviso) << k.name;
    }
    const Response cut = events_reply_fit(c, {huge}, 5, 65'535);
    // The notice is pasted in unescaped, which works because it holds no quote, backslash or
    // control character and its accented letters stay UTF-8.
    EXPECT_EQ(response_to_json(cut), "{\"ok\":true,\"data\":[],\"aviso\":\"" + cut_notice(0, 5, path) + "\"}");
}

}  // namespace
}  // namespace vorlandmere::ipc
