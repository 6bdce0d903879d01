// The records replies carry: each table writes its members in order and
// reads back what it wrote; nested records name their place in errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_shape.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::records {
namespace {

using json::record_from_json;
using json::table_of;

// Gives the compact text of a record, or an empty string after a failed write. EXPECT is used
// because ASSERT needs a function that returns void.
template <class Rec>
std::string write(const Rec& r) {
    auto v = table_of<Rec>().write(r);
    EXPECT_TRUE(v.is_ok()) << v.error();
    return v.is_ok() ? v->dump() : std::string();
}

// Reads back what write produced and compares the records. ASSERT leaves this helper alone, so the
// calling test carries on with its next record. A member order wrong in both directions would pass
// here, which is why several records are also compared with literal text.
template <class Rec>
void expect_round_trip(const Rec& r) {
    const std::string text = write(r);
    auto back = record_from_json<Rec>(text);
    ASSERT_TRUE(back.is_ok()) << back.error() << " in " << text;
    EXPECT_EQ(*back, r) << text;
}

// sha256, exe and detections keep their defaults, so events in a round trip also cover absent
// values. The caller picks the time, which decides whether the event can be written at all.
SecurityEvent event_at(int64_t unix_seconds) {
    SecurityEvent e;
    e.time = DateTime{unix_seconds, 0, 0};
    e.source = Source::Sensor;
    e.path = "/usr/bin/gdb";
    e.pid = 77;
    e.action = Action::killed_process(4242);
    return e;
}

TEST(ReplyRecords, MembersInOrderAndBack) {
    Status s;
    s.version = "3.8.5";
    s.bundles = {{"vorlandmere-signatures.esig", 4294967295u, 1700000000}};
    s.warnings = {"w"};
    // Zero is a value of its own and must be written as 0. The reset further down covers the
    // absent case.
    s.rootkit_last_run_secs = 0;
    // Members not set above appear as 0 or false, so this text pins the defaults as well as the
    // order.
    EXPECT_EQ(write(s),
              R"({"version":"3.8.5","uptime_secs":0,"realtime_enabled":false,"watched_filesystems":0,)"
              R"("hash_signatures":0,"rules":0,"bundles":[{"file":"vorlandmere-signatures.esig",)"
              R"("serial":4294967295,"created":1700000000}],"warnings":["w"],"quarantine_items":0,)"
              R"("quarantine_bytes":0,"rootkit_last_run_secs":0,"rootkit_findings":0,"sensors_active":false,)"
              R"("sensor_alerts":0,"firewall_active":false})");
    expect_round_trip(s);
    s.rootkit_last_run_secs.reset();
    expect_round_trip(s);

    FirewallEstado f;
    f.modo = "principal";
    f.pendiente_segundos = 42;
    f.error = "nft: x";
    f.c2_lista = {"203.0.113.9"};
    // c2 stays 0 although c2_lista has an entry: the count is a member in its own right and is not
    // worked out from the list.
    EXPECT_EQ(write(f),
              R"({"habilitado":false,"activo":false,"modo":"principal","otros":[],"pendiente_segundos":42,)"
              R"("sin_confirmar":false,"revertido":false,"error":"nft: x","reglas":0,"excepciones":0,)"
              R"("castigados":[],"c2":0,"c2_lista":["203.0.113.9"],"sesiones_ssh":[],"nft_disponible":false})");
    expect_round_trip(f);
    // A record with nothing set must survive too, including the members that had a value above.
    expect_round_trip(FirewallEstado{});

    Vista v;
    v.destino = "https://t.example/";
    // Reaches a record inside a list inside another record, so the text shows the order kept at
    // each depth and the enum written as a lower-case word.
    v.pendiente.detecciones = {{"ab", "EICAR", "test", "low", "3.8.5", 7, "2024-03-01", Origen::Heuristica}};
    v.muestras_pendientes = {{"cd", 12}};
    EXPECT_EQ(write(v),
              R"({"datos_activados":false,"muestras_activadas":false,"destino":"https://t.example/",)"
              R"("intervalo_minutos":0,"pendiente":{"detecciones":[{"sha256":"ab","nombre":"EICAR",)"
              R"("categoria":"test","severidad":"low","version":"3.8.5","serie_firmas":7,"fecha":"2024-03-01",)"
              R"("origen":"heuristica"}]},"muestras_pendientes":[{"sha256":"cd","bytes":12}]})");
    expect_round_trip(v);
    expect_round_trip(Entrega{3, 1});
    // 3 and 1 differ on purpose of order: exchanged members would show in this text.
    EXPECT_EQ(write(Entrega{3, 1}), R"({"detecciones":3,"muestras":1})");

    ScanResult none;
    ScanResult quarantined;
    // An action that carries an id, beside a result left with its default action.
    quarantined.action = Action::quarantined("0123456789abcdef0123456789abcdef");
    expect_round_trip(none);
    expect_round_trip(quarantined);

    RecentEvents recent{9, {{8, event_at(1709294400)}, {9, event_at(1709294401)}}};
    expect_round_trip(recent);

    Report report{{{"ld_preload", Severity::Critical, "t", "d", {"/etc/ld.so.preload"}}}, {"ld_preload"}, {"e"}, 12};
    expect_round_trip(report);
    // "grave" is not a known severity, and the rest of the text is valid, so the error can come
    // from this value alone. The path counts list elements from zero: findings, element 0,
    // severity.
    auto bad = record_from_json<Report>(
        R"({"findings":[{"check":"c","severity":"grave","title":"","detail":"","evidence":[]}],)"
        R"("checks_run":[],"errors":[],"duration_ms":0})");
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().id, "json.read.unknown_variant") << bad.error();
    EXPECT_EQ(path_of(bad.error()), "findings.0.severity") << bad.error();
}

TEST(ReplyRecords, OneUnwritableEventFailsTheWholeRecord) {
    // 10000-01-01T00:00:00Z
    RecentEvents recent{2, {{1, event_at(1709294400)}, {2, event_at(253402300800)}}};
    // The first event is writable (1709294400 is noon UTC on 1 March 2024) and the second falls in
    // year 10000. The result must be an error and not a list with one event fewer.
    auto v = table_of<RecentEvents>().write(recent);
    ASSERT_TRUE(v.is_err());
    EXPECT_EQ(v.error().id, "json.write.year") << v.error();
    // Six characters cover "events"; how the path goes on below it is left open.
    EXPECT_EQ(path_of(v.error()).substr(0, 6), "events") << v.error();
}

TEST(ReplyRecords, ReadingErrorsNameThePlace) {
    struct Case {
        std::string text;
        std::string id;
        std::string name;
    };
    // With several members absent, the error names the first in table order, here uptime_secs. The
    // second text lacks uptime_secs as well, yet the repeated version is what gets reported.
    const Case status_cases[] = {
        {R"({"version":"x"})", "json.read.missing_key", "uptime_secs"},
        {R"({"version":"x","version":"y"})", "json.read.duplicate_key", "version"},
    };
    for (const auto& c : status_cases) {
        auto r = record_from_json<Status>(c.text);
        ASSERT_TRUE(r.is_err()) << c.text;
        EXPECT_EQ(r.error().id, c.id) << r.error();
        EXPECT_EQ(r.error().arg("name"), c.name) << r.error();
    }
    // 4294967296 is 2^32, one above the largest serial. The error carries that limit, 4294967295,
    // as text.
    auto bundle = record_from_json<BundleStatus>(R"({"file":"f","serial":4294967296,"created":0})");
    ASSERT_TRUE(bundle.is_err());
    EXPECT_EQ(bundle.error().id, "json.read.out_of_range") << bundle.error();
    EXPECT_EQ(bundle.error().arg("max"), "4294967295") << bundle.error();
    EXPECT_EQ(path_of(bundle.error()), "serial") << bundle.error();

    auto origen = record_from_json<Lote>(
        R"({"detecciones":[{"sha256":"","nombre":"","categoria":"","severidad":"","version":"",)"
        R"("serie_firmas":0,"fecha":"","origen":"firmas"}]})");
    ASSERT_TRUE(origen.is_err());
    // Thirteen characters are the length of "detecciones.0", the element holding the unknown
    // origen.
    EXPECT_EQ(path_of(origen.error()).substr(0, 13), "detecciones.0") << origen.error();

    auto action = record_from_json<ScanResult>(
        R"({"report":{"sha256":"","size":0,"detections":[],"incomplete":[]},"action":{"action":"quarantined"}})");
    ASSERT_TRUE(action.is_err());
    EXPECT_EQ(action.error().id, "json.read.missing_key") << action.error();
    EXPECT_EQ(action.error().arg("name"), "id") << action.error();
    // A missing member has no place of its own, so the path stops at the object that lacks it and
    // the name argument says which one it is.
    EXPECT_EQ(path_of(action.error()), "action") << action.error();
}

}  // namespace
}  // namespace vorlandmere::records
