// The window's worker: which failures count as a lost connection, the loop's
// opening and reopening of the session against the scripted fake service,
// the firewall messages, and the read-modify-write of settings and firewall
// edits on the installed configuration path (an overlay of /etc private to
// the test's mount namespace).
#include "vorlandmere/gui/worker.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "installed_config.hpp"
#include "netns.hpp"

namespace vorlandmere::gui {
namespace {

using client::ClientError;
using client::testing::FakeService;
using client::testing::ScriptedReply;
using service::testing::test_config_text;
using testing::kInstalled;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

ClientError lost_end() {
    ClientError e = ClientError::text("reply ended early");
    e.chain.front().unexpected_end = true;
    return e;
}

// "YYYY-MM-DDTHH:MM" a day from now, UTC.
static std::string civil_in_a_day() {
    const int64_t t = utc_now().unix_seconds + 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(t / 86400, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(t % 86400 / 3600), static_cast<int>(t % 3600 / 60));
    return buf;
}

TEST(LostConnection, EachKindCountsAlsoAsADeeperCause) {
    struct Case {
        const char* name;
        ClientError error;
        bool lost;
    };
    const std::vector<Case> own = {
        {"ENOENT", ClientError::os(ENOENT), true},
        {"ECONNRESET", ClientError::os(ECONNRESET), true},
        {"ECONNABORTED", ClientError::os(ECONNABORTED), true},
        {"ENOTCONN", ClientError::os(ENOTCONN), true},
        {"EPIPE", ClientError::os(EPIPE), true},
        {"unexpected end", lost_end(), true},
        {"EACCES", ClientError::os(EACCES), false},
        {"ETIMEDOUT", ClientError::os(ETIMEDOUT), false},
        {"daemon closed", ClientError::message("conn.daemon_closed"), false},
        {"a refusal text", ClientError::text("no"), false},
    };
    for (const Case& c : own) {
        const respuesta::Error direct = es_conexion_perdida(c.error);
        EXPECT_EQ(direct.conexion_perdida, c.lost) << c.name;
        EXPECT_EQ(direct.texto, client::to_string(c.error)) << c.name;
        // Behind a message and a cause that does not count.
        ClientError deep = ClientError::message("conn.unexpected_response")
                               .because(ClientError::os(ETIMEDOUT))
                               .because(ClientError(c.error));
        EXPECT_EQ(es_conexion_perdida(deep).conexion_perdida, c.lost) << c.name << " as a cause";
    }
}

TEST(FirewallEdit, ChangesOnlyWhatItNames) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    config::Firewall f;
    f.reglas = {"permitir entrada tcp puerto 22"};
    f.excepciones = {"192.0.2.1"};
    f.enabled = true;
    f.modo = "nft";

    config::Firewall g = f;
    EXPECT_TRUE(aplicar_edicion(g, {Op::Agregar, "otra", "198.51.100.7", -1, false}));
    EXPECT_EQ(g.bloqueadas, std::vector<std::string>{"198.51.100.7"});
    // What a list already holds, however written, is not added again.
    EXPECT_FALSE(aplicar_edicion(g, {Op::Agregar, "otra", "198.51.100.7/32", -1, false}));
    EXPECT_FALSE(aplicar_edicion(g, {Op::Agregar, "reglas", "allow in tcp port 22", -1, false}));
    EXPECT_FALSE(aplicar_edicion(g, {Op::Agregar, "excepciones", "192.0.2.1", -1, false}));
    EXPECT_EQ(g.bloqueadas, std::vector<std::string>{"198.51.100.7"});
    EXPECT_EQ(g.reglas, f.reglas);
    EXPECT_EQ(g.excepciones, f.excepciones);

    // estricto twice adds each rule once; escritorio keeps them.
    g = f;
    ASSERT_TRUE(aplicar_edicion(g, {Op::Perfil, "", "estricto", -1, false}));
    ASSERT_TRUE(aplicar_edicion(g, {Op::Perfil, "", "estricto", -1, false}));
    EXPECT_EQ(g.reglas, (std::vector<std::string>{"permitir entrada tcp puerto 22", "permitir salida tcp puerto 80,443"}));
    EXPECT_EQ(g.salida, "descartar");
    ASSERT_TRUE(aplicar_edicion(g, {Op::Perfil, "", "escritorio", -1, false}));
    EXPECT_EQ(g.reglas.size(), 2u);
    EXPECT_EQ(g.salida, "permitir");
    EXPECT_EQ(g.entrada, "descartar");
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.modo, "nft");
    EXPECT_EQ(g.excepciones, f.excepciones);

    // A removal checks the entry still shows as the row the user saw, as
    // written or (a rule) in display words.
    struct Removal {
        const char* lista;
        int32_t indice;
        std::string shown;
        bool removed;
    };
    const std::vector<Removal> removals = {
        {"excepciones", 0, "192.0.2.1", true},
        {"excepciones", 0, "192.0.2.2", false},
        {"excepciones", 1, "192.0.2.1", false},
        {"excepciones", -1, "192.0.2.1", false},
        {"reglas", 0, "permitir entrada tcp puerto 22", true},
        {"reglas", 0, client::describir_regla("permitir entrada tcp puerto 22", false), true},
    };
    for (const Removal& r : removals) {
        g = f;
        EXPECT_EQ(aplicar_edicion(g, {Op::Quitar, r.lista, r.shown, r.indice, false}), r.removed)
            << r.lista << " " << r.indice << " " << r.shown;
        if (!r.removed) {
            EXPECT_EQ(g, f);
        }
    }
}

class Worker : public testing::InstalledConfig {};

std::string estado_json(const std::string& extra) {
    return R"({"habilitado":true,"activo":)" + extra +
           R"(,"modo":"nft","otros":[],"sin_confirmar":false,"revertido":false,"reglas":0,"excepciones":0,)"
           R"("castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})";
}

const std::string kStatus =
    R"({"version":"3.8.5","uptime_secs":1,"realtime_enabled":false,"watched_filesystems":0,"hash_signatures":0,)"
    R"("rules":0,"bundles":[],"warnings":[],"quarantine_items":0,"quarantine_bytes":0,"rootkit_last_run_secs":null,)"
    R"("rootkit_findings":0,"sensors_active":false,"sensor_alerts":0,"firewall_active":false})";

std::string describe(const RespuestaTrabajador& r) {
    if (const auto* e = std::get_if<respuesta::Error>(&r)) return "Error " + e->texto;
    return "reply " + std::to_string(r.index());
}

bool is_status(const RespuestaTrabajador& r) { return std::holds_alternative<respuesta::Estado>(r); }

bool is_error(const RespuestaTrabajador& r, bool lost) {
    const auto* e = std::get_if<respuesta::Error>(&r);
    return e && e->conexion_perdida == lost;
}

// A fake service that answers every request with an idle status.
client::testing::FakeServiceOptions status_only() {
    return {client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()}, 0};
}

TEST_F(Worker, LostServiceIsReopenedOnlyWhenARequestArrives) {
    // Without the service, local mode must fail too: a rule that does not
    // compile stops the engine.
    write_config({{"engine", {"allow_unsigned_signatures = true"}}});
    write_file(root() + "/signatures/roto.yar", "rule roto { condition: nada_de_esto }\n");
    ASSERT_EQ(::chmod((root() + "/signatures/roto.yar").c_str(), 0644), 0);

    std::optional<FakeService> first;
    first.emplace(status_only());
    start();
    EXPECT_TRUE(is_status(ask(peticion::Estado{})));
    EXPECT_EQ(first->connections(), 1);
    first.reset();

    // The send on the dead connection fails: flagged, and the session closed.
    EXPECT_TRUE(is_error(ask(peticion::Estado{}), true));
    // Reopening fails: the request is answered and not performed.
    EXPECT_TRUE(is_error(ask(peticion::Estado{}), true));

    FakeService second(status_only());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(second.connections(), 0) << "no retry without a request";
    {
        const RespuestaTrabajador r = ask(peticion::Estado{});
        EXPECT_TRUE(is_status(r)) << describe(r);
    }
    EXPECT_EQ(second.connections(), 1);
}

// Once the worker has had the service, losing it never turns into work in
// the window's own process, though the engine would open there: that
// status (no real-time protection) would read as the machine's. Each
// request says the service is gone until it is back.
TEST_F(Worker, LostServiceIsNotReplacedByTheEngineInProcess) {
    std::optional<FakeService> first;
    first.emplace(status_only());
    start();
    EXPECT_TRUE(is_status(ask(peticion::Estado{})));
    first.reset();
    for (int i = 0; i < 3; ++i) {
        const RespuestaTrabajador r = ask(peticion::Estado{});
        ASSERT_TRUE(is_error(r, true)) << i << ": " << describe(r);
        EXPECT_TRUE(std::get<respuesta::Error>(r).sin_servicio) << i;
    }
    FakeService second(status_only());
    {
        const RespuestaTrabajador r = ask(peticion::Estado{});
        EXPECT_TRUE(is_status(r)) << describe(r);
    }
    EXPECT_EQ(second.connections(), 1);
}

// Without the service the worker goes on in its own process, but the
// engine there is not the machine's protection: its status is answered as
// the service's absence, in the window's words, and what only the service
// does likewise (the firewall's state, marked as the firewall page's).
// Once the service is there again the next request goes to it, and with
// `local` (the window started without the service on purpose, its status
// that of the process) never.
TEST_F(Worker, ServiceThatComesBackIsUsedAgainUnlessLocalWasAskedFor) {
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local);
        start(local);
        {
            const RespuestaTrabajador r = ask(peticion::Estado{});
            if (local) {
                EXPECT_TRUE(is_status(r)) << describe(r);
            } else {
                ASSERT_TRUE(is_error(r, false)) << describe(r);
                EXPECT_TRUE(std::get<respuesta::Error>(r).sin_servicio);
                EXPECT_FALSE(std::get<respuesta::Error>(r).cortafuegos);
                EXPECT_EQ(std::get<respuesta::Error>(r).texto, i18n::t("gui.no_service"));
            }
        }
        {
            const RespuestaTrabajador r = ask(peticion::EstadoCortafuegos{});
            ASSERT_TRUE(is_error(r, false)) << describe(r);
            EXPECT_TRUE(std::get<respuesta::Error>(r).sin_servicio);
            EXPECT_TRUE(std::get<respuesta::Error>(r).cortafuegos);
            EXPECT_EQ(std::get<respuesta::Error>(r).texto, i18n::t("gui.no_service"));
        }
        FakeService back({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()}, 0});
        for (int i = 0; i < 2; ++i) {
            const RespuestaTrabajador r = ask(peticion::Estado{});
            EXPECT_TRUE(is_status(r)) << describe(r);
        }
        EXPECT_EQ(back.connections(), local ? 0 : 1);
        stop();
    }
}

TEST_F(Worker, ServiceClosingWhileAReplyIsAwaitedKeepsTheConnection) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::hang_up(), ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()},
                      0});
    start();
    const RespuestaTrabajador r = ask(peticion::Estado{});
    ASSERT_TRUE(is_error(r, false));
    EXPECT_EQ(std::get<respuesta::Error>(r).texto, i18n::t("conn.daemon_closed"));
    // The next request finds the socket closed and goes over a new
    // connection.
    {
        const RespuestaTrabajador r = ask(peticion::Estado{});
        EXPECT_TRUE(is_status(r)) << describe(r);
    }
    EXPECT_EQ(fake.connections(), 2);
}

TEST_F(Worker, FirewallApplyMessageByState) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    struct Case {
        const char* name;
        std::string estado;
        std::string mensaje;
    };
    const std::vector<Case> cases = {
        {"error", estado_json(R"(true,"pendiente_segundos":45,"error":"nft falló")"),
         i18n::t("fw.apply_failed", {{"error", "nft falló"}})},
        {"pending while active", estado_json(R"(true,"pendiente_segundos":45,"error":null)"),
         i18n::t("gui.fw.pending_confirm", {{"secs", "45"}})},
        {"active", estado_json(R"(true,"pendiente_segundos":null,"error":null)"), i18n::t("fw.applied")},
        {"off", estado_json(R"(false,"pendiente_segundos":null,"error":null)"), i18n::t("fw.off")},
    };
    std::vector<ScriptedReply> script;
    for (const Case& c : cases)
        script.push_back(ScriptedReply::reply(client::testing::ok_reply(c.estado)).for_cmd("firewall_apply"));
    FakeService fake({client::kSocketPath, std::move(script), 0});
    start();
    for (const Case& c : cases) {
        const RespuestaTrabajador r = ask(peticion::AplicarCortafuegos{{Op::Activar, "", "", -1, true}});
        const auto* fw = std::get_if<respuesta::Cortafuegos>(&r);
        ASSERT_NE(fw, nullptr) << c.name;
        EXPECT_EQ(fw->mensaje, c.mensaje) << c.name;
    }
    auto loaded = config::load_config(kInstalled);
    ASSERT_TRUE(loaded.is_ok());
    EXPECT_TRUE(loaded->firewall.enabled);
}

// An exception typed "<address> hasta <end>" in the window is a temporary
// one, as in the command line; one past the kernel's cap is refused.
TEST_F(Worker, TemporaryExceptionTypedInTheWindow) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(estado_json(
                                                R"(true,"pendiente_segundos":null,"error":null)")))
                                                .repeated()},
                      0});
    start();
    const RespuestaTrabajador r =
        ask(peticion::AplicarCortafuegos{{Op::Agregar, "excepciones", "192.0.2.67 hasta 2099-01-01T10:00", -1, false}});
    EXPECT_TRUE(is_error(r, false)) << "beyond 49 days";
    const RespuestaTrabajador ok = ask(peticion::AplicarCortafuegos{
        {Op::Agregar, "excepciones", "192.0.2.67 until " + std::string(civil_in_a_day()), -1, false}});
    EXPECT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(ok));
    auto loaded = config::load_config(kInstalled);
    ASSERT_TRUE(loaded.is_ok());
    EXPECT_EQ(loaded->firewall.excepciones_temporales,
              std::vector<std::string>{"192.0.2.67 hasta " + std::string(civil_in_a_day())});
    EXPECT_TRUE(loaded->firewall.excepciones.empty());
}

// An edit asked while the service is not there (lost after it answered,
// or never reached) is saved to the file all the same, and the reply says
// it applies when the service starts; a firewall edit whose service went
// away between the save and the apply says the same, not only the loss.
TEST_F(Worker, EditsWithoutTheServiceAreSavedForItsStart) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    const std::string saved = i18n::t("gui.saved_service_down");
    auto rules = [] {
        auto c = config::load_config(kInstalled);
        return c.is_ok() ? c->firewall.reglas : std::vector<std::string>{};
    };
    auto contains = [](const std::vector<std::string>& v, const std::string& x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    auto says_saved = [&](const RespuestaTrabajador& r) {
        const auto* h = std::get_if<respuesta::Hecho>(&r);
        return h && h->texto == saved;
    };

    // Never reached.
    start();
    EXPECT_TRUE(says_saved(ask(peticion::AplicarCortafuegos{{Op::Agregar, "reglas", "permitir entrada tcp puerto 81", -1, false}})));
    EXPECT_TRUE(contains(rules(), "permitir entrada tcp puerto 81"));
    stop();

    // Lost: the status went through, then the service is gone. The first
    // edit finds it gone only at the apply, after the save; the next ones
    // after the loss was seen.
    std::optional<FakeService> fake;
    fake.emplace(status_only());
    start();
    EXPECT_TRUE(is_status(ask(peticion::Estado{})));
    fake.reset();
    {
        const RespuestaTrabajador r =
            ask(peticion::AplicarCortafuegos{{Op::Agregar, "reglas", "permitir entrada tcp puerto 82", -1, false}});
        EXPECT_TRUE(says_saved(r)) << describe(r);
        EXPECT_TRUE(contains(rules(), "permitir entrada tcp puerto 82"));
    }
    EXPECT_TRUE(is_error(ask(peticion::Estado{}), true));
    {
        const RespuestaTrabajador r =
            ask(peticion::AplicarCortafuegos{{Op::Agregar, "reglas", "permitir entrada tcp puerto 83", -1, false}});
        EXPECT_TRUE(says_saved(r)) << describe(r);
        EXPECT_TRUE(contains(rules(), "permitir entrada tcp puerto 83"));
    }
    {
        const RespuestaTrabajador r = ask(peticion::GuardarAjustes{{{"firewall.enabled", "true", std::nullopt}}});
        EXPECT_TRUE(says_saved(r)) << describe(r);
        auto c = config::load_config(kInstalled);
        ASSERT_TRUE(c.is_ok());
        EXPECT_TRUE(c->firewall.enabled);
    }
    stop();
}

TEST_F(Worker, UnwritableFileIsAnErrorAndTheFirewallIsNotApplied) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(estado_json(
                                                R"(true,"pendiente_segundos":null,"error":null)")))
                                                .repeated()},
                      0});
    // A folder where the file should be: it can be read neither before nor
    // replaced after.
    ASSERT_EQ(::unlink(kInstalled.c_str()), 0);
    ASSERT_EQ(::mkdir(kInstalled.c_str(), 0755), 0);
    start();
    const RespuestaTrabajador r = ask(peticion::AplicarCortafuegos{{Op::Agregar, "reglas", "permitir entrada tcp puerto 80", -1, false}});
    EXPECT_TRUE(is_error(r, false));
    // The session stays open and nothing but the status was ever asked.
    EXPECT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(ask(peticion::EstadoCortafuegos{})));
    for (const auto& req : fake.requests()) EXPECT_EQ(req.bytes.find("firewall_apply"), std::string::npos) << req.bytes;
    EXPECT_EQ(fake.connections(), 1);
}

TEST_F(Worker, ServiceModeWithAnotherFileSavesButAppliesNothing) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()}, 0});
    const std::string other = root() + "/otro.toml";
    write_file(other, test_config_text(root()));
    auto [window, ends] = make_canales();
    std::thread t = iniciar_trabajador(std::move(ends), other, false);
    auto ask_other = [&](PeticionTrabajador p) {
        EXPECT_FALSE(window.peticiones.send(std::move(p)).has_value());
        return std::move(*window.respuestas.recv_timeout(std::chrono::seconds(20)).value);
    };
    const RespuestaTrabajador fw = ask_other(peticion::AplicarCortafuegos{{Op::Activar, "", "", -1, true}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Hecho>(fw));
    EXPECT_EQ(std::get<respuesta::Hecho>(fw).texto, i18n::t("cli.config.save_pending"));
    const RespuestaTrabajador saved = ask_other(peticion::GuardarAjustes{{{"realtime.workers", "3"}}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Hecho>(saved));
    EXPECT_EQ(std::get<respuesta::Hecho>(saved).texto, i18n::t("cli.config.save_pending"));
    window.peticiones.reset();
    t.join();

    auto loaded = config::load_config(other);
    ASSERT_TRUE(loaded.is_ok());
    EXPECT_TRUE(loaded->firewall.enabled);
    EXPECT_EQ(loaded->realtime.workers, 3u);
    EXPECT_TRUE(fake.requests().empty());
}

// The window's save of one key leaves an administrator's file as written,
// that key's line aside: comments, order and the keys left unset stay.
TEST_F(Worker, SaveFromTheWindowChangesTheAdministratorsFileByThatKeyAlone) {
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()}, 0});
    const std::string other = root() + "/otro.toml";
    const std::string admin = "# Site settings, kept by hand.\n" + test_config_text(root()) + "# end\n";
    write_file(other, admin);
    auto [window, ends] = make_canales();
    std::thread t = iniciar_trabajador(std::move(ends), other, false);
    EXPECT_FALSE(window.peticiones.send(peticion::GuardarAjustes{{{"realtime.enabled", "true"}}}).has_value());
    const RespuestaTrabajador saved = std::move(*window.respuestas.recv_timeout(std::chrono::seconds(20)).value);
    window.peticiones.reset();
    t.join();
    ASSERT_TRUE(std::holds_alternative<respuesta::Hecho>(saved)) << describe(saved);
    std::string expected = admin;
    expected.replace(expected.find("[realtime]\nenabled = false") + 11, 15, "enabled = true");
    EXPECT_EQ(read_file(other), expected);
}

TEST_F(Worker, SaveWithFirewallChangesAppliesInsteadOfReloading) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(client::testing::ok_reply(estado_json(
                                                R"(true,"pendiente_segundos":null,"error":null)")))
                           .for_cmd("firewall_apply"),
                       ScriptedReply::reply(client::testing::ok_reply(R"("recargado")")).for_cmd("reload").repeated()},
                      0});
    start();
    const RespuestaTrabajador plain = ask(peticion::GuardarAjustes{{{"realtime.workers", "3"}}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Hecho>(plain));
    EXPECT_EQ(std::get<respuesta::Hecho>(plain).texto, i18n::t("gui.settings.saved"));
    const RespuestaTrabajador fw = ask(peticion::GuardarAjustes{{{"firewall.enabled", "true"}}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(fw));
    std::vector<std::string> cmds;
    for (const auto& req : fake.requests()) cmds.push_back(req.bytes);
    EXPECT_EQ(cmds, (std::vector<std::string>{R"({"cmd":"reload"})", R"({"cmd":"firewall_apply"})"}));

    // A key the settings refuse leaves the file as it was.
    const std::string before = read_file(kInstalled);
    EXPECT_TRUE(is_error(ask(peticion::GuardarAjustes{{{"realtime.workers", "muchos"}}}), false));
    EXPECT_EQ(read_file(kInstalled), before);
}

TEST_F(Worker, RemovalOfAnEntryNoLongerThereShowsTheCurrentState) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    write_config({{"firewall", {R"(excepciones = ["192.0.2.1"])"}}});
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(client::testing::ok_reply(estado_json(
                                                R"(false,"pendiente_segundos":null,"error":null)")))
                           .repeated()},
                      0});
    start();
    const std::string before = read_file(kInstalled);
    const RespuestaTrabajador r = ask(peticion::AplicarCortafuegos{{Op::Quitar, "excepciones", "192.0.2.9", 0, false}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(r));
    EXPECT_FALSE(std::get<respuesta::Cortafuegos>(r).mensaje.has_value());
    EXPECT_EQ(read_file(kInstalled), before);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].bytes, R"({"cmd":"firewall_status"})");

    // An index past the list's end (the list shrank meanwhile) removes
    // nothing either, and applies nothing.
    const RespuestaTrabajador past =
        ask(peticion::AplicarCortafuegos{{Op::Quitar, "excepciones", "192.0.2.1", 1, false}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(past)) << describe(past);
    EXPECT_FALSE(std::get<respuesta::Cortafuegos>(past).mensaje.has_value());
    EXPECT_EQ(read_file(kInstalled), before);
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[1].bytes, R"({"cmd":"firewall_status"})");
}

TEST(ChangedKeys, ProfilesAreMadeAgainWholeInTheirPlace) {
    config::Config file = config::config_default();
    file.realtime.watched_paths = {"/srv/datos"};
    file.realtime.max_file_size_mb = 7;
    file.engine.detect_pua = false;
    const std::vector<peticion::CambioAjuste> cambios = {
        {"realtime.max_file_size_mb", "128", std::nullopt},
        {{}, {}, config::Perfil::ServidorCorreo},
        {"engine.detect_pua", "si", std::nullopt},
    };
    config::Config c = file;
    ASSERT_TRUE(aplicar_cambios(c, cambios).is_ok());
    config::Config want = config::aplicar_perfil(config::Perfil::ServidorCorreo, file);
    want.engine.detect_pua = true;
    EXPECT_EQ(c, want);
    // The site's own folder stays, the profile's are added after it.
    EXPECT_EQ(c.realtime.watched_paths.front(), "/srv/datos");
    EXPECT_EQ(c.general.profile, "servidor_correo");
}

TEST_F(Worker, DispatchArms) {
    struct Case {
        const char* name;
        std::function<PeticionTrabajador()> request;
        std::string reply;        // the fake's answer
        std::string sent;         // what the service must receive
        std::string want;         // the reply's text, or its kind
    };
    const std::vector<Case> cases = {
        {"restore", [] { return peticion::RestaurarCuarentena{"abc"}; }, client::testing::ok_reply(R"("/home/x/f")"),
         R"({"cmd":"quarantine_restore","id":"abc","dest":null,"overwrite":false})",
         i18n::t("cli.quarantine.restored", {{"path", "/home/x/f"}})},
        {"delete", [] { return peticion::EliminarCuarentena{"abc"}; }, client::testing::ok_reply(R"("borrado")"),
         R"({"cmd":"quarantine_delete","id":"abc"})", i18n::t("gui.quarantine.deleted")},
        {"update", [] { return peticion::ActualizarFirmas{}; }, client::testing::ok_reply(R"("al día")"),
         R"({"cmd":"update_now"})", "al día"},
        {"confirm", [] { return peticion::ConfirmarCortafuegos{}; },
         client::testing::ok_reply(estado_json(R"(true,"pendiente_segundos":null,"error":null)")),
         R"({"cmd":"firewall_confirm"})", i18n::t("fw.confirmed")},
        {"revert", [] { return peticion::RevertirCortafuegos{}; },
         client::testing::ok_reply(estado_json(R"(true,"pendiente_segundos":null,"error":null)")),
         R"({"cmd":"firewall_revert"})", i18n::t("fw.reverted")},
        {"refused", [] { return peticion::EliminarCuarentena{"zzz"}; }, client::testing::error_reply("no existe"),
         R"({"cmd":"quarantine_delete","id":"zzz"})", "error no existe"},
    };
    std::vector<ScriptedReply> script;
    for (const Case& c : cases) script.push_back(ScriptedReply::reply(c.reply));
    FakeService fake({client::kSocketPath, std::move(script), 0});
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const RespuestaTrabajador r = ask(c.request());
        std::string got;
        if (const auto* h = std::get_if<respuesta::Hecho>(&r)) got = h->texto;
        if (const auto* f = std::get_if<respuesta::Cortafuegos>(&r)) got = f->mensaje.value_or("");
        if (const auto* e = std::get_if<respuesta::Error>(&r)) got = "error " + e->texto;
        EXPECT_EQ(got, c.want) << c.name;
        const auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), i + 1) << c.name;
        EXPECT_EQ(reqs[i].bytes, c.sent) << c.name;
    }
}

TEST_F(Worker, C2RemovalThenStatus) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(client::testing::ok_reply("true")).for_cmd("firewall_c2_remove"),
                       ScriptedReply::reply(client::testing::error_reply("sin estado")).for_cmd("firewall_status"),
                       ScriptedReply::reply(client::testing::ok_reply("true")).for_cmd("firewall_c2_remove"),
                       ScriptedReply::reply(client::testing::ok_reply(estado_json(
                                                R"(true,"pendiente_segundos":null,"error":null)")))
                           .for_cmd("firewall_status")},
                      0});
    start();
    // The removal worked but the status read did not: that failure is the reply.
    const RespuestaTrabajador bad = ask(peticion::QuitarC2{"203.0.113.9"});
    ASSERT_TRUE(is_error(bad, false));
    EXPECT_EQ(std::get<respuesta::Error>(bad).texto, "sin estado");
    const RespuestaTrabajador good = ask(peticion::QuitarC2{"203.0.113.9"});
    ASSERT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(good));
    EXPECT_EQ(std::get<respuesta::Cortafuegos>(good).mensaje, i18n::t("fw.c2.removed", {{"ip", "203.0.113.9"}}));
}

TEST_F(Worker, ClosingTheWindowLeavesQueuedRequestsUnperformed) {
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(client::testing::ok_reply(kStatus)).repeated()}, 0});
    auto [window, ends] = make_canales();
    // Queued before the worker starts, then the window goes.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(window.peticiones.send(peticion::Estado{}).has_value());
    window.peticiones.reset();
    std::thread t = iniciar_trabajador(std::move(ends), kInstalled, false);
    t.join();
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Worker, EditsAndChangedKeysSaveAgainstTheRealService) {
    if (!testing::own_network_namespace) GTEST_SKIP() << "needs a network namespace of its own";
    using Op = peticion::EdicionCortafuegos::Operacion;
    using namespace std::chrono_literals;
    write_config({{"engine", {"allow_unsigned_signatures = true"}}});
    std::optional<service::testing::ServiceProcess> service;
    ASSERT_TRUE(start_service(service));
    start();
    auto status = [&]() -> std::optional<records::Status> {
        const RespuestaTrabajador r = ask(peticion::Estado{});
        if (const auto* e = std::get_if<respuesta::Estado>(&r)) return e->status;
        ADD_FAILURE() << describe(r);
        return std::nullopt;
    };
    const auto before = status();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->hash_signatures, 0u);

    // Two edits sent back to back: the second starts from the file the
    // first wrote.
    const std::string first = "permitir entrada tcp puerto 80";
    const std::string second = "permitir entrada tcp puerto 443";
    for (const std::string& rule : {first, second})
        ASSERT_FALSE(window_->peticiones.send(peticion::AplicarCortafuegos{{Op::Agregar, "reglas", rule, -1, false}})
                         .has_value());
    for (int i = 0; i < 2; ++i) {
        auto got = window_->respuestas.recv_timeout(60s);
        ASSERT_TRUE(got.value.has_value());
        EXPECT_TRUE(std::holds_alternative<respuesta::Cortafuegos>(*got.value)) << describe(*got.value);
    }

    // A signature the reload will pick up shows that it happened.
    write_file(root() + "/signatures/uno.hdb", std::string(64, 'a') + "\tPrueba\n");
    ASSERT_EQ(::chmod((root() + "/signatures/uno.hdb").c_str(), 0644), 0);
    const RespuestaTrabajador saved = ask(peticion::GuardarAjustes{{{"realtime.workers", "3"}}});
    ASSERT_TRUE(std::holds_alternative<respuesta::Hecho>(saved)) << describe(saved);
    EXPECT_EQ(std::get<respuesta::Hecho>(saved).texto, i18n::t("gui.settings.saved"));

    const auto read = vorlandmere::testing::run_python(
        "import sys, tomllib\n"
        "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "print(d['realtime']['workers'])\n"
        "print('|'.join(d['firewall']['reglas'][-2:]))\n",
        {}, {kInstalled});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "3\n" + first + "|" + second + "\n");
    const auto after = status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->hash_signatures, 1u);

    stop_service(*service);
}

}  // namespace
}  // namespace vorlandmere::gui
