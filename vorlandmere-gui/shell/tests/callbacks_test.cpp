// The window's callbacks: what each one writes into the window state and
// which requests it sends, with the busy counter; settings edits on the
// working copy; firewall edits checked on the UI side and then made by the
// real worker and service on the installed configuration.
#include "vorlandmere/gui/callbacks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "installed_config.hpp"
#include "netns.hpp"

namespace vorlandmere::gui {
namespace {

// One request in words, arguments included.
std::string describe(const PeticionTrabajador& p) {
    // Turns a request into one line of text, so that a whole sequence can be compared at once and
    // a failure shows what was sent. The chain of `if constexpr` ends in a plain else that reads
    // `r.ip`: a new request type without such a field stops the build here until it gets a branch.
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, peticion::Estado>) return "Estado";
            else if constexpr (std::is_same_v<R, peticion::Analizar>) {
                std::string out = "Analizar";
                for (const std::string& ruta : r.rutas) out += " [" + ruta + "]";
                return out + (r.actuar ? " actuar" : "");
            } else if constexpr (std::is_same_v<R, peticion::BuscarRootkits>) return "BuscarRootkits";
            else if constexpr (std::is_same_v<R, peticion::VerificarIntegridad>) return "VerificarIntegridad";
            else if constexpr (std::is_same_v<R, peticion::ListarCuarentena>) return "ListarCuarentena";
            else if constexpr (std::is_same_v<R, peticion::RestaurarCuarentena>) return "RestaurarCuarentena " + r.id;
            else if constexpr (std::is_same_v<R, peticion::EliminarCuarentena>) return "EliminarCuarentena " + r.id;
            else if constexpr (std::is_same_v<R, peticion::Eventos>) return "Eventos " + std::to_string(r.ultimos);
            else if constexpr (std::is_same_v<R, peticion::GuardarAjustes>) {
                std::string out = "GuardarAjustes";
                for (const auto& c : r.cambios)
                    out += c.perfil ? " perfil=" + std::string(config::perfil_id(*c.perfil)) : " " + c.clave + "=" + c.valor;
                return out;
            } else if constexpr (std::is_same_v<R, peticion::ActualizarFirmas>) return "ActualizarFirmas";
            else if constexpr (std::is_same_v<R, peticion::EstadoCortafuegos>) return "EstadoCortafuegos";
            else if constexpr (std::is_same_v<R, peticion::AplicarCortafuegos>) {
                // Indexed by the enumerator's value, so the names must stand in the order in which
                // the operations are declared, and a new operation needs its name here.
                static const char* const ops[] = {"Agregar", "Quitar", "Activar", "Perfil"};
                const auto& e = r.edicion;
                // The text stands in quotes so that blanks around it show. An index of -1 means
                // that the operation has none, as for adding an entry.
                return std::string("Cortafuegos ") + ops[static_cast<int>(e.operacion)] + " " + e.lista + " '" +
                       e.texto + "' " + std::to_string(e.indice) + (e.activar ? " on" : "");
            } else if constexpr (std::is_same_v<R, peticion::ConfirmarCortafuegos>) return "ConfirmarCortafuegos";
            else if constexpr (std::is_same_v<R, peticion::RevertirCortafuegos>) return "RevertirCortafuegos";
            else if constexpr (std::is_same_v<R, peticion::ReaplicarCortafuegos>) return "ReaplicarCortafuegos";
            else return "QuitarC2 " + r.ip;
        },
        p);
}

using Sent = std::vector<std::string>;

// A window whose requests are recorded, with the factory settings as its
// working copy and its callbacks registered.
struct Window {
    RootState w;
    Sent sent;
    // The sink returns true, so the request counts as sent. The stop switch is noted separately
    // because the text from `describe` does not show it.
    Requests out{[this](PeticionTrabajador p) {
        if (const auto* scan = std::get_if<peticion::Analizar>(&p)) scan_stop = scan->detener;
        sent.push_back(describe(p));
        return true;
    }};
    // The stop switch the last scan request carried.
    std::shared_ptr<const std::atomic<bool>> scan_stop;
    // The three parts are the settings, the list of changes made to them, and the path of the file
    // they are read from. The tests that discard put in their own path.
    ConfigVentana ajustes{config::config_default(), {}, {}};
    // `v` works on the three members above by reference: tests change `w` and `ajustes` directly
    // and the callbacks see it. That is why those members are declared, and so built, before `v`
    // and `cb`.
    Ventana v{w, out, ajustes, i18n::current_lang()};
    Callbacks cb = registrar_callbacks(v);

    Window() = default;
    // A copy would have a sink and a `v` that still point into the first window, so copying is
    // ruled out.
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
};

TEST(Callbacks, RegistrationFillsTheListsAndSendsNothing) {
    Window win;
    // Settings and help are built on the UI side without a reply, so these lists must be there as
    // soon as the callbacks are registered.
    EXPECT_FALSE(win.w.settings_entries.empty());
    EXPECT_FALSE(win.w.help_index.empty());
    EXPECT_TRUE(win.sent.empty());
    EXPECT_EQ(win.w.busy_count, 0);
}

TEST(Callbacks, NavigationAsksForWhatThePageShows) {
    // Three pages show data from the worker's side and ask for it on entry: quarantine (2), events
    // (5) and firewall (6).
    const std::vector<std::pair<int32_t, Sent>> cases = {
        {0, {}}, {1, {}}, {2, {"ListarCuarentena"}}, {3, {}}, {4, {}},
        {5, {"Eventos 100"}}, {6, {"EstadoCortafuegos"}}, {7, {}},
    };
    for (const auto& [page, want] : cases) {
        Window win;
        win.w.page = page == 0 ? 3 : 0;
        win.cb.navigate(page);
        EXPECT_EQ(win.w.page, page);
        EXPECT_EQ(win.sent, want) << page;
        // Entering the quarantine page counts too: its reply lowers it.
        EXPECT_EQ(win.w.busy_count, static_cast<int32_t>(want.size())) << page;
        EXPECT_EQ(win.w.busy, !want.empty()) << page;
    }
}

TEST(Callbacks, RequestButtonsSendOneRequestEach) {
    struct Case {
        const char* name;
        std::function<void(Callbacks&)> press;
        Sent want;
    };
    const std::vector<Case> cases = {
        {"refresh", [](Callbacks& c) { c.refresh(); }, {"Estado", "ListarCuarentena"}},
        {"restore", [](Callbacks& c) { c.restore_quarantined("a1 b2"); }, {"RestaurarCuarentena a1 b2"}},
        {"delete", [](Callbacks& c) { c.delete_quarantined("a1"); }, {"EliminarCuarentena a1"}},
        {"rootkits twice",
         [](Callbacks& c) {
             // Two presses make two requests: the callback does not merge them with one already in
             // flight, and the counter rises by two.
             c.check_rootkits();
             c.check_rootkits();
         },
         {"BuscarRootkits", "BuscarRootkits"}},
        {"integrity", [](Callbacks& c) { c.check_integrity(); }, {"VerificarIntegridad"}},
        {"update", [](Callbacks& c) { c.update_signatures(); }, {"ActualizarFirmas"}},
        {"confirm", [](Callbacks& c) { c.confirm_firewall(); }, {"ConfirmarCortafuegos"}},
        {"revert", [](Callbacks& c) { c.revert_firewall(); }, {"RevertirCortafuegos"}},
        {"c2", [](Callbacks& c) { c.remove_c2_entry("203.0.113.9"); }, {"QuitarC2 203.0.113.9"}},
        {"apply again", [](Callbacks& c) { c.reapply_firewall(); }, {"ReaplicarCortafuegos"}},
    };
    for (const Case& c : cases) {
        Window win;
        win.w.busy_count = 1;  // something else still running
        c.press(win.cb);
        EXPECT_EQ(win.sent, c.want) << c.name;
        EXPECT_EQ(win.w.busy_count, 1 + static_cast<int32_t>(c.want.size())) << c.name;
        EXPECT_TRUE(win.w.busy) << c.name;
    }
}

TEST(Callbacks, ScanStartTrimsUnicodeWhiteSpaceAndIgnoresABlankTarget) {
    {
        Window win;
        // U+3000 and U+2003 are white space outside ASCII, mixed here with a plain space; a trim
        // that knows only ASCII blanks would send them as part of the path.
        win.w.scan_target = "\u3000 /home/ana \u2003";
        win.w.scan_act = false;
        win.w.scan_status = "old";
        win.w.scan_threats = {{"Eicar", "/tmp/e", "", false}};
        win.cb.start_scan();
        EXPECT_EQ(win.sent, Sent{"Analizar [/home/ana]"});
        EXPECT_TRUE(win.w.scanning);
        EXPECT_EQ(win.w.scan_status, "");
        EXPECT_TRUE(win.w.scan_threats.empty());
        EXPECT_EQ(win.w.busy_count, 1);
        EXPECT_EQ(win.w.scan_target, "\u3000 /home/ana \u2003") << "the field keeps what was typed";
    }
    for (const char* blank : {"\u2003", "", " \t\n\u3000"}) {
        Window win;
        win.w.scan_target = blank;
        win.w.scan_status = "old";
        win.w.scan_threats = {{"Eicar", "/tmp/e", "", false}};
        const RootState before = win.w;
        win.cb.start_scan();
        EXPECT_TRUE(win.sent.empty()) << blank;
        EXPECT_EQ(win.w, before) << blank;
    }
}

// Stop throws the running scan's own switch and sends nothing; without a
// running scan it does nothing, and every scan starts with a switch of its
// own, not thrown.
TEST(Callbacks, StopThrowsTheRunningScansSwitchOnly) {
    Window win;
    win.cb.stop_scan();
    EXPECT_TRUE(win.sent.empty());
    win.w.scan_target = "/home/ana";
    win.cb.start_scan();
    ASSERT_TRUE(win.scan_stop);
    const auto first = win.scan_stop;
    EXPECT_FALSE(first->load());
    win.cb.stop_scan();
    // The request holds the same atomic that the callback throws. That is how a stop reaches a
    // scan already running, since no request is sent for it.
    EXPECT_TRUE(first->load());
    EXPECT_EQ(win.sent, Sent{"Analizar [/home/ana] actuar"});

    win.w.scanning = false;  // the scan's totals came back
    win.cb.start_scan();
    ASSERT_TRUE(win.scan_stop);
    // A shared switch would still be thrown from the first scan and stop the second at once.
    EXPECT_NE(win.scan_stop, first);
    EXPECT_FALSE(win.scan_stop->load());
    win.w.scanning = false;
    // `stop_scan` goes by `scanning`, not by whether a switch exists: the second one is still
    // there and must stay untouched.
    win.cb.stop_scan();
    EXPECT_FALSE(win.scan_stop->load()) << "no scan runs";
}

TEST(Callbacks, ContextHelpOpensThePageTopic) {
    // The page numbers are those of `navigate`. A number that is no page, such as 9 or -1, falls
    // back to the topic that page 7 has.
    const std::vector<std::pair<int32_t, const char*>> cases = {
        {0, "inicio.pantalla"}, {1, "analisis.manual"}, {2, "cuarentena.que-es"}, {3, "seguridad.rootkits"},
        {4, "configuracion.usar"}, {5, "eventos.ver"}, {6, "cortafuegos.que-es"}, {7, "intro.interfaz"},
        {9, "intro.interfaz"}, {-1, "intro.interfaz"},
    };
    for (const auto& [page, topic] : cases) {
        Window win;
        win.w.page = page;
        win.cb.context_help(page);
        EXPECT_EQ(win.w.page, kPageHelp) << page;
        // The manual has the topic: it stays chosen and its text is shown.
        EXPECT_EQ(win.w.help_topic, topic) << page;
        EXPECT_FALSE(win.w.help_blocks.empty()) << page;
        EXPECT_TRUE(win.sent.empty());
    }
}

TEST(Callbacks, HelpTabSearchAndTopic) {
    Window win;
    win.cb.open_help_topic("cortafuegos.que-es");
    EXPECT_EQ(win.w.help_topic, "cortafuegos.que-es");
    const RootState opened = win.w;
    EXPECT_FALSE(opened.help_blocks.empty());

    // The tab alone: nothing is rebuilt, even with a search waiting.
    win.w.help_search = "zzzz-nada-zzzz";
    // A copy with one field changed is compared with the whole state, so anything the callback
    // rebuilt besides the tab would show up as a difference.
    RootState want = win.w;
    want.help_tab = 1;
    win.cb.select_help_tab(1);
    EXPECT_EQ(win.w, want);

    // A search reads the field, not its argument.
    win.cb.search_help("cortafuegos");
    // Empty because the field still holds the nonsense word set above. A search for the argument
    // would have found entries, since the manual has a firewall topic.
    EXPECT_TRUE(win.w.help_index.empty());
    EXPECT_TRUE(win.sent.empty());
}

TEST(Callbacks, SettingEditsChangeTheWorkingCopyOrSayWhyNot) {
    const std::string size_key = "realtime.max_file_size_mb";
    struct Case {
        std::string key, value;
        bool accepted;
        std::string shown;  // the value in the notice, when accepted
    };
    // The refused rows fail at three stages: a value of the wrong type, an unknown key, and a
    // value that parses but breaks a rule. Among the accepted ones, `mail.action` is shown as its
    // readable text and the enrolment token as a mask.
    const std::vector<Case> cases = {
        {size_key, "abc", false, ""},
        {"nada.de_esto", "1", false, ""},
        {"realtime.scan_timeout_secs", "0", false, ""},  // fits the type, fails validation
        {size_key, "128", true, "128"},
        {"mail.action", "tag", true, client::texto_valor("mail.action", "tag")},
        {"realtime.enabled", "no", true, "no"},
        {std::string(config::kEnrollTokenKey), "tok-secreto", true, std::string(config::kMaskedSecret)},
    };
    for (const Case& c : cases) {
        Window win;
        const config::Config before = win.ajustes.config;
        const auto rows_before = win.w.settings_entries;
        win.cb.edit_setting(c.key, c.value);
        EXPECT_TRUE(win.sent.empty()) << c.key;
        if (!c.accepted) {
            const auto refused = config::set_setting(before, c.key, c.value);
            ASSERT_TRUE(refused.is_err()) << c.key;
            EXPECT_EQ(win.w.message_text, config::setting_error_fmt(refused.error())) << c.key;
            EXPECT_TRUE(win.w.message_is_error) << c.key;
            EXPECT_EQ(win.ajustes.config, before) << c.key;
            EXPECT_TRUE(win.ajustes.cambios.empty()) << c.key;
            EXPECT_EQ(win.w.settings_entries, rows_before) << c.key;
            continue;
        }
        EXPECT_EQ(win.ajustes.config, *config::set_setting(before, c.key, c.value)) << c.key;
        // The change keeps the raw value, even for the token, since this is what a save sends. The
        // mask belongs to the notice.
        EXPECT_EQ(win.ajustes.cambios, (std::vector<peticion::CambioAjuste>{{c.key, c.value, std::nullopt}}));
        const std::string label = i18n::t("opt." + c.key);
        EXPECT_EQ(win.w.message_text, i18n::t("gui.settings.changed_unsaved", {{"key", label}, {"value", c.shown}}))
            << c.key;
        EXPECT_FALSE(win.w.message_is_error) << c.key;
        // Checks the value by itself too, because a catalog text without the placeholder would
        // make the comparison above pass on both sides.
        EXPECT_NE(win.w.message_text.find(c.shown), std::string::npos);
        EXPECT_EQ(win.w.message_text.find("tok-secreto"), std::string::npos);
    }
    // A rebuilt list shows the new value.
    Window win;
    win.w.settings_show_advanced = true;
    win.cb.edit_setting(size_key, "128");
    bool found = false;
    for (const SettingEntry& e : win.w.settings_entries)
        if (e.key == size_key) found = e.value == "128";
    EXPECT_TRUE(found);
}

TEST(Callbacks, ProfilesApplyToTheWorkingCopy) {
    // None of these is a profile that can be applied. The last two are near misses: the id must
    // match exactly, in case and without a trailing blank, and an unknown id leaves even the old
    // message in place.
    for (const char* id : {"personalizado", "", "Maxima", "servidor "}) {
        Window win;
        win.w.message_text = "antes";
        const RootState before = win.w;
        win.cb.apply_profile(id);
        EXPECT_EQ(win.w, before) << id;
        EXPECT_EQ(win.ajustes.config, config::config_default()) << id;
        EXPECT_TRUE(win.ajustes.cambios.empty()) << id;
    }
    Window win;
    // An edit made before the profile. The expected copy is worked out from it and not from the
    // factory settings, so the profile must build on what the user already changed.
    win.ajustes.config.realtime.watched_paths.push_back("/srv/datos");
    const config::Config before = win.ajustes.config;
    win.cb.apply_profile("servidor_correo");
    EXPECT_EQ(win.ajustes.config, config::aplicar_perfil(config::Perfil::ServidorCorreo, before));
    EXPECT_EQ(win.w.settings_profile_text, config::nombre_perfil("servidor_correo"));
    EXPECT_EQ(win.w.message_text,
              i18n::t("gui.settings.profile_unsaved", {{"profile", config::nombre_perfil("servidor_correo")}}));
    EXPECT_FALSE(win.w.message_is_error);
    ASSERT_EQ(win.ajustes.cambios.size(), 1u);
    // A profile is recorded as a single change under its own name, not as the separate settings it
    // alters.
    EXPECT_EQ(win.ajustes.cambios[0].perfil, config::Perfil::ServidorCorreo);
    EXPECT_TRUE(win.sent.empty());
}

TEST(Callbacks, SavesSendTheChangesAsTheyAreAndSearchOnlyRebuildsTheList) {
    Window win;
    win.cb.edit_setting("realtime.workers", "3");
    win.cb.save_settings();
    win.cb.apply_profile("equilibrado");
    win.cb.save_settings();
    // The list of changes grows and is sent whole with a save, so the second request repeats the
    // first edit before the profile. The order counts: the profile was chosen after the edit and
    // has to be applied after it.
    EXPECT_EQ(win.sent, (Sent{"GuardarAjustes realtime.workers=3",
                              "GuardarAjustes realtime.workers=3 perfil=equilibrado"}));
    EXPECT_EQ(win.w.busy_count, 2);
    EXPECT_EQ(win.ajustes.cambios.size(), 2u) << "kept after a save";

    const config::Config copy = win.ajustes.config;
    const std::string message = win.w.message_text;
    win.w.settings_show_advanced = true;
    win.w.settings_search = "realtime.workers";
    win.cb.search_settings("ignored");
    EXPECT_EQ(win.ajustes.config, copy);
    EXPECT_EQ(win.w.message_text, message);
    ASSERT_EQ(win.w.settings_entries.size(), 1u);
    EXPECT_EQ(win.w.settings_entries[0].key, "realtime.workers");
    EXPECT_EQ(win.sent.size(), 2u);
}

// Discard reads the copy again from its file and forgets the changes, so a
// save afterwards changes nothing; a file that cannot be read keeps both.
TEST(Callbacks, DiscardReadsTheFileAgainOrKeepsTheCopy) {
    vorlandmere::testing::TempDir dir;
    config::Config on_disk = config::config_default();
    on_disk.mail.action = config::MailAction::Tag;
    const std::string path = dir / "anv.toml";
    vorlandmere::testing::write_file(path, config::config_to_toml_text(on_disk));

    // Looks at the rows the page shows, not at the configuration, so that a list not rebuilt after
    // a discard is noticed. The text `(absent)` keeps a row that is missing from passing as an
    // empty value.
    auto mail_action = [](const RootState& w) {
        for (const SettingEntry& e : w.settings_entries)
            if (e.key == "mail.action") return e.value;
        return std::string("(absent)");
    };

    {
        Window win;
        win.ajustes = {on_disk, {}, path};
        win.w.settings_search = "mail.action";
        win.cb.edit_setting("mail.action", "reject");
        // Makes sure the edit took, since otherwise the row would read `tag` after the discard for
        // the wrong reason.
        ASSERT_EQ(mail_action(win.w), "reject");
        win.cb.discard_settings();
        EXPECT_EQ(win.ajustes.config, on_disk);
        EXPECT_TRUE(win.ajustes.cambios.empty());
        EXPECT_EQ(mail_action(win.w), "tag");
        EXPECT_EQ(win.w.message_text, "") << "the not-saved notice no longer holds";
        EXPECT_FALSE(win.w.message_is_error);
        EXPECT_TRUE(win.sent.empty());
        EXPECT_EQ(win.w.busy_count, 0);
        win.cb.save_settings();
        EXPECT_EQ(win.sent, Sent{"GuardarAjustes"}) << "nothing left to change";
    }
    {
        // A missing file reads as the factory settings, as at start-up.
        Window win;
        win.ajustes = {on_disk, {{"mail.action", "reject", std::nullopt}}, dir / "absent.toml"};
        win.cb.discard_settings();
        EXPECT_EQ(win.ajustes.config, config::config_default());
        EXPECT_TRUE(win.ajustes.cambios.empty());
    }

    // The window runs as root here, so a mode of 0 would not stop the read:
    // a folder and bytes that are not text do.
    const std::string folder = dir / "folder.toml";
    std::filesystem::create_directory(folder);
    const std::string garbled = dir / "garbled.toml";
    // The TOML itself is well formed: the two bytes stand in a comment and fail because they are
    // not UTF-8, as the format requires.
    vorlandmere::testing::write_file(garbled, "[mail]\naction = \"tag\"\n# \xff\xfe\n");
    for (const std::string& bad : {folder, garbled}) {
        Window win;
        win.ajustes = {on_disk, {}, bad};
        win.w.settings_search = "mail.action";
        win.cb.edit_setting("mail.action", "reject");
        const auto edited = win.ajustes;
        win.cb.discard_settings();
        const auto loaded = config::load_config(bad);
        ASSERT_TRUE(loaded.is_err()) << bad;
        EXPECT_EQ(win.w.message_text, config::config_error_fmt(loaded.error())) << bad;
        EXPECT_TRUE(win.w.message_is_error) << bad;
        EXPECT_EQ(win.ajustes.config, edited.config) << bad;
        EXPECT_EQ(win.ajustes.cambios, edited.cambios) << bad;
        EXPECT_EQ(mail_action(win.w), "reject") << bad;
        EXPECT_TRUE(win.sent.empty()) << bad;
    }
}

// Run by `CallbacksLanguages` in an English process.
TEST(CallbacksEnglish, DISABLED_Texts) {
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::En);
    Window win;
    win.cb.apply_profile("servidor_correo");
    EXPECT_EQ(win.w.message_text, "Profile \"Mail server\" (not saved)");
    win.cb.edit_setting("realtime.max_file_size_mb", "128");
    EXPECT_EQ(win.w.message_text, "Maximum size to scan (MB) = 128 (not saved)");
    win.cb.edit_setting("mail.action", "tag");
    EXPECT_EQ(win.w.message_text, "Action on an infected message = Tag the message (not saved)");
}

TEST(CallbacksLanguages, English) {
    // The test starts its own program again, because the language is taken from the environment of
    // the process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto r = vorlandmere::testing::run_program({"env", "VORLANDMERE_ANV_LANG=en", self, "--gtest_also_run_disabled_tests",
                                                "--gtest_filter=CallbacksEnglish.DISABLED_Texts"},
                                               {}, 30);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An exit status of 0 is not enough: GoogleTest also ends with 0 when the filter matches no
    // test, so a renamed test would go unnoticed without this line of the output.
    EXPECT_NE(r.out.find("[       OK ] CallbacksEnglish.DISABLED_Texts"), std::string::npos) << r.out;
}

// Builds the expected notice from the parser's own error for the text. `index` is the place the
// new rule would get, counted from 1: with two rules on the page it is 3, with none it is 1.
std::string rule_error(std::size_t index, std::string_view text) {
    return config::config_error_fmt(config::ConfigError::invalid(
        i18n::t("cfgcheck.fw_rule", {{"index", std::to_string(index)}, {"error", config::parse_fw_rule(text).error()}})));
}

std::string duplicate_error(std::string_view text) {
    return *config::fw_duplicate_error({std::string(text)}, text, false);
}

std::string address_error(std::string_view text) {
    return config::config_error_fmt(config::ConfigError::invalid(
        i18n::t("cfgcheck.fw_address", {{"error", config::parse_fw_address(text).error()}})));
}

// An add sends the trimmed entry and empties its own field only: what the
// user typed in the other two lists stays, and a refused entry stays in
// its field to be corrected.
TEST(Callbacks, FirewallAddChecksTheTextAloneFirst) {
    struct Case {
        std::string section, text;
        Sent sent;
        std::string error;  // empty: no notice
        // The three fields afterwards (rule, exception, blocked), each
        // holding "r", "e" and "b" before.
        std::array<std::string, 3> fields;
    };
    const std::vector<Case> cases = {
        {"reglas", "  permitir entrada tcp puerto 8080 ", {"Cortafuegos Agregar reglas 'permitir entrada tcp puerto 8080' -1"},
         "", {"", "e", "b"}},
        {"excepciones", "\u3000192.0.2.7\u2003", {"Cortafuegos Agregar excepciones '192.0.2.7' -1"}, "", {"r", "", "b"}},
        {"otra", "198.51.100.0/24", {"Cortafuegos Agregar otra '198.51.100.0/24' -1"}, "", {"r", "e", ""}},
        {"reglas", " \u2003\u3000", {}, "", {"r", "e", "b"}},
        {"reglas", "permitir volar", {}, rule_error(3, "permitir volar"), {"r", "e", "b"}},
        {"excepciones", "10.0.0.300", {}, address_error("10.0.0.300"), {"r", "e", "b"}},
        // An unknown list is the blocked addresses: a rule is no address.
        {"otra", "permitir entrada tcp puerto 22", {}, address_error("permitir entrada tcp puerto 22"), {"r", "e", "b"}},
        // What its list already holds, however written, stays in its field.
        {"reglas", " ALLOW IN TCP PORT 22", {}, duplicate_error("ALLOW IN TCP PORT 22"), {"r", "e", "b"}},
        {"excepciones", "192.0.2.9/32", {}, duplicate_error("192.0.2.9/32"), {"r", "e", "b"}},
        {"otra", "203.0.113.5", {}, duplicate_error("203.0.113.5"), {"r", "e", "b"}},
        // Another list's entry is no duplicate.
        {"excepciones", "203.0.113.5", {"Cortafuegos Agregar excepciones '203.0.113.5' -1"}, "", {"r", "", "b"}},
    };
    for (const Case& c : cases) {
        Window win;
        // The lists of the file as the page last read them.
        win.ajustes.config.firewall.reglas = {"permitir entrada tcp puerto 22"};
        win.ajustes.config.firewall.excepciones = {"192.0.2.9"};
        win.ajustes.config.firewall.bloqueadas = {"203.0.113.5"};
        // Duplicates are looked up in the configuration's lists above, while these page rows give
        // the index for the message: two rows, so a faulty rule is reported as number 3.
        win.w.fw_rules = {"uno", "dos"};
        win.w.fw_new_rule = "r";
        win.w.fw_new_exception = "e";
        win.w.fw_new_blocked = "b";
        win.cb.add_firewall_entry(c.section, c.text);
        EXPECT_EQ(win.sent, c.sent) << c.text;
        EXPECT_EQ(win.w.busy_count, static_cast<int32_t>(c.sent.size()));
        EXPECT_EQ(win.w.message_text, c.error) << c.text;
        EXPECT_EQ(win.w.message_is_error, !c.error.empty()) << c.text;
        const std::array<std::string, 3> fields = {win.w.fw_new_rule, win.w.fw_new_exception, win.w.fw_new_blocked};
        EXPECT_EQ(fields, c.fields) << c.text;
    }
}

TEST(Callbacks, FirewallRemoveSwitchAndProfileRequests) {
    Window win;
    // The text is the one the page showed on the row, even where the
    // window's own list has changed since: the worker compares it with the
    // file.
    win.w.fw_rules = {"uno", "dos", "tres"};
    win.w.fw_exceptions = {"192.0.2.1"};
    // Removal sends the index and text as they come: a text that differs from the row, an index of
    // -1 and blanks around the text are neither changed nor refused on the UI side.
    win.cb.remove_firewall_entry("reglas", 1, "dos");
    win.cb.remove_firewall_entry("reglas", 2, "cuatro");
    win.cb.remove_firewall_entry("reglas", -1, "");
    win.cb.remove_firewall_entry("excepciones", 0, " 192.0.2.1 ");
    win.cb.remove_firewall_entry("otra", 0, "198.51.100.7");
    win.cb.enable_firewall(true);
    win.cb.enable_firewall(false);
    win.cb.firewall_profile("estricto");
    EXPECT_EQ(win.sent, (Sent{
                            "Cortafuegos Quitar reglas 'dos' 1",
                            "Cortafuegos Quitar reglas 'cuatro' 2",
                            "Cortafuegos Quitar reglas '' -1",
                            "Cortafuegos Quitar excepciones ' 192.0.2.1 ' 0",
                            "Cortafuegos Quitar otra '198.51.100.7' 0",
                            "Cortafuegos Activar  '' -1 on",
                            "Cortafuegos Activar  '' -1",
                            "Cortafuegos Perfil  'estricto' -1",
                        }));
    EXPECT_EQ(win.w.busy_count, 8);
    EXPECT_EQ(win.ajustes.config, config::config_default()) << "the working copy is not the firewall's";
}

// Firewall edits through the callbacks, the real worker and the real
// service on the installed configuration path.
class WindowFirewall : public testing::InstalledConfig {
protected:
    void SetUp() override {
        InstalledConfig::SetUp();
        // A skip or a fatal failure in the base's `SetUp` does not return from this function, so
        // it is checked here before anything builds on it.
        if (IsSkipped() || HasFatalFailure()) return;
        // The service applies the rules for real, so the test runs only where that stays within a
        // network namespace of its own.
        if (!testing::own_network_namespace) GTEST_SKIP() << "needs a network namespace of its own";
        // The rule for port 25 is not among those the strict profile brings, so the tests can see
        // whether a rule of the user survives a profile.
        write_config({{"firewall", {R"(reglas = ["permitir entrada tcp puerto 25"])"}}});
        ASSERT_TRUE(start_service(service_));
        start();
        // Built last, because its sink is made from `window_`, which has to exist by then.
        window_state_.emplace(*this);
    }
    void TearDown() override {
        // Taken down in the reverse order: the state with its sink first, then the service. After
        // a skip or a failed start `service_` can be empty, hence the check.
        window_state_.reset();
        if (service_) stop_service(*service_);
        InstalledConfig::TearDown();
    }

    // The window over the worker's channel, replies applied as the timer
    // would, the requests that went out counted.
    struct State {
        // Members are built in the order they are declared below, not in the order of this list,
        // so `out` and `ajustes` must stay above `v`, and `v` above `cb`. The sink points at this
        // object through `this`, so a `State` must not be moved; `emplace` builds it in place.
        explicit State(WindowFirewall& t)
            : out([this, sink = channel_sink(t.window_->peticiones)](PeticionTrabajador p) mutable {
                  ++sent;
                  return sink(std::move(p));
              }),
              v{w, out, ajustes, i18n::current_lang()},
              cb(registrar_callbacks(v)) {}
        RootState w;
        int sent = 0;
        Requests out;
        ConfigVentana ajustes{config::config_default(), {}, {}};
        Ventana v;
        Callbacks cb;
    };

    // Applies replies until nothing is in flight.
    void settle() {
        State& s = *window_state_;
        // Bounds the wait, so that a lost reply ends as a failed test and not as a hang. The
        // one-second timeout below is there to look at this limit again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Goes by the requests in flight and not by a number of replies, because a reply can send
        // refreshes of its own, which must be answered too.
        while (s.out.in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
            auto got = window_->respuestas.recv_timeout(std::chrono::seconds(1));
            if (got.value)
                aplicar_respuesta(s.w, s.out, std::move(*got.value), s.v.lang, testing::kInstalled, &s.ajustes.config);
        }
        // A failed assertion leaves just this helper; the calling test goes on with its next line.
        ASSERT_EQ(s.out.in_flight(), 0u) << "replies missing";
    }
    config::Firewall file_section() {
        auto loaded = config::load_config(testing::kInstalled);
        // An `EXPECT`, because the fatal `ASSERT` kinds cannot be used in a function that returns
        // a value. A failed load gives the caller a default section to compare.
        EXPECT_TRUE(loaded.is_ok());
        return loaded.is_ok() ? loaded->firewall : config::Firewall{};
    }

    std::optional<service::testing::ServiceProcess> service_;
    std::optional<State> window_state_;
};

TEST_F(WindowFirewall, ProfilesRemovalPastTheEndAndTrimmedAdd) {
    State& s = *window_state_;
    const std::string ssh = "permitir entrada tcp puerto 22", web = "permitir salida tcp puerto 80,443";

    // Two quick clicks: both land, each rule once.
    s.cb.firewall_profile("estricto");
    s.cb.firewall_profile("estricto");
    EXPECT_EQ(s.w.busy_count, 2);
    settle();
    EXPECT_EQ(s.w.busy_count, 0);
    config::Firewall f = file_section();
    // The rule that was there stays first and the profile's two follow. The second request must
    // find them present, or the list would hold five.
    EXPECT_EQ(f.reglas, (std::vector<std::string>{"permitir entrada tcp puerto 25", ssh, web}));
    EXPECT_EQ(f.salida, "descartar");
    EXPECT_EQ(f.perfil, "estricto");

    s.cb.firewall_profile("escritorio");
    settle();
    f = file_section();
    EXPECT_EQ(f.reglas.size(), 3u);
    EXPECT_EQ(f.salida, "permitir");
    EXPECT_EQ(f.entrada, "descartar");
    // The reply gave the page the file's lists and the working copy its section.
    EXPECT_EQ(s.w.fw_rules.size(), 3u);
    // `settle` passes the address of the working copy's configuration, and this is how the
    // firewall section gets back into it.
    EXPECT_EQ(s.ajustes.config.firewall, f);

    // Index 3 of 3 (the list shrank behind the window): nothing removed,
    // nothing applied, the current state shown without a message.
    const std::string bytes = vorlandmere::testing::read_file(testing::kInstalled);
    s.w.message_text.clear();
    // With three rules the valid indexes are 0 to 2. The bytes of the file are compared
    // afterwards, so even a rewrite that changed nothing but the layout would fail the test.
    s.cb.remove_firewall_entry("reglas", 3, "permitir entrada tcp puerto 8080");
    settle();
    EXPECT_EQ(vorlandmere::testing::read_file(testing::kInstalled), bytes);
    EXPECT_EQ(s.w.message_text, "");
    EXPECT_FALSE(s.w.message_is_error);

    s.cb.add_firewall_entry("reglas", "  permitir entrada tcp puerto 8080 ");
    settle();
    EXPECT_EQ(file_section().reglas.back(), "permitir entrada tcp puerto 8080");

    // Removing the row shown at index 0 removes that entry.
    ASSERT_FALSE(s.w.fw_rules.empty());
    s.cb.remove_firewall_entry("reglas", 0, s.w.fw_rules[0]);
    settle();
    EXPECT_EQ(file_section().reglas, (std::vector<std::string>{ssh, web, "permitir entrada tcp puerto 8080"}));
}

TEST_F(WindowFirewall, RefusedTextsAndAnInvalidFileWriteNothing) {
    State& s = *window_state_;
    const std::string bytes = vorlandmere::testing::read_file(testing::kInstalled);
    s.cb.add_firewall_entry("reglas", "permitir volar");
    // The number is 1 and not 2 although the file has a rule: no reply has filled the page's list
    // yet, and the index counts from that list.
    EXPECT_EQ(s.w.message_text, rule_error(1, "permitir volar"));
    EXPECT_TRUE(s.w.message_is_error);
    s.cb.add_firewall_entry("excepciones", "10.0.0.300");
    EXPECT_EQ(s.w.message_text, address_error("10.0.0.300"));
    EXPECT_TRUE(s.w.message_is_error);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(vorlandmere::testing::read_file(testing::kInstalled), bytes);

    // Out of range elsewhere in the file: the switch reports it.
    const std::string bad = service::testing::test_config_text(root(), {{"realtime", {"scan_timeout_secs = 500"}}});
    vorlandmere::testing::write_file(testing::kInstalled, bad);
    const auto invalid = config::load_config(testing::kInstalled);
    ASSERT_TRUE(invalid.is_err());
    s.cb.enable_firewall(true);
    settle();
    EXPECT_EQ(s.w.message_text, config::config_error_fmt(invalid.error()));
    EXPECT_TRUE(s.w.message_is_error);
    EXPECT_EQ(vorlandmere::testing::read_file(testing::kInstalled), bad);
    // Put right, so that the service ends as it started.
    vorlandmere::testing::write_file(testing::kInstalled, bytes);
}

}  // namespace
}  // namespace vorlandmere::gui
