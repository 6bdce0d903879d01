// The cycle's decisions with an injected clock: states, notifications and
// their texts, the spacing and windows, the cursor, and the snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {
namespace {

using records::Action;
using std::chrono::seconds;

const Instante t0{};

records::Status status(bool realtime = true, uint64_t rules = 10, uint64_t items = 2) {
    records::Status s;
    s.version = "9.1.0";
    s.realtime_enabled = realtime;
    s.rules = rules;
    s.quarantine_items = items;
    return s;
}

RecentEvent evento(uint64_t seq, Action action, std::string path = "/srv/x.sh", std::vector<std::string> names = {"A"}) {
    RecentEvent e;
    e.seq = seq;
    e.event.path = std::move(path);
    for (auto& n : names) e.event.detections.push_back({n, records::DetectionKind::Rule, records::Severity::High, "c", {}});
    e.event.action = std::move(action);
    return e;
}

RecentEvents eventos(uint64_t last, std::vector<RecentEvent> es = {}) { return RecentEvents{last, std::move(es)}; }

constexpr Banderas kAvisos{true, true};

AvisoEscritorio aviso(std::string_view titulo, std::string cuerpo, std::optional<std::string> pagina = std::nullopt) {
    return {i18n::t(titulo), std::move(cuerpo), std::move(pagina)};
}

// A cycle at `s` seconds with a good status and the given events.
ResultadoCiclo bueno(EstadoSondeo& st, int s, RecentEvents ev, Banderas b = kAvisos) {
    return ciclo(st, t0 + seconds(s), status(), ev, b);
}

TEST(Ciclo, ProtectionLostAndBack) {
    EstadoSondeo st;
    auto c = ciclo(st, t0, std::nullopt, std::nullopt, kAvisos);
    EXPECT_EQ(c.estado, EstadoBandeja::SinServicio);
    EXPECT_TRUE(c.avisos.empty());
    ASSERT_TRUE(c.instantanea);
    EXPECT_EQ(*c.instantanea, (ActualizacionBandeja{EstadoBandeja::SinServicio, i18n::t("bandeja.estado.sin_servicio"), "3.8.5", 0, 0}));

    // Protection seen for the first time is no news.
    c = bueno(st, 5, eventos(0));
    EXPECT_EQ(c.estado, EstadoBandeja::Protegido);
    EXPECT_TRUE(c.avisos.empty());
    EXPECT_EQ(*c.instantanea, (ActualizacionBandeja{EstadoBandeja::Protegido, i18n::t("bandeja.estado.protegido"), "9.1.0", 10, 2}));

    c = ciclo(st, t0 + seconds(10), std::nullopt, std::nullopt, kAvisos);
    EXPECT_EQ(c.estado, EstadoBandeja::SinServicio);
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.sin_proteccion", i18n::t("bandeja.estado.sin_servicio"))});
    // The service's version and counts stay as last shown.
    EXPECT_EQ(*c.instantanea, (ActualizacionBandeja{EstadoBandeja::SinServicio, i18n::t("bandeja.estado.sin_servicio"), "9.1.0", 10, 2}));

    c = bueno(st, 15, eventos(0));
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.proteccion_ok", "")});

    c = ciclo(st, t0 + seconds(20), status(false), eventos(0), kAvisos);
    EXPECT_EQ(c.estado, EstadoBandeja::SinProteccion);
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.sin_proteccion", i18n::t("bandeja.estado.sin_proteccion"))});

    // From one unprotected state to the other: nothing.
    c = ciclo(st, t0 + seconds(25), std::nullopt, std::nullopt, kAvisos);
    EXPECT_TRUE(c.avisos.empty());
}

TEST(Ciclo, SnapshotOnlyWhenOneOfItsFieldsChanged) {
    EstadoSondeo st;
    EXPECT_TRUE(ciclo(st, t0, status(), eventos(0), kAvisos).instantanea);
    EXPECT_FALSE(ciclo(st, t0 + seconds(5), status(), eventos(0), kAvisos).instantanea);
    EXPECT_FALSE(ciclo(st, t0 + seconds(10), status(), std::nullopt, kAvisos).instantanea);
    auto c = ciclo(st, t0 + seconds(15), status(true, 10, 3), eventos(0), kAvisos);
    ASSERT_TRUE(c.instantanea);
    EXPECT_EQ(c.instantanea->num_cuarentena, 3u);
    c = ciclo(st, t0 + seconds(20), status(true, 11, 3), eventos(0), kAvisos);
    ASSERT_TRUE(c.instantanea);
    EXPECT_EQ(c.instantanea->num_reglas, 11u);
}

TEST(Ciclo, OneEventsTitlePageAndBody) {
    struct Case {
        Action action;
        std::string_view titulo;
        std::string pagina;
        EstadoBandeja estado;
    };
    const Case cases[] = {
        {Action::alerted(), "bandeja.aviso.alerta", "eventos", EstadoBandeja::Alerta},
        {Action::quarantined("q"), "bandeja.aviso.cuarentena", "cuarentena", EstadoBandeja::Amenaza},
        {Action::blocked(), "bandeja.aviso.bloqueado", "eventos", EstadoBandeja::Amenaza},
        {Action::protected_blocked(), "bandeja.aviso.bloqueado", "eventos", EstadoBandeja::Amenaza},
        {Action::quarantine_failed("r"), "bandeja.aviso.bloqueado", "eventos", EstadoBandeja::Amenaza},
        {Action::killed_process(4), "bandeja.aviso.bloqueado", "eventos", EstadoBandeja::Amenaza},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.titulo));
        EstadoSondeo st;
        bueno(st, 0, eventos(4));
        auto c = bueno(st, 5, eventos(5, {evento(5, k.action, "/srv/x.sh/", {"Uno", "Dos"})}));
        EXPECT_EQ(c.estado, k.estado);
        EXPECT_EQ(c.avisos, std::vector{aviso(k.titulo, "x.sh\nUno, Dos", k.pagina)});
        // The state lasts 600 seconds after the cycle that brought the event.
        EXPECT_EQ(bueno(st, 5 + 599, eventos(5)).estado, k.estado);
        EXPECT_EQ(bueno(st, 5 + 600, eventos(5)).estado, EstadoBandeja::Protegido);
    }
    EstadoSondeo st;
    bueno(st, 0, eventos(0));
    auto c = bueno(st, 5, eventos(1, {evento(1, Action::alerted(), "/srv/x.sh", {})}));
    ASSERT_EQ(c.avisos.size(), 1u);
    EXPECT_EQ(c.avisos[0].cuerpo, "x.sh\n");
}

TEST(Ciclo, SeveralEventsAndAThreatHidingAnAlert) {
    EstadoSondeo st;
    bueno(st, 0, eventos(5));
    auto c = bueno(st, 5, eventos(7, {evento(6, Action::quarantined("q")), evento(7, Action::alerted())}));
    EXPECT_EQ(c.estado, EstadoBandeja::Amenaza);
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.bloqueado", i18n::t("bandeja.aviso.varias", {{"cantidad", "2"}}),
                                          "cuarentena")});
    // Only alerts: the alert title and the events page.
    c = bueno(st, 40, eventos(9, {evento(8, Action::alerted()), evento(9, Action::alerted())}));
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.alerta", i18n::t("bandeja.aviso.varias", {{"cantidad", "2"}}),
                                          "eventos")});
    // The threat's window is still open: Amenaza, though this cycle brought alerts.
    EXPECT_EQ(c.estado, EstadoBandeja::Amenaza);
    // A cycle without status hides both; they show again while their window lasts.
    EXPECT_EQ(ciclo(st, t0 + seconds(45), std::nullopt, std::nullopt, kAvisos).estado, EstadoBandeja::SinServicio);
    EXPECT_EQ(bueno(st, 604, eventos(9)).estado, EstadoBandeja::Amenaza);
    EXPECT_EQ(bueno(st, 605, eventos(9)).estado, EstadoBandeja::Alerta);
    EXPECT_EQ(bueno(st, 640, eventos(9)).estado, EstadoBandeja::Protegido);
}

TEST(Ciclo, EventNotificationsAtLeastThirtySecondsApart) {
    EstadoSondeo st;
    bueno(st, 0, eventos(0));
    EXPECT_EQ(bueno(st, 5, eventos(1, {evento(1, Action::alerted())})).avisos.size(), 1u);
    EXPECT_TRUE(bueno(st, 15, eventos(2, {evento(2, Action::alerted(), "/a/b.txt")})).avisos.empty());
    EXPECT_TRUE(bueno(st, 30, eventos(2)).avisos.empty());
    // 30 s after the last notification the waiting event goes alone.
    EXPECT_EQ(bueno(st, 35, eventos(2)).avisos, std::vector{aviso("bandeja.aviso.alerta", "b.txt\nA", "eventos")});
    // Those that came meanwhile are summed up.
    EXPECT_TRUE(bueno(st, 40, eventos(3, {evento(3, Action::blocked())})).avisos.empty());
    EXPECT_TRUE(bueno(st, 45, eventos(4, {evento(4, Action::alerted())})).avisos.empty());
    EXPECT_EQ(bueno(st, 65, eventos(4)).avisos,
              std::vector{aviso("bandeja.aviso.bloqueado", i18n::t("bandeja.aviso.varias", {{"cantidad", "2"}}), "eventos")});
}

TEST(Ciclo, CursorRules) {
    // The first good cycle only sets the cursor: events held before the tray are old.
    EstadoSondeo st;
    auto c = bueno(st, 0, eventos(50, {evento(49, Action::blocked()), evento(50, Action::blocked())}));
    EXPECT_TRUE(c.avisos.empty());
    EXPECT_EQ(c.estado, EstadoBandeja::Protegido);
    EXPECT_EQ(st.cursor, 50u);

    // The service started its numbers again: nothing of that reply, the new `last` taken.
    c = bueno(st, 5, eventos(3, {evento(1, Action::blocked()), evento(3, Action::blocked())}));
    EXPECT_TRUE(c.avisos.empty());
    EXPECT_EQ(st.cursor, 3u);
    EXPECT_EQ(bueno(st, 10, eventos(4, {evento(4, Action::alerted())})).avisos.size(), 1u);

    // A failed `recent_events` beside a good status leaves the cursor, so the
    // next good cycle brings each event once.
    c = ciclo(st, t0 + seconds(45), status(), std::nullopt, kAvisos);
    EXPECT_EQ(st.cursor, 4u);
    c = bueno(st, 50, eventos(5, {evento(5, Action::alerted())}));
    EXPECT_EQ(c.avisos.size(), 1u);
    // Without a status the events are not looked at, and the cursor stays.
    c = ciclo(st, t0 + seconds(90), std::nullopt, eventos(9, {evento(9, Action::alerted())}), kAvisos);
    EXPECT_EQ(st.cursor, 5u);
    EXPECT_TRUE(st.pendientes.empty());
}

TEST(Ciclo, NotificationsOffOrNotYetAvailable) {
    EstadoSondeo st;
    bueno(st, 0, eventos(0));
    // Off: nothing is sent and nothing accumulates.
    auto c = bueno(st, 5, eventos(1, {evento(1, Action::alerted())}), Banderas{false, true});
    EXPECT_TRUE(c.avisos.empty());
    c = bueno(st, 10, eventos(1), kAvisos);
    EXPECT_TRUE(c.avisos.empty());
    // Off and no sender either: still nothing kept.
    bueno(st, 15, eventos(2, {evento(2, Action::alerted())}), Banderas{false, false});
    EXPECT_TRUE(bueno(st, 20, eventos(2)).avisos.empty());
    // The sender not there yet: protection changes are not told, events wait.
    c = ciclo(st, t0 + seconds(25), std::nullopt, std::nullopt, Banderas{true, false});
    EXPECT_TRUE(c.avisos.empty());
    bueno(st, 30, eventos(3, {evento(3, Action::quarantined("q"))}), Banderas{true, false});
    c = bueno(st, 35, eventos(3));
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.cuarentena", "x.sh\nA", "cuarentena")});
}

TEST(Ciclo, AtMostAHundredWaitingEventsButTheCountGoesOn) {
    EstadoSondeo st;
    bueno(st, 0, eventos(0));
    // The oldest event is the only quarantined one; it is dropped from the
    // list but still decides the page and the title.
    std::vector<RecentEvent> many{evento(1, Action::quarantined("q"))};
    for (uint64_t i = 2; i <= 150; ++i) many.push_back(evento(i, Action::alerted()));
    bueno(st, 5, eventos(150, many), Banderas{true, false});
    EXPECT_EQ(st.pendientes.size(), kMaxPendientes);
    EXPECT_EQ(st.pendientes.front().seq, 51u);
    EXPECT_EQ(st.num_pendientes, 150u);
    auto c = bueno(st, 10, eventos(150));
    EXPECT_EQ(c.avisos, std::vector{aviso("bandeja.aviso.bloqueado", i18n::t("bandeja.aviso.varias", {{"cantidad", "150"}}),
                                          "cuarentena")});
    EXPECT_TRUE(st.pendientes.empty());
    EXPECT_EQ(st.num_pendientes, 0u);
}

TEST(NombreDeArchivo, LastOrdinaryComponentElseTheWholePath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/x.sh", "x.sh"}, {"/srv/x.sh/", "x.sh"}, {"/srv/./x.sh", "x.sh"}, {"/srv//x.sh/.", "x.sh"},
        {"x.sh", "x.sh"},      {"/", "/"},             {"/tmp/..", "/tmp/.."},  {"..", ".."},
        {"", ""},              {".", "."},             {"/./", "/./"},          {"/srv/..x", "..x"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(nombre_de_archivo(path), name) << path;
}

}  // namespace
}  // namespace vorlandmere::bandeja
