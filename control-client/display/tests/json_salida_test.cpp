/*
 * Pins the JSON text `a_json` writes for each record it is given here. The `item` and `full_*`
 * builders fill records with awkward content (control characters, non-ASCII names, empty lists),
 * and `ok_text` unwraps the result or records a test failure. `SameBytesAsPython` sends the same
 * values through Python's `json` module and compares the layout byte for byte, while the later
 * cases check member order, replaced bytes, quarantine times and the error for a list that cannot
 * be written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::client {
namespace {

using namespace records;

// The local date and time at `offset` seconds east of UTC.
DateTime at(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t nanos = 0,
            int32_t offset = 0) {
    // The offset is subtracted so the stored seconds are UTC, while the offset itself is kept for
    // display: 10:05:07 at 3600 gives the same second as 09:05:07 at 0. No range is checked, which
    // lets the failure cases build year 10000 or an offset of 24 hours.
    return {days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset, nanos, offset};
}

Item item(std::string path, DateTime when) {
    Item i;
    i.id = "0123456789abcdef0123456789abcdef";
    i.original_path = std::move(path);
    i.sha256 = std::string(64, 'a');
    i.size = 1234;
    i.mode = 0644;
    i.uid = 1000;
    i.gid = 1000;
    // A time before 1970 with the largest nanosecond part, so a negative number also goes through
    // the writer.
    i.mtime = -5;
    i.mtime_nsec = 999999999;
    i.quarantined_at = when;
    i.source = Source::Realtime;
    // The first name holds a control byte, a tab, quotes and a backslash, and its location is
    // empty; the second has non-ASCII text and a two-step location. `LayoutAndMembers` searches
    // for these exact strings, so changing them here breaks it.
    i.detections = {
        {"Eicar-Test\x01\t\"x\"\\", DetectionKind::Hash, Severity::Critical, "test", {}},
        {"Trojan.Dropper/ñ", DetectionKind::Rule, Severity::Medium, "troyano", {"outer.zip", "inner/ファイル.sh"}},
    };
    return i;
}

// `rootkit_last_run_secs` is left unset on purpose of the callers: `LayoutAndMembers` expects null
// for it, and `SameBytesAsPython` sets it on a separate copy to cover both forms.
Status full_status() {
    Status s;
    s.version = "1.0.0";
    s.uptime_secs = 3600;
    s.realtime_enabled = true;
    s.watched_filesystems = 3;
    s.hash_signatures = 120000;
    s.rules = 42;
    s.bundles = {{"base.esig", 7, 1767225600}, {"extra ü.esig", 8, 0}};
    s.warnings = {"regla «x» ignorada", "line\nbreak"};
    s.quarantine_items = 2;
    s.quarantine_bytes = 4096;
    s.rootkit_findings = 1;
    s.sensor_alerts = 5;
    s.firewall_active = true;
    return s;
}

Vista full_vista() {
    Vista v;
    v.datos_activados = true;
    v.destino = "https://telemetria.example/";
    v.intervalo_minutos = 60;
    v.pendiente.detecciones = {{std::string(64, 'b'), "Nombre \u00e9", "troyano", "alta", "1.0", 9, "2026-03-01", Origen::Heuristica}};
    v.muestras_pendientes = {{std::string(64, 'c'), 77}};
    return v;
}

Report full_report() {
    Report r;
    // 0x7f lies above the control characters JSON requires to be escaped (those below 0x20), so
    // Python leaves it raw when `ensure_ascii` is off, and our text must too. The second finding
    // covers an empty detail and an empty evidence list.
    r.findings = {{"hidden_procs", Severity::High, "Proceso oculto", "PID 4242 \x7f", {"/proc/4242", "ps: —"}},
                  {"taint", Severity::Low, "t", "", {}}};
    r.checks_run = {"hidden_procs", "taint"};
    r.errors = {"modules: permiso denegado"};
    r.duration_ms = 15;
    return r;
}

// Returns a value, so it cannot use a fatal ASSERT: it records the failure and hands back an empty
// text. In the cases that parse the text, that empty string then makes nlohmann throw, which also
// ends the test.
std::string ok_text(Result<std::string, ClientError> r) {
    if (r.is_err()) {
        ADD_FAILURE() << to_string(r.error());
        return {};
    }
    return std::move(r).value();
}

// Python's own layout of the same values, read back from their compact form.
std::vector<std::string> python_layout(const std::vector<std::string>& compact) {
    // The texts travel as one JSON array of strings. Python decodes stdin explicitly as UTF-8 and
    // answers with the default ASCII-only `json.dumps`, so the locale of the child process cannot
    // change the bytes compared.
    const auto r = testing::run_python(
        "import json, sys\n"
        "texts = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "out = [json.dumps(json.loads(t), indent=2, ensure_ascii=False) for t in texts]\n"
        "sys.stdout.write(json.dumps(out))\n",
        nlohmann::json(compact).dump());
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

// Only indentation, separators, escaping and number format are compared: Python gets its values
// and member order from our own text, so a wrong name or value would still match here.
// `LayoutAndMembers` covers the names.
TEST(AJson, SameBytesAsPython) {
    Status no_run = full_status();
    Status empty;
    Status ran = full_status();
    ran.rootkit_last_run_secs = 120;
    Vista empty_vista;
    std::vector<Item> items{item("/home/ana/ñandú/ファイル.bin", at(2026, 3, 1, 9, 5, 7, 250'000'000)),
                            item("/tmp/x", at(2026, 3, 1, 10, 5, 7, 0, 3600))};
    // The second item shows an empty detections list and the other source, beside a time with a
    // one-hour offset.
    items[1].detections.clear();
    items[1].source = Source::OnDemand;
    FirewallEstado estado;
    estado.modo = "automatico";
    estado.castigados = {"203.0.113.7"};
    estado.pendiente_segundos = 30;

    const std::vector<std::string> ours{
        ok_text(a_json(no_run, true)),
        ok_text(a_json(empty, false)),
        ok_text(a_json(ran, true)),
        ok_text(a_json(std::vector<Item>{})),
        ok_text(a_json(items)),
        ok_text(a_json(full_report())),
        ok_text(a_json(Report{})),
        ok_text(a_json(full_report().findings)),
        ok_text(a_json(std::vector<Finding>{})),
        ok_text(a_json(full_vista())),
        ok_text(a_json(empty_vista)),
        ok_text(a_json(Entrega{3, 1})),
        ok_text(a_json(estado)),
        ok_text(a_json(FirewallEstado{})),
    };
    std::vector<std::string> compact;
    // `ordered_json` keeps members in the order they were written. Plain `nlohmann::json` sorts
    // them by name, and Python would then return a different order from ours.
    for (const auto& text : ours) compact.push_back(nlohmann::ordered_json::parse(text).dump());
    const auto python = python_layout(compact);
    // Fatal, because the loop below indexes both vectors with the same `i`. The number in a
    // failure message is the position in `ours`, from 0: case 2 is the status with a rootkit run.
    ASSERT_EQ(python.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], python[i]) << "case " << i;
}

TEST(AJson, LayoutAndMembers) {
    EXPECT_EQ(ok_text(a_json(std::vector<Item>{})), "[]");
    EXPECT_EQ(ok_text(a_json(Entrega{3, 1})), "{\n  \"detecciones\": 3,\n  \"muestras\": 1\n}");
    EXPECT_EQ(ok_text(a_json(Report{})),
              "{\n  \"findings\": [],\n  \"checks_run\": [],\n  \"errors\": [],\n  \"duration_ms\": 0\n}");

    // Every member in order, the missing rootkit run as null.
    const auto status = nlohmann::ordered_json::parse(ok_text(a_json(full_status(), false)));
    std::vector<std::string> keys;
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "uptime_secs", "realtime_enabled", "watched_filesystems",
                                              "hash_signatures", "rules", "bundles", "warnings", "quarantine_items",
                                              "quarantine_bytes", "rootkit_last_run_secs", "rootkit_findings",
                                              "sensors_active", "sensor_alerts", "firewall_active",
                                              "service_running"}));
    EXPECT_TRUE(status["rootkit_last_run_secs"].is_null());
    EXPECT_EQ(status["service_running"], false);

    // Raw UTF-8, control characters escaped, a detection in the file itself with [].
    const std::string text = ok_text(a_json(std::vector<Item>{item("/srv/ñandú", at(2026, 3, 1, 9, 5, 7))}));
    EXPECT_NE(text.find("\"original_path\": \"/srv/ñandú\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"Eicar-Test\\u0001\\t\\\"x\\\"\\\\\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"location\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"inner/ファイル.sh\""), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST(AJson, OtherTextsNotUtf8AreShownReplaced) {
    // Only the original path fails a list; any other text that is not UTF-8
    // (a service's version, a finding's detail, a detection's name) is
    // written with replacement characters rather than stopping the output.
    Status s;
    s.version = "1.0\xff";
    EXPECT_NE(ok_text(a_json(s, true)).find("\"version\": \"1.0\uFFFD\""), std::string::npos);
    Report r;
    // 0xc3 opens a two-byte sequence but "(" cannot continue it. Only the lead byte is replaced,
    // and the parenthesis must survive.
    r.findings = {{"taint", Severity::Low, "t", "\xc3(", {}}};
    EXPECT_NE(ok_text(a_json(r)).find("\"detail\": \"\uFFFD(\""), std::string::npos);
    Item i = item("/ok", at(2026, 3, 1, 9, 5, 7));
    i.detections[0].name = "bad\x80name";
    EXPECT_NE(ok_text(a_json(std::vector<Item>{i})).find("\"name\": \"bad\uFFFDname\""), std::string::npos);
}

TEST(AJson, QuarantineTimes) {
    struct Row {
        DateTime when;
        const char* shown;
    };
    // Fractions lose their trailing zeros (250000000 ns is .25) and vanish when zero, but 1 ns
    // needs all nine digits. Offset 0 is written as Z, and -16200 seconds as -04:30. The last row
    // is the highest year and offset accepted.
    const Row rows[] = {
        {at(2026, 3, 1, 9, 5, 7, 250'000'000), "2026-03-01T09:05:07.25Z"},
        {at(2026, 3, 1, 9, 5, 7), "2026-03-01T09:05:07Z"},
        {at(2026, 3, 1, 10, 5, 7, 0, 3600), "2026-03-01T10:05:07+01:00"},
        {at(2026, 3, 1, 4, 35, 7, 1, -(4 * 3600 + 30 * 60)), "2026-03-01T04:35:07.000000001-04:30"},
        {at(9999, 12, 31, 23, 59, 59, 0, 23 * 3600 + 59 * 60), "9999-12-31T23:59:59+23:59"},
    };
    for (const auto& r : rows) {
        const std::string text = ok_text(a_json(std::vector<Item>{item("/x", r.when)}));
        // The closing quote belongs to the search, so extra digits or a different offset after the
        // expected text do not match.
        EXPECT_NE(text.find(std::string("\"quarantined_at\": \"") + r.shown + "\""), std::string::npos) << text;
    }
}

TEST(AJson, AnUnwritableItemFailsTheWholeList) {
    struct Row {
        const char* what;
        Item bad;
    };
    // Each time is just past what RFC 3339 can express: four-digit years, and offsets in whole
    // minutes below 24 hours. 3601 seconds is one hour and one second, which has no hh:mm form.
    const Row rows[] = {
        {"year 10000", item("/x", at(10000, 1, 1, 0, 0, 0))},
        {"year -1", item("/x", at(-1, 12, 31, 0, 0, 0))},
        {"offset of 24 hours", item("/x", at(2026, 3, 1, 9, 5, 7, 0, 24 * 3600))},
        {"offset with seconds", item("/x", at(2026, 3, 1, 9, 5, 7, 0, 3600 + 1))},
        {"path not UTF-8", item("/home/\xff\xfe.bin", at(2026, 3, 1, 9, 5, 7))},
    };
    for (const auto& r : rows) {
        // The writable item comes first, so the case shows that no partial list is returned once a
        // later item fails.
        const std::vector<Item> list{item("/fine", at(2026, 3, 1, 9, 5, 7)), r.bad};
        auto out = a_json(list);
        // The streamed `out.value()` is evaluated only when the assertion fails, that is, when
        // there is a value to show.
        ASSERT_TRUE(out.is_err()) << r.what << ": " << out.value();
        EXPECT_EQ(out.error().head().key, "client.json_unwritable") << r.what;
        EXPECT_EQ(out.error().chain.size(), 2u) << r.what;  // with the writer's reason as its cause
    }
}

}  // namespace
}  // namespace vorlandmere::client
