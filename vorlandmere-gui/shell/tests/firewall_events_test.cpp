// The firewall page and the events page as their replies leave them: the
// state line, detail and notes, the countdown and its page switch, the lists
// read from the configuration file, and the rows of the events list.
#include "vorlandmere/gui/apply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/gui/worker.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::gui {
namespace {

using i18n::Lang;
using nlohmann::ordered_json;

// A window with one request in flight, given one reply.
struct Page {
    RootState w;
    Requests out{[](PeticionTrabajador) { return true; }};
    std::string config_path = "/nonexistent/vorlandmere-anv.toml";
    config::Config* working = nullptr;

    // A firewall reply carries the file as the worker reads it with the
    // state: here, as it is when the reply is applied, unless given.
    void apply(RespuestaTrabajador reply, Lang lang = Lang::En) {
        if (auto* c = std::get_if<respuesta::Cortafuegos>(&reply); c && !c->archivo)
            c->archivo = seccion_cortafuegos(config_path);
        out.send(w, peticion::EstadoCortafuegos{});
        aplicar_respuesta(w, out, std::move(reply), lang, config_path, working);
    }
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

TEST(FirewallReply, StateLineNotesAndCountdown) {
    const Lang L = Lang::En;
    const std::string no_nft = i18n::tr(L, "fw.no_nft"), error = i18n::tr(L, "fw.error") + ": nft: exit 1";
    // A reverted change is no note: it has a card of its own (`fw_reverted`)
    // that can apply it again, where the note sent the user to the command
    // line.
    struct Case {
        const char* name;
        bool habilitado, activo, sin_confirmar, nft;
        std::optional<uint64_t> pendiente;
        std::optional<std::string> error;
        const char* state;
        std::vector<std::string> notes;
        int32_t countdown;
        bool reverted = false;
    };
    const Case cases[] = {
        {"active", true, true, false, true, {}, {}, "fw.state.on", {}, -1},
        {"enabled, not loaded", true, false, false, true, {}, {}, "fw.state.on_not_loaded", {}, -1},
        {"reverted, nothing pending", true, false, true, true, {}, {}, "fw.state.off", {}, -1, true},
        {"unconfirmed, pending", true, false, true, true, 45, {}, "fw.state.off", {}, 45},
        {"error and no nft", false, false, false, false, {}, "nft: exit 1", "fw.state.off", {error, no_nft}, -1},
        {"reverted, error and no nft", true, false, true, false, {}, "nft: exit 1", "fw.state.off", {error, no_nft}, -1,
         true},
        {"largest countdown", true, true, false, true, (uint64_t{1} << 31) - 1, {}, "fw.state.on", {}, 2147483647},
        {"countdown past 32 bits", true, true, false, true, uint64_t{1} << 31, {}, "fw.state.on", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        records::FirewallEstado e;
        e.habilitado = c.habilitado;
        e.activo = c.activo;
        e.sin_confirmar = c.sin_confirmar;
        e.nft_disponible = c.nft;
        e.pendiente_segundos = c.pendiente;
        e.error = c.error;
        p.apply(respuesta::Cortafuegos{{}, e}, L);
        EXPECT_EQ(p.w.fw_state_line,
                  i18n::tr_args(L, "gui.fw.state_line", {{"title", i18n::tr(L, "fw.title")}, {"state", i18n::tr(L, c.state)}}));
        EXPECT_EQ(p.w.fw_notes, join_lines(c.notes));
        EXPECT_EQ(p.w.fw_countdown, c.countdown);
        EXPECT_EQ(p.w.fw_reverted, c.reverted);
        EXPECT_EQ(p.w.fw_enabled, c.habilitado);
        EXPECT_EQ(p.w.fw_active, c.activo);
        EXPECT_EQ(p.w.busy_count, 0);
    }
    // The catalog's own words, so the table above compares real texts.
    Page p;
    records::FirewallEstado e;
    e.habilitado = e.activo = e.nft_disponible = true;
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::Es);
    EXPECT_EQ(p.w.fw_state_line, "Firewall: ACTIVO");
}

TEST(FirewallReply, DetailIsTwoLinesWhileActiveElseEmpty) {
    records::FirewallEstado e;
    e.habilitado = e.activo = e.nft_disponible = true;
    e.modo = "principal";
    e.reglas = 12;
    e.excepciones = 3;
    e.c2 = 1;
    Page p;
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::Es);
    EXPECT_EQ(p.w.fw_detail,
              "modo: principal (filtra todo el tr\u00E1fico)\n"
              "12 reglas \u00B7 3 excepciones \u00B7 1 servidor de control de malware bloqueado");

    e.modo = "complementario";
    e.otros = {"firewalld", "ufw"};
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::En);
    const std::string first = i18n::tr(Lang::En, "fw.mode") + ": " + i18n::tr(Lang::En, "fw.mode.complementary") +
                              " \u2014 " + i18n::tr(Lang::En, "fw.others") + ": firewalld, ufw";
    EXPECT_EQ(p.w.fw_detail.substr(0, p.w.fw_detail.find('\n')), first);

    e.activo = false;
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::Es);
    EXPECT_EQ(p.w.fw_detail, "");
}

TEST(FirewallReply, PendingChangeBringsTheFirewallPage) {
    records::FirewallEstado e;
    e.habilitado = e.activo = e.nft_disponible = true;
    e.pendiente_segundos = 45;
    Page p;
    p.w.page = kPageEvents;
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::En);
    EXPECT_EQ(p.w.page, kPageFirewall);
    EXPECT_EQ(p.w.fw_countdown, 45);
    EXPECT_EQ(p.w.fw_pending_text, i18n::tr_args(Lang::En, "gui.fw.pending_confirm", {{"secs", "45"}}));
    EXPECT_NE(p.w.fw_pending_text.find("45"), std::string::npos);

    // Nothing pending: the page stays, the countdown stops and the last
    // pending text is kept for the page to hide.
    const std::string pending = p.w.fw_pending_text;
    e.pendiente_segundos.reset();
    p.w.page = kPageEvents;
    p.apply(respuesta::Cortafuegos{{}, e}, Lang::En);
    EXPECT_EQ(p.w.page, kPageEvents);
    EXPECT_EQ(p.w.fw_countdown, -1);
    EXPECT_EQ(p.w.fw_pending_text, pending);
}

// The notice an apply leaves while its change is pending follows the
// banner's seconds and goes with the pending state, whichever way it ends.
TEST(FirewallReply, PendingNoticeFollowsTheBannerAndEndsWithIt) {
    const Lang L = Lang::En;
    const auto pending = [&](uint64_t secs) {
        return i18n::tr_args(L, "gui.fw.pending_confirm", {{"secs", std::to_string(secs)}});
    };
    records::FirewallEstado on;
    on.habilitado = on.activo = on.nft_disponible = true;
    records::FirewallEstado waiting = on;
    waiting.pendiente_segundos = 60;
    records::FirewallEstado reverted = on;
    reverted.activo = false;
    reverted.sin_confirmar = true;

    struct Case {
        const char* name;
        // The reply that ends the pending state, with its message.
        std::optional<std::string> mensaje;
        records::FirewallEstado end;
        std::string notice;
        bool is_error;
    };
    const Case cases[] = {
        {"reverted by itself", std::nullopt, reverted, i18n::tr(L, "gui.fw.self_reverted"), true},
        {"confirmed elsewhere", std::nullopt, on, i18n::tr(L, "fw.confirmed"), false},
        {"confirmed here", i18n::tr(L, "fw.confirmed"), on, i18n::tr(L, "fw.confirmed"), false},
        {"reverted here", i18n::tr(L, "fw.reverted"), reverted, i18n::tr(L, "fw.reverted"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.apply(respuesta::Cortafuegos{pending(60), waiting}, L);
        EXPECT_EQ(p.w.message_text, pending(60));
        // The status polls that move the banner carry no message.
        waiting.pendiente_segundos = 41;
        p.apply(respuesta::Cortafuegos{std::nullopt, waiting}, L);
        EXPECT_EQ(p.w.message_text, p.w.fw_pending_text);
        EXPECT_EQ(p.w.message_text, pending(41));
        waiting.pendiente_segundos = 60;

        p.apply(respuesta::Cortafuegos{c.mensaje, c.end}, L);
        EXPECT_EQ(p.w.fw_countdown, -1);
        EXPECT_EQ(p.w.message_text, c.notice);
        EXPECT_EQ(p.w.message_is_error, c.is_error);
        // Ended once: a later poll leaves the line alone.
        p.w.message_text = "later";
        p.apply(respuesta::Cortafuegos{std::nullopt, c.end}, L);
        EXPECT_EQ(p.w.message_text, "later");
    }

    // A message written over the pending notice meanwhile is not replaced.
    Page p;
    p.apply(respuesta::Cortafuegos{pending(60), waiting}, L);
    p.w.message_text = "saved";
    p.apply(respuesta::Cortafuegos{std::nullopt, waiting}, L);
    p.apply(respuesta::Cortafuegos{std::nullopt, reverted}, L);
    EXPECT_EQ(p.w.message_text, "saved");
}

// After a revert the entries the window saw added since the lists were last
// in force are listed as not in force, in the words the lists use.
TEST(FirewallReply, RevertedEntriesAreTheOnesNotInForce) {
    testing::TempDir dir;
    Page p;
    p.config_path = dir / "vorlandmere-anv.toml";
    const auto write = [&](const char* rules, const char* blocked) {
        std::ofstream(p.config_path, std::ios::trunc)
            << "[firewall]\nreglas = [" << rules << "]\nbloqueadas = [" << blocked << "]\n";
    };
    records::FirewallEstado on;
    on.habilitado = on.activo = on.nft_disponible = true;
    records::FirewallEstado waiting = on;
    waiting.pendiente_segundos = 60;
    waiting.sin_confirmar = true;
    records::FirewallEstado reverted = on;
    reverted.activo = false;
    reverted.sin_confirmar = true;

    write(R"("permitir entrada tcp puerto 22")", R"("203.0.113.7")");
    p.apply(respuesta::Cortafuegos{std::nullopt, on}, Lang::En);
    EXPECT_FALSE(p.w.fw_reverted);
    write(R"("permitir entrada tcp puerto 22", "permitir entrada tcp puerto 8080")", R"("203.0.113.7", "198.51.100.9")");
    p.apply(respuesta::Cortafuegos{std::nullopt, waiting}, Lang::En);
    EXPECT_FALSE(p.w.fw_reverted) << "pending is not reverted yet";
    EXPECT_TRUE(p.w.fw_not_in_force.empty());

    p.apply(respuesta::Cortafuegos{std::nullopt, reverted}, Lang::En);
    EXPECT_TRUE(p.w.fw_reverted);
    EXPECT_EQ(p.w.fw_not_in_force,
              (std::vector<std::string>{client::describir_regla("permitir entrada tcp puerto 8080", false), "198.51.100.9"}));
    EXPECT_EQ(p.w.fw_rules.size(), 2u) << "the lists still show the saved file";

    // Applied again and confirmed: in force, nothing listed.
    p.apply(respuesta::Cortafuegos{std::nullopt, on}, Lang::En);
    EXPECT_FALSE(p.w.fw_reverted);
    EXPECT_TRUE(p.w.fw_not_in_force.empty());

    // A window that never saw the lists in force lists nothing it cannot
    // know, but still says the saved lists are not in force.
    Page fresh;
    fresh.config_path = p.config_path;
    fresh.apply(respuesta::Cortafuegos{std::nullopt, reverted}, Lang::En);
    EXPECT_TRUE(fresh.w.fw_reverted);
    EXPECT_TRUE(fresh.w.fw_not_in_force.empty());

    // A service that puts the file back to the confirmed section on a
    // revert says so with "revertido": what was reverted is what the
    // window saw pending, and it is what "apply again" writes back.
    Page restoring;
    restoring.config_path = dir / "restored.toml";
    const auto write_to = [&](const char* rules) {
        std::ofstream(restoring.config_path, std::ios::trunc) << "[firewall]\nreglas = [" << rules << "]\n";
    };
    records::FirewallEstado restored = on;
    restored.activo = false;
    restored.revertido = true;
    write_to(R"("permitir entrada tcp puerto 22")");
    restoring.apply(respuesta::Cortafuegos{std::nullopt, on}, Lang::En);
    write_to(R"("permitir entrada tcp puerto 22", "permitir entrada tcp puerto 8080")");
    restoring.apply(respuesta::Cortafuegos{std::nullopt, waiting}, Lang::En);
    write_to(R"("permitir entrada tcp puerto 22")");
    restoring.apply(respuesta::Cortafuegos{std::nullopt, restored}, Lang::En);
    EXPECT_TRUE(restoring.w.fw_reverted);
    EXPECT_EQ(restoring.w.fw_not_in_force,
              (std::vector<std::string>{client::describir_regla("permitir entrada tcp puerto 8080", false)}));
    ASSERT_TRUE(restoring.w.fw_pending_lists);
    EXPECT_EQ(restoring.w.fw_pending_lists->reglas,
              (std::vector<std::string>{"permitir entrada tcp puerto 22", "permitir entrada tcp puerto 8080"}));
    // Confirmed later: nothing is left to apply again.
    restoring.apply(respuesta::Cortafuegos{std::nullopt, on}, Lang::En);
    EXPECT_FALSE(restoring.w.fw_reverted);
    EXPECT_FALSE(restoring.w.fw_pending_lists);
}

// A change seen pending and reverted before the window applied the reply:
// what counts is the file as the worker read it with the pending state,
// not the file as the revert left it.
TEST(FirewallReply, ThePendingListsAreTheFileReadWithTheState) {
    testing::TempDir dir;
    Page p;
    p.config_path = dir / "vorlandmere-anv.toml";
    const auto lists = [](std::vector<std::string> rules) {
        config::Firewall f;
        f.reglas = std::move(rules);
        return f;
    };
    const config::Firewall confirmed = lists({"permitir entrada tcp puerto 22"});
    const config::Firewall changed = lists({"permitir entrada tcp puerto 22", "permitir entrada tcp puerto 8080"});
    records::FirewallEstado on;
    on.habilitado = on.activo = on.nft_disponible = true;
    records::FirewallEstado waiting = on;
    waiting.pendiente_segundos = 0;
    records::FirewallEstado reverted = on;
    reverted.activo = false;
    reverted.revertido = true;
    // The file on disk is already the confirmed one again.
    std::ofstream(p.config_path, std::ios::trunc) << "[firewall]\nreglas = [\"permitir entrada tcp puerto 22\"]\n";

    p.apply(respuesta::Cortafuegos{std::nullopt, on, confirmed});
    p.apply(respuesta::Cortafuegos{std::nullopt, waiting, changed});
    p.apply(respuesta::Cortafuegos{std::nullopt, reverted, confirmed});
    EXPECT_TRUE(p.w.fw_reverted);
    EXPECT_EQ(p.w.fw_not_in_force,
              (std::vector<std::string>{client::describir_regla("permitir entrada tcp puerto 8080", false)}));
    ASSERT_TRUE(p.w.fw_pending_lists);
    EXPECT_EQ(p.w.fw_pending_lists->reglas, changed.reglas) << "what \"apply again\" writes back";
}

// The worker's reading of the file with a firewall state: a state still
// pending goes with the file read before the request, when there is one;
// any other with the file read after.
TEST(FirewallReply, APendingStateGoesWithTheFileReadBeforeTheRequest) {
    records::FirewallEstado on;
    on.habilitado = on.activo = true;
    records::FirewallEstado pending = on;
    pending.pendiente_segundos = 0;
    records::FirewallEstado reverted = on;
    reverted.activo = false;
    reverted.revertido = true;
    const auto lists = [](const char* rule) {
        config::Firewall f;
        f.reglas = {rule};
        return std::optional<config::Firewall>(f);
    };
    const std::optional<config::Firewall> before = lists("before");
    struct Case {
        const char* name;
        records::FirewallEstado estado;
        bool read_before;
        const char* paired;
    };
    const std::vector<Case> cases = {
        {"pending", pending, true, "before"},
        {"pending after a request that wrote the file", pending, false, "after"},
        {"reverted", reverted, true, "after"},
        {"in force", on, true, "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        respuesta::Cortafuegos r{std::nullopt, c.estado};
        leer_con_el_estado(r, c.read_before ? &before : nullptr, [&] { return lists("after"); });
        ASSERT_TRUE(r.archivo);
        EXPECT_EQ(r.archivo->reglas, std::vector<std::string>{c.paired});
    }
    respuesta::Cortafuegos unreadable{std::nullopt, pending};
    const std::optional<config::Firewall> none;
    leer_con_el_estado(unreadable, &none, [&] { return lists("after"); });
    EXPECT_FALSE(unreadable.archivo) << "an unreadable file is not replaced by a later reading";
}

TEST(FirewallReply, MessageOnlyWhenGivenRedWithAnError) {
    records::FirewallEstado e;
    e.nft_disponible = true;
    Page p;
    p.w.message_text = "earlier";
    p.w.message_is_error = true;
    p.apply(respuesta::Cortafuegos{{}, e});
    EXPECT_EQ(p.w.message_text, "earlier");
    EXPECT_TRUE(p.w.message_is_error);

    p.apply(respuesta::Cortafuegos{"applied", e});
    EXPECT_EQ(p.w.message_text, "applied");
    EXPECT_FALSE(p.w.message_is_error);

    e.error = "nft failed";
    p.apply(respuesta::Cortafuegos{"not applied", e});
    EXPECT_EQ(p.w.message_text, "not applied");
    EXPECT_TRUE(p.w.message_is_error);
}

TEST(FirewallReply, ListsFromTheFileAndTheReply) {
    testing::TempDir dir;
    Page p;
    p.config_path = dir / "vorlandmere-anv.toml";
    std::ofstream(p.config_path) << "[firewall]\n"
                                    "reglas = [\"permitir entrada tcp puerto 443\", \"descartar salida  udp\"]\n"
                                    "excepciones = [\"192.168.1.0/24\"]\n"
                                    "bloqueadas = [\"203.0.113.7\", \"198.51.100.0/24\"]\n";
    config::Config working = config::config_default();
    p.working = &working;
    records::FirewallEstado e;
    e.castigados = {"192.0.2.1"};
    e.c2_lista = {"203.0.113.9 2025-01-01", ""};

    for (Lang lang : {Lang::En, Lang::Es}) {
        p.apply(respuesta::Cortafuegos{{}, e}, lang);
        const bool es = lang == Lang::Es;
        EXPECT_EQ(p.w.fw_rules, (std::vector<std::string>{client::describir_regla("permitir entrada tcp puerto 443", es),
                                                          client::describir_regla("descartar salida  udp", es)}));
    }
    EXPECT_EQ(p.w.fw_rules[1], "descartar salida udp");
    EXPECT_EQ(p.w.fw_exceptions, std::vector<std::string>{"192.168.1.0/24"});
    EXPECT_EQ(p.w.fw_blocked, (std::vector<std::string>{"203.0.113.7", "198.51.100.0/24"}));
    EXPECT_EQ(p.w.fw_throttled, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(p.w.fw_c2_rows, (std::vector<C2Row>{{"203.0.113.9", "203.0.113.9 2025-01-01"}, {"", ""}}));
    // The working copy takes the file's firewall section, and only that.
    EXPECT_EQ(working.firewall.bloqueadas, p.w.fw_blocked);
    EXPECT_EQ(working.general, config::config_default().general);

    // A file that cannot be read: no lists (not the defaults, which would
    // look like rules in force), no message, the working copy kept.
    p.config_path = dir.path();
    p.w.message_text = "";
    p.apply(respuesta::Cortafuegos{{}, e});
    EXPECT_TRUE(p.w.fw_rules.empty());
    EXPECT_TRUE(p.w.fw_exceptions.empty());
    EXPECT_TRUE(p.w.fw_blocked.empty());
    EXPECT_EQ(p.w.message_text, "");
    EXPECT_EQ(working.firewall.bloqueadas, (std::vector<std::string>{"203.0.113.7", "198.51.100.0/24"}));
    EXPECT_EQ(p.w.fw_c2_rows.size(), 2u);
}

TEST(C2Rows, FirstWordByUnicodeWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.9\u00A0x", "203.0.113.9"},
        {"  203.0.113.9 y", "203.0.113.9"},
        {"\u3000203.0.113.9\tz", "203.0.113.9"},
        {"203.0.113.9", "203.0.113.9"},
        {"     ", ""},
        {"", ""},
    };
    for (const auto& [line, address] : cases) {
        EXPECT_EQ(c2_row(line), (C2Row{address, line})) << line;
    }
}

ordered_json event(const char* text) { return ordered_json::parse(text); }

TEST(EventRows, PathSplitIntoFileAndFolder) {
    struct Case {
        const char* event;
        const char* file;
        const char* folder;
    };
    const Case cases[] = {
        {R"j({"path": "/srv/a/b.bin"})j", "b.bin", "/srv/a"},
        {R"j({"path": "/x"})j", "x", "/"},
        {R"j({"path": "x"})j", "x", ""},
        {R"j({"path": "/srv/"})j", "/srv/", ""},
        {R"j({"path": ""})j", "", ""},
        {R"j({"path": 17})j", "", ""},
        {R"j({})j", "", ""},
        {R"j([1, 2])j", "", ""},
        {R"j({"path": "/tmp/evil\nname"})j", "evil\\nname", "/tmp"},
        {R"j({"path": "/tmp/a\u001b[2J/b"})j", "b", "/tmp/a\\x1B[2J"},
    };
    for (const Case& c : cases) {
        const EventRow row = event_row(event(c.event), Lang::En);
        EXPECT_EQ(row.file_name, c.file) << c.event;
        EXPECT_EQ(row.folder, c.folder) << c.event;
    }
}

// A rootkit check's event from a service in another language: the check's
// title in the window's, and its process line shown as one process, not
// split at the slash of the executable's name.
TEST(EventRows, ChecksByTheirTitlesAndProcessesWhole) {
    const char* line = "pid 13047 (memfd:x): /memfd:x (deleted)";
    const ordered_json e = {{"action", "alerted"},
                            {"path", line},
                            {"detections", {{{"name", "Rootkit.Check.procesos_sin_archivo"}}, {{"name", "EICAR"}}}}};
    for (const Lang lang : {Lang::En, Lang::Ar}) {
        const EventRow row = event_row(e, lang);
        EXPECT_EQ(row.threat_names, i18n::tr(lang, "rk.check.procesos_sin_archivo") + ", EICAR");
        EXPECT_EQ(row.threat_names.find("Rootkit.Check"), std::string::npos);
        EXPECT_EQ(row.file_name, line);
        EXPECT_EQ(row.folder, "");
    }
}

TEST(EventRows, ActionsAndLevels) {
    const Lang L = Lang::En;
    struct Case {
        const char* event;
        std::string text;
        int32_t level;
    };
    const Case cases[] = {
        {R"j({"action": "alerted"})j", i18n::tr(L, "gui.event.alerted"), 0},
        {R"j({"action": "blocked"})j", i18n::tr(L, "gui.event.blocked"), 1},
        {R"j({"action": "quarantined"})j", i18n::tr(L, "gui.event.quarantined"), 1},
        {R"j({"action": "killed_process"})j", i18n::tr(L, "gui.event.killed_process"), 1},
        {R"j({"action": "protected_blocked"})j", i18n::tr(L, "gui.event.protected_blocked"), 1},
        {R"j({"action": "quarantine_failed"})j", i18n::tr(L, "gui.event.quarantine_failed"), 2},
        {R"j({"action": "renamed"})j", "renamed", 0},
        {R"j({"action": "re\nnamed\u001b[2J"})j", "re\\nnamed\\x1B[2J", 0},
        {R"j({"action": 3})j", "", 0},
    };
    for (const Case& c : cases) {
        const EventRow row = event_row(event(c.event), L);
        EXPECT_EQ(row.action_text, c.text) << c.event;
        EXPECT_EQ(row.level, c.level) << c.event;
    }
    EXPECT_EQ(event_row(event(R"j({"action": "quarantined"})j"), Lang::Es).action_text, "En cuarentena");
}

TEST(EventRows, DetectionNamesOnceEachInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {R"j({"detections": [{"name": "A"}, {"name": "B"}, {"name": "A"}]})j", "A, B"},
        {R"j({"detections": [{"name": "a"}, {"name": "A"}, {"name": "A "}]})j", "a, A, A "},
        {R"j({"detections": [{"name": 1}, "C", {}, {"name": "D"}]})j", "D"},
        {R"j({"detections": {"name": "E"}})j", ""},
        {R"j({"detections": [{"name": "x\ny"}]})j", "x\\ny"},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(event_row(event(text), Lang::En).threat_names, names) << text;
}

TEST(EventRows, ReasonPrefixDroppedAndSystemErrorsNamed) {
    const Lang L = Lang::En;
    const std::string gone = i18n::tr(L, "gui.event.motivo_no_existe"), denied = i18n::tr(L, "gui.event.motivo_permiso");
    struct Case {
        const char* event;
        std::string reason;
    };
    const Case cases[] = {
        {R"j({"path": "/srv/a/b.bin", "reason": "/srv/a/b.bin: No such file or directory (os error 2)"})j", gone},
        {R"j({"path": "/srv/a/b.bin", "reason": "Permission denied (os error 13)"})j", denied},
        {R"j({"path": "/srv/a/b.bin", "reason": "Operation not permitted (os error 1)"})j", denied},
        {R"j({"path": "/srv/a/b.bin", "reason": "/srv/a/b.bin: disk full"})j", "disk full"},
        {R"j({"path": "/srv/a/b.bin", "reason": "/srv/a: read-only file system"})j", "read-only file system"},
        {R"j({"path": "/srv/a/b.bin", "reason": "/srv/a/b.bin:no space"})j", "/srv/a/b.bin:no space"},
        {R"j({"path": "/srv/a/b.bin", "reason": "/other: disk full"})j", "/other: disk full"},
        {R"j({"path": "/srv/a/b.bin", "reason": false})j", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(event_row(event(c.event), L).reason_text, c.reason) << c.event;
    const EventRow failed = event_row(
        event(R"j({"action": "quarantine_failed", "path": "/srv/a/b.bin", "reason": "/srv/a/b.bin: gone (os error 2)"})j"),
        Lang::Es);
    EXPECT_EQ(failed.reason_text, "el archivo ya no existe");
    EXPECT_EQ(failed.level, 2);
}

// Sets TZ for one test and puts it back.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(EventRows, TimesInTheLocalTimeOfEachMoment) {
    {
        ScopedTz tz("Asia/Kolkata");
        EXPECT_EQ(event_time_text("2024-03-05T23:40:00Z"), "06/03 05:10:00");
        // The offset written in the text does not matter, only the moment.
        EXPECT_EQ(event_time_text("2024-03-05T18:40:00-05:00"), "06/03 05:10:00");
    }
    {
        // Spain moved to summer time on 31 March 2024: each side its own.
        ScopedTz tz("Europe/Madrid");
        EXPECT_EQ(event_time_text("2024-03-30T12:00:00Z"), "30/03 13:00:00");
        EXPECT_EQ(event_time_text("2024-04-01T12:00:00Z"), "01/04 14:00:00");
        EXPECT_EQ(event_time_text("2024-12-31T23:59:59.999Z"), "01/01 00:59:59");
    }
    ScopedTz tz("UTC");
    // Not a time, or a moment whose local year leaves 9999: as received.
    for (const char* raw : {"yesterday", "", "2024-13-01T00:00:00Z", "9999-12-31T23:59:59-01:00"})
        EXPECT_EQ(event_time_text(raw), raw);
    EXPECT_EQ(event_time_text("9999-12-31T23:59:59+01:00"), "31/12 22:59:59");
    EXPECT_EQ(event_row(event(R"j({"time": "yesterday"})j"), Lang::En).time_text, "yesterday");
    EXPECT_EQ(event_row(event(R"j({"time": 1700000000})j"), Lang::En).time_text, "");
}

TEST(EventsReply, ReplacesTheRowsNewestFirstAndEnds) {
    Page p;
    p.w.event_rows = {EventRow{"old", "", "", "", "", "", 0}};
    // Oldest first, as the reply lists them.
    std::vector<ordered_json> events = {event(R"j({"path": "/a/one"})j"), event(R"j(null)j"), event(R"j({"path": "/b/two"})j")};
    p.apply(respuesta::Eventos{std::move(events)});
    ASSERT_EQ(p.w.event_rows.size(), 3u);
    EXPECT_EQ(p.w.event_rows[0].file_name, "two");
    EXPECT_EQ(p.w.event_rows[0].folder, "/b");
    EXPECT_EQ(p.w.event_rows[1], EventRow{});
    EXPECT_EQ(p.w.event_rows[2].file_name, "one");
    EXPECT_EQ(p.w.busy_count, 0);
}

}  // namespace
}  // namespace vorlandmere::gui
