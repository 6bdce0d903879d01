// The root window's callbacks as the markup calls them: each one reaches the
// shell's handler with its arguments as given, over the window's own state,
// request sender and settings working copy, and what it changed is
// published before the call returns.
#include <gtest/gtest.h>

#include <QAbstractListModel>
#include <QMetaProperty>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/gui/app/callbacks.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app {
namespace {

using Edicion = peticion::EdicionCortafuegos;

// A registered window whose requests are kept instead of sent.
struct Bound {
    // The app keeps a pointer to this window and the sender's lambda captures this Bound, so a
    // Bound must stay where it was built and not be copied or moved. Being declared before the
    // app, the window is also destroyed after it.
    RootWindow root{nullptr};
    App app;
    std::vector<PeticionTrabajador> sent;

    Bound() {
        app.root = &root;
        // Each request is recorded and reported as accepted, but no answer ever comes back. Busy
        // counts therefore stay up after a call, which is why refresh can expect a count of 2.
        app.requests = std::make_unique<Requests>([this](PeticionTrabajador p) {
            sent.push_back(std::move(p));
            return true;
        });
        // The window, the sender and the working copy are set before register_callbacks(), which
        // already fills the settings list from that copy. Factory settings keep the tests
        // independent of any file on the machine.
        app.config_ventana.config = config::config_default();
        register_callbacks(app);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : sent) out.emplace_back(request_name(p));
        return out;
    }

    // Gives the single request sent, as type T. The count check does not stop the test, but at(0)
    // throws when nothing was sent and std::get throws when the request is of another kind, so
    // either mistake still fails the case. The reference points into sent and is good until
    // another request is added.
    template <class T>
    const T& only() const {
        EXPECT_EQ(sent.size(), 1u);
        return std::get<T>(sent.at(0));
    }
};

// Watches one property of the root window: its change signal, or for a
// list the model's reset.
std::unique_ptr<QSignalSpy> watch(RootWindow& root, const char* property) {
    const QMetaObject* meta = root.metaObject();
    const int index = meta->indexOfProperty(property);
    // A misspelled property name gives -1, and the message then shows which name was wrong.
    EXPECT_GE(index, 0) << property;
    const QMetaProperty p = meta->property(index);
    // A property with a change signal is watched directly. One without it is taken to be a list,
    // whose model object stays the same while its rows are reset.
    if (p.hasNotifySignal()) return std::make_unique<QSignalSpy>(&root, p.notifySignal());
    auto* model = qvariant_cast<QAbstractListModel*>(p.read(&root));
    return std::make_unique<QSignalSpy>(model, &QAbstractItemModel::modelReset);
}

// One row of the table. The functions before and check may be left empty, since the loop tests
// them first; call must always be set.
struct Case {
    const char* callback;
    std::function<void(Bound&)> before;  // state set (and published) before the call
    std::function<void(RootWindow&)> call;
    // Compared as a whole, so an extra request or a different order fails the case, and an empty
    // list means that nothing may be sent.
    std::vector<std::string> requests;  // the kinds sent, in order
    const char* published;              // a property the call must have published
    std::function<void(const Bound&)> check;
};

// Runs each case on a fresh Bound, so requests, busy counts and settings changes from one callback
// cannot reach the next.
TEST(Callbacks, EveryCallbackReachesItsHandlerAndPublishes) {
    const std::vector<Case> cases = {
        {"navigate", {}, [](RootWindow& r) { r.navigate(kPageFirewall); }, {"EstadoCortafuegos"}, "page",
         [](const Bound& b) { EXPECT_EQ(b.root.page(), kPageFirewall); }},
        {"context_help", {}, [](RootWindow& r) { r.context_help(kPageSettings); }, {}, "help_topic",
         [](const Bound& b) {
             EXPECT_EQ(b.root.state().help_topic, tema_contexto(kPageSettings));
             // Asking for help from the settings page also moves the window to the help page.
             EXPECT_EQ(b.root.page(), kPageHelp);
         }},
        {"open_help_topic", {}, [](RootWindow& r) { r.open_help_topic(QStringLiteral("cortafuegos.que-es")); }, {},
         "help_topic", [](const Bound& b) { EXPECT_EQ(b.root.state().help_topic, "cortafuegos.que-es"); }},
        {"select_help_tab", {}, [](RootWindow& r) { r.select_help_tab(1); }, {}, "help_tab",
         [](const Bound& b) { EXPECT_EQ(b.root.help_tab(), 1); }},
        // The search reads the field, not the argument.
        {"search_help", [](Bound& b) { b.root.state().help_search = "zzzz-nada-zzzz"; },
         [](RootWindow& r) { r.search_help(QStringLiteral("cortafuegos")); }, {}, "help_index",
         [](const Bound& b) { EXPECT_TRUE(b.root.state().help_index.empty()); }},
        {"start_scan", [](Bound& b) { b.root.state().scan_target = "  /srv/año  "; },
         [](RootWindow& r) { r.start_scan(); }, {"Analizar"}, "scanning",
         [](const Bound& b) {
             // The spaces around the target are trimmed and the non-ASCII letter arrives intact: "
             // /srv/año  " is sent as "/srv/año".
             EXPECT_EQ(b.only<peticion::Analizar>().rutas, std::vector<std::string>{"/srv/año"});
             EXPECT_TRUE(b.root.scanning());
         }},
        {"refresh", {}, [](RootWindow& r) { r.refresh(); }, {"Estado", "ListarCuarentena"}, "busy_count",
         [](const Bound& b) { EXPECT_EQ(b.root.busy_count(), 2); }},
        {"restore_quarantined", {}, [](RootWindow& r) { r.restore_quarantined(QStringLiteral("ñ-1")); },
         {"RestaurarCuarentena"}, "busy_count",
         [](const Bound& b) { EXPECT_EQ(b.only<peticion::RestaurarCuarentena>().id, "ñ-1"); }},
        {"delete_quarantined", {}, [](RootWindow& r) { r.delete_quarantined(QStringLiteral("b2")); },
         {"EliminarCuarentena"}, "busy_count",
         [](const Bound& b) { EXPECT_EQ(b.only<peticion::EliminarCuarentena>().id, "b2"); }},
        {"check_rootkits", {}, [](RootWindow& r) { r.check_rootkits(); }, {"BuscarRootkits"}, "busy", {}},
        {"check_integrity", {}, [](RootWindow& r) { r.check_integrity(); }, {"VerificarIntegridad"}, "busy", {}},
        {"update_signatures", {}, [](RootWindow& r) { r.update_signatures(); }, {"ActualizarFirmas"}, "busy", {}},
        {"apply_profile", {}, [](RootWindow& r) { r.apply_profile(QStringLiteral("servidor_correo")); }, {},
         "message_text",
         [](const Bound& b) {
             // A profile is only noted as a pending change, so no request is expected until a
             // save. A failed ASSERT leaves just this lambda, which is enough to protect the [0]
             // below while the remaining cases still run.
             ASSERT_EQ(b.app.config_ventana.cambios.size(), 1u);
             EXPECT_EQ(b.app.config_ventana.cambios[0].perfil, config::Perfil::ServidorCorreo);
             // The whole working copy is compared, so a setting that the profile should not touch
             // would also show up.
             EXPECT_EQ(b.app.config_ventana.config,
                       config::aplicar_perfil(config::Perfil::ServidorCorreo, config::config_default()));
         }},
        {"edit_setting", {},
         [](RootWindow& r) { r.edit_setting(QStringLiteral("realtime.max_file_size_mb"), QStringLiteral("128")); },
         {}, "message_text",
         [](const Bound& b) {
             // A single edit is kept as a key and a value with no profile, the opposite of the
             // profile case above, which is checked by its profile.
             EXPECT_EQ(b.app.config_ventana.cambios,
                       (std::vector<peticion::CambioAjuste>{{"realtime.max_file_size_mb", "128", std::nullopt}}));
             EXPECT_NE(b.app.config_ventana.config, config::config_default());
             EXPECT_FALSE(b.root.message_is_error());
         }},
        {"search_settings",
         [](Bound& b) {
             // Writes the state directly, as an edited field would; the loop publishes it before
             // the call. The key typed as the search must then match exactly one row, while the
             // argument "ignored" has no effect.
             b.root.state().settings_show_advanced = true;
             b.root.state().settings_search = "realtime.workers";
         },
         [](RootWindow& r) { r.search_settings(QStringLiteral("ignored")); }, {}, "settings_entries",
         [](const Bound& b) {
             ASSERT_EQ(b.root.state().settings_entries.size(), 1u);
             EXPECT_EQ(b.root.state().settings_entries[0].key, "realtime.workers");
         }},
        // A save sends the changes held by the app's working copy.
        {"save_settings", [](Bound& b) { b.app.config_ventana.cambios.push_back({"realtime.workers", "3", {}}); },
         [](RootWindow& r) { r.save_settings(); }, {"GuardarAjustes"}, "busy_count",
         [](const Bound& b) {
             EXPECT_EQ(b.only<peticion::GuardarAjustes>().cambios,
                       (std::vector<peticion::CambioAjuste>{{"realtime.workers", "3", std::nullopt}}));
         }},
        // Discard reads the copy's file again (absent here: the factory
        // settings) and forgets the changes; nothing is sent.
        {"discard_settings",
         [](Bound& b) {
             // Nothing can create files in this place under /proc, so the path is sure to be
             // missing.
             b.app.config_ventana.path = "/proc/vorlandmere-absent/anv.toml";
             // Gives the discard something to undo: a changed setting, a pending change and a
             // message. All of it happens before the spy exists, so the signal counted later comes
             // from the discard.
             b.root.edit_setting(QStringLiteral("realtime.max_file_size_mb"), QStringLiteral("128"));
         },
         [](RootWindow& r) { r.discard_settings(); }, {}, "message_text",
         [](const Bound& b) {
             EXPECT_EQ(b.app.config_ventana.config, config::config_default());
             EXPECT_TRUE(b.app.config_ventana.cambios.empty());
             // The message left by the edit is cleared as well, and that change is what the spy on
             // message_text sees.
             EXPECT_EQ(b.root.message_text(), QString());
         }},
        {"enable_firewall", {}, [](RootWindow& r) { r.enable_firewall(true); }, {"AplicarCortafuegos"}, "busy_count",
         [](const Bound& b) {
             const Edicion& e = b.only<peticion::AplicarCortafuegos>().edicion;
             // Switching on or off is one operation, with the direction carried in activar.
             EXPECT_EQ(e.operacion, Edicion::Operacion::Activar);
             EXPECT_TRUE(e.activar);
         }},
        {"firewall_profile", {}, [](RootWindow& r) { r.firewall_profile(QStringLiteral("estricto")); },
         {"AplicarCortafuegos"}, "busy_count",
         [](const Bound& b) {
             const Edicion& e = b.only<peticion::AplicarCortafuegos>().edicion;
             EXPECT_EQ(e.operacion, Edicion::Operacion::Perfil);
             EXPECT_EQ(e.texto, "estricto");
         }},
        {"add_firewall_entry", [](Bound& b) { b.root.state().fw_new_exception = "10.0.0.1"; },
         [](RootWindow& r) { r.add_firewall_entry(QStringLiteral("excepciones"), QStringLiteral(" 10.0.0.1 ")); },
         {"AplicarCortafuegos"}, "fw_new_exception",
         [](const Bound& b) {
             const Edicion& e = b.only<peticion::AplicarCortafuegos>().edicion;
             EXPECT_EQ(e.operacion, Edicion::Operacion::Agregar);
             EXPECT_EQ(e.lista, "excepciones");
             EXPECT_EQ(e.texto, "10.0.0.1");
             EXPECT_TRUE(b.root.state().fw_new_exception.empty());
         }},
        {"remove_firewall_entry", {},
         [](RootWindow& r) { r.remove_firewall_entry(QStringLiteral("reglas"), 0, QStringLiteral("permitir entrada tcp puerto 22")); },
         {"AplicarCortafuegos"},
         "busy_count",
         [](const Bound& b) {
             const Edicion& e = b.only<peticion::AplicarCortafuegos>().edicion;
             EXPECT_EQ(e.operacion, Edicion::Operacion::Quitar);
             EXPECT_EQ(e.lista, "reglas");
             // A removal carries both the row's position and its shown text, and both must arrive
             // as they were given.
             EXPECT_EQ(e.indice, 0);
             EXPECT_EQ(e.texto, "permitir entrada tcp puerto 22");
         }},
        {"confirm_firewall", {}, [](RootWindow& r) { r.confirm_firewall(); }, {"ConfirmarCortafuegos"}, "busy", {}},
        {"revert_firewall", {}, [](RootWindow& r) { r.revert_firewall(); }, {"RevertirCortafuegos"}, "busy", {}},
        {"remove_c2_entry", {}, [](RootWindow& r) { r.remove_c2_entry(QStringLiteral("203.0.113.9")); }, {"QuitarC2"},
         "busy_count", [](const Bound& b) { EXPECT_EQ(b.only<peticion::QuitarC2>().ip, "203.0.113.9"); }},
    };

    for (const Case& c : cases) {
        // Adds the callback's name to each failure below, since all cases share the same lines.
        SCOPED_TRACE(c.callback);
        Bound b;
        // Calling an empty std::function would throw, so cases without a setup are skipped here.
        if (c.before) c.before(b);
        // Publishes what the setup wrote, so the spy starts from a settled window. Without it the
        // exception field in add_firewall_entry would go from empty to filled to empty with
        // nothing published in between, and clearing it might look like no change.
        b.root.publish();
        // Created after the setup and before the call, so only signals caused by the call are
        // counted.
        auto spy = watch(b.root, c.published);
        c.call(b.root);
        EXPECT_EQ(b.names(), c.requests);
        // At least one, not exactly one: a callback may publish the same property more than once.
        EXPECT_GE(spy->count(), 1) << c.published << " not published";
        if (c.check) c.check(b);
    }
}

// Registration fills the settings list from the working copy and the help
// lists, so the pages have rows before any callback.
TEST(Callbacks, RegistrationFillsTheListsFromTheWorkingCopy) {
    // Building the Bound is the whole action under test, because its constructor does the
    // registration.
    Bound b;
    EXPECT_FALSE(b.root.state().settings_entries.empty());
    EXPECT_FALSE(b.root.state().help_index.empty());
    // The state and the model that the page reads are separate, so equal row counts show that
    // registration published the list as well as filling it.
    EXPECT_EQ(b.root.settings_entries()->rowCount(), static_cast<int>(b.root.state().settings_entries.size()));
    // Registration sends nothing by itself; the exact request lists in the test above rely on
    // this.
    EXPECT_TRUE(b.sent.empty());
}

}  // namespace
}  // namespace vorlandmere::gui::app
