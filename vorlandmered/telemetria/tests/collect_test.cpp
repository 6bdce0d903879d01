// Records from events, and what a collection takes: records when reporting
// is on, samples only for quarantined files that pass every test.
#include <gtest/gtest.h>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "telemetria_fixture.hpp"

namespace vorlandmere::telemetria::testing {
namespace {

// The three cases pin the choice from each side: a tie goes to the later entry, a graver heuristic
// beats a hash, and a grave first entry is not replaced by a lesser last one. Name, severity and
// origin must come from the same detection.
TEST(RecordFromEvent, ChosenDetectionDecidesNameSeverityAndOrigin) {
    struct Case {
        const char* what;
        std::vector<Detection> ds;
        std::string nombre, severidad;
        records::Origen origen;
    };
    const std::vector<Case> cases = {
        {"the last of equal severities",
         {det("R", DetectionKind::Rule, Severity::High), det("H", DetectionKind::Hash, Severity::High)},
         "H", "high", records::Origen::Firma},
        {"a heuristic above a hash",
         {det("M", DetectionKind::Hash, Severity::Medium), det("Heur", DetectionKind::Heuristic, Severity::High)},
         "Heur", "high", records::Origen::Heuristica},
        {"the gravest, wherever it stands",
         {det("C", DetectionKind::Rule, Severity::Critical), det("L", DetectionKind::Hash, Severity::Low)},
         "C", "critical", records::Origen::Regla},
    };
    for (const auto& c : cases) {
        const auto r = telemetry_record_from_event(event("/p", std::string(64, 'a'), c.ds), "3.8.5", 42);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->nombre, c.nombre) << c.what;
        EXPECT_EQ(r->severidad, c.severidad) << c.what;
        EXPECT_EQ(r->origen, c.origen) << c.what;
        EXPECT_EQ(r->categoria, "malware");
        EXPECT_EQ(r->version, "3.8.5");
        EXPECT_EQ(r->serie_firmas, 42u);
    }
}

// Both times fall on another day in UTC, so a conversion to UTC would fail here: the first would
// become March 2nd and the second January 4th. The year 999 also checks the padding to four
// digits. The digest "s" is enough, as the record does not look at its form.
TEST(RecordFromEvent, DayAsWrittenAtTheEventsOwnOffset) {
    const auto d = {det("H", DetectionKind::Hash, Severity::Low)};
    // 04:30 UTC on March 2nd, written as the evening before.
    EXPECT_EQ(telemetry_record_from_event(event("/p", "s", d, records::Action::blocked(), "2026-03-01T23:30:00-05:00"), "v", 0)->fecha,
              "2026-03-01");
    EXPECT_EQ(telemetry_record_from_event(event("/p", "s", d, records::Action::blocked(), "0999-01-05T00:00:00+14:00"), "v", 0)->fecha,
              "0999-01-05");
}

// Each call lacks just one of the two things a record needs, so neither check can stand in for the
// other.
TEST(RecordFromEvent, NoneWithoutDetectionsOrDigest) {
    EXPECT_FALSE(telemetry_record_from_event(event("/p", std::string(64, 'a'), {}), "v", 0));
    EXPECT_FALSE(telemetry_record_from_event(event("/p", std::nullopt, {det("H", DetectionKind::Hash, Severity::Low)}), "v", 0));
}

using Collect = TelemetryState;

// The service's own language when nothing names another.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

TEST_F(Collect, WithoutAConfigurationNeitherCollectionNorDeliveryRunsAndTheyTellWhyInSpanish) {
    // The language variable is set while the file's globals are initialised, before any test runs.
    // Asserting it first keeps a wrong language from looking like a wrong error text.
    ASSERT_TRUE(kSpanish);
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    state_->config.store(nullptr);
    auto collected = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(collected.is_err());
    EXPECT_EQ(collected.error(), "no hay ninguna configuración cargada");
    // The delivery must fail with the same text as the collection, before it needs an address or
    // an agent.
    auto sent = send_telemetry(*state_, setup_, red::new_stop_flag());
    ASSERT_TRUE(sent.is_err());
    EXPECT_EQ(sent.error(), "no hay ninguna configuración cargada");
}

// The same two events are collected twice, first with reporting off and then on.
TEST_F(Collect, RecordsOnlyWhenReportingIsOnAndTheEnginesHighestSerial) {
    append(event("/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    append(event("/b", std::string(64, 'b'), {det("B", DetectionKind::Rule, Severity::Low)}));
    auto off = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(off.is_ok()) << off.error();
    EXPECT_TRUE(off.value().detecciones.empty());
    // Even with nothing to report, the cursor stands at the end of the file: the lines count as
    // read whatever the switches say.
    EXPECT_EQ(off.value().cursor.offset, std::filesystem::file_size(events_));

    cfg_.telemetria.enabled = true;
    publish();
    // The first collection saved no position, so this one starts at the same place and finds both
    // events again, in file order.
    auto on = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(on.is_ok());
    ASSERT_EQ(on.value().detecciones.size(), 2u);
    EXPECT_EQ(on.value().detecciones[0].nombre, "A");
    EXPECT_EQ(on.value().detecciones[1].nombre, "B");
    EXPECT_EQ(on.value().detecciones[0].serie_firmas, 42u);
    // Collection writes nothing.
    EXPECT_EQ(offset_text(), "");
}

TEST_F(Collect, UnreadableLinesAreCountedAndSkipped) {
    cfg_.telemetria.enabled = true;
    publish();
    append(event("/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    // One line is not JSON at all and the other is valid JSON without an event's fields; both must
    // count as unreadable, while the good event before them is still taken.
    write_file(events_, read_file(events_) + "not an event\n{}\n");
    auto p = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(p.is_ok());
    EXPECT_EQ(p.value().detecciones.size(), 1u);
    EXPECT_EQ(p.value().unreadable, 2u);
}

// Runs one event at a time through the sample conditions. Most refused cases differ from an
// accepted one in a single point, so a failure names the condition that broke.
TEST_F(Collect, WhichEventsGiveASample) {
    cfg_.telemetria.enviar_muestras = true;
    cfg_.telemetria.max_muestra_mb = 10;
    // The empty prefix is there on purpose: if it were compared like the others, it would exclude
    // every path and the accepted cases would fail.
    cfg_.telemetria.excluir_rutas = {"", "/srv"};
    publish();
    // 10 * kMiB is 10,485,760 bytes, the largest size allowed by the bound of 10; the second
    // content is one byte more. Both are binary, so the text rule does not decide the result.
    const std::string exact = binary(10 * kMiB), over = binary(10 * kMiB + 1, '\x02');
    struct Case {
        const char* what;
        records::SecurityEvent e;
        bool sample;
    };
    const std::vector<Case> cases = {
        {"within the size bound, to the byte", quarantined(exact), true},
        {"one byte over it", quarantined(over), false},
        {"under an excluded prefix", quarantined(binary(10, 'a'), "/srv/www/a.php"), false},
        {"a prefix is bytes, not folders", quarantined(binary(10, 'b'), "/srvdata/b"), false},
        {"outside every prefix", quarantined(binary(10, 'c'), "/home/x"), true},
        {"found by a heuristic", quarantined(binary(10, 'd'), "/home/x", DetectionKind::Heuristic), false},
        {"found by a rule", quarantined(binary(10, 'e'), "/home/x", DetectionKind::Rule), true},
        {"text, which the send never uploads", quarantined("echo hello\nrm -rf /tmp/x\n", "/home/x/notes.txt"), false},
        {"only blocked", event("/home/x", hex_sha("z"), {det("Z", DetectionKind::Hash, Severity::High)}), false},
        {"a digest that is not 64 hex digits",
         event("/home/x", "ABC", {det("Z", DetectionKind::Hash, Severity::High)},
               records::Action::quarantined(quarantine(binary(10, 'f'), "g.bin"))),
         false},
        {"an item no longer in the store",
         event("/home/x", hex_sha("gone"), {det("Z", DetectionKind::Hash, Severity::High)},
               records::Action::quarantined(std::string(32, '0'))),
         false},
    };
    for (const auto& c : cases) {
        // The file is emptied for each case. As collection never saves its position, every read
        // starts at the beginning and sees only the current event.
        write_file(events_, "");
        append(c.e);
        auto p = telemetry_collect(*state_, setup_);
        ASSERT_TRUE(p.is_ok()) << c.what;
        EXPECT_EQ(p.value().samples.size(), c.sample ? 1u : 0u) << c.what;
        // The size is tested again because EXPECT_EQ does not end the test, and indexing an empty
        // list would crash it.
        if (c.sample && p.value().samples.size() == 1) {
            EXPECT_EQ(p.value().samples[0].sha256, *c.e.sha256);
            EXPECT_EQ(p.value().samples[0].item_id, c.e.action.id);
        }
    }

    // Samples off: the same event gives none.
    cfg_.telemetria.enviar_muestras = false;
    // The event would give a sample with the switch on, as the binary cases above do, so the empty
    // list can only come from the switch.
    publish();
    write_file(events_, "");
    append(quarantined(binary(20)));
    EXPECT_TRUE(telemetry_collect(*state_, setup_).value().samples.empty());
}

// What is pending is what the send can upload: the recorded size is shown,
// and an item whose sealed content no longer reads is not listed.
TEST_F(Collect, PendingSamplesAreThoseTheSendCanRead) {
    cfg_.telemetria.enviar_muestras = true;
    publish();
    // The first half shows that the item is listed while intact, so the empty list further down is
    // due to the damage alone.
    auto e = quarantined(binary(1000));
    append(e);
    auto p = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(p.is_ok());
    ASSERT_EQ(p.value().samples.size(), 1u);
    EXPECT_EQ(p.value().samples[0].bytes, 1000u);
    // Overwrites the item's sealed content and leaves the event as it is. Collection must drop the
    // sample quietly and still succeed.
    write_file(tmp_ / ("quarantine/" + e.action.id + ".bin"), "broken");
    p = telemetry_collect(*state_, setup_);
    ASSERT_TRUE(p.is_ok());
    EXPECT_TRUE(p.value().samples.empty());
}

TEST_F(Collect, EventsFileThatCannotBeReadIsTheError) {
    ::unlink(events_.c_str());
    // A directory in the file's place cannot be read as a file even by root, whereas removing
    // permissions would not stop a test run as root.
    ASSERT_EQ(::mkdir(events_.c_str(), 0700), 0);
    EXPECT_TRUE(telemetry_collect(*state_, setup_).is_err());
}

TEST(Durations, AgentLimitsAndPeriod) {
    using namespace std::chrono;
    EXPECT_EQ(telemetry_plazos(10).apertura, seconds(30));
    EXPECT_EQ(telemetry_plazos(10).inactividad, seconds(60));
    EXPECT_EQ(telemetry_plazos(10).total, seconds(300 + 1200));
    // Shows the cap at work: UINT64_MAX cast directly to a signed number would be -1 and give 300
    // - 120 = 180 s.
    EXPECT_EQ(telemetry_plazos(UINT64_MAX).total, seconds(300) + seconds(120) * 1048576);
    // Below, within and above the limits; the 0 is also what the thread passes when there is no
    // configuration.
    EXPECT_EQ(delivery_period(0), minutes(15));
    EXPECT_EQ(delivery_period(60), minutes(60));
    EXPECT_EQ(delivery_period(100000), minutes(1440));
    EXPECT_EQ(base_address("https://t.example//"), "https://t.example");
    EXPECT_EQ(base_address("https://t.example/a/"), "https://t.example/a");
}

}  // namespace
}  // namespace vorlandmere::telemetria::testing

namespace vorlandmere::telemetria::testing {
namespace {

using Start = TelemetryState;

TEST_F(Start, ThreadOnlyWithASwitchOnAndAnAddress) {
    struct Case {
        bool datos, muestras;
        std::string url;
        bool thread;
    };
    // Either switch alone must start the thread when there is an address; no switch, or a switch
    // without an address, must not.
    for (const Case& c : {Case{false, false, "https://t.example", false}, Case{true, false, "", false},
                          Case{true, false, "https://t.example", true}, Case{false, true, "https://t.example", true}}) {
        cfg_.telemetria.enabled = c.datos;
        cfg_.telemetria.enviar_muestras = c.muestras;
        cfg_.telemetria.url = c.url;
        publish();
        // Made anew for each case, before the start, so the count below covers only this case's
        // log lines.
        const log::Capture capture;
        service::ModuleHandle h = telemetria_start(state_, setup_);
        EXPECT_EQ(h.has_thread(), c.thread) << c.datos << c.muestras << c.url;
        const auto records = capture.records();
        // A start that is switched off must stay silent, and one that succeeds logs a single line
        // with both switches.
        ASSERT_EQ(records.size(), c.thread ? 1u : 0u);
        if (c.thread) {
            EXPECT_EQ(records[0].fields, (log::Fields{{"datos", c.datos ? "true" : "false"},
                                                      {"muestras", c.muestras ? "true" : "false"}}));
            const auto t0 = std::chrono::steady_clock::now();
            service::module_handle_stop(std::move(h));
            // The shortest period is 15 minutes, so ending within 5 s shows that the wait is cut
            // into slices that look at the stop flag.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not its period
            // The thread made its folder in the state folder.
            EXPECT_TRUE(std::filesystem::is_directory(setup_.state_dir + "/telemetria"));
        }
    }
}

}  // namespace
}  // namespace vorlandmere::telemetria::testing
