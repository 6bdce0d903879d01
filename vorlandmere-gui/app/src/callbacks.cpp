// The window's callbacks bound to the shell's handlers. Each handler works
// on the window state, the request sender and the working configuration;
// the root window publishes what it changed.
#include "vorlandmere/gui/app/callbacks.hpp"

#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/help_model.hpp"
#include "vorlandmere/gui/settings_model.hpp"

namespace vorlandmere::gui::app {

namespace {

// Navigation: the page, then the request the page starts with. Entering the
// quarantine page counts its request like every other.
// TODO(shell handlers): replace with the shell's navigation handler once it
// lands, together with the other handlers below.
void navigate_to(App& app, int32_t index) {
    RootState& w = app.root->state();
    w.page = index;
    switch (index) {
    case kPageQuarantine: app.requests->send(w, peticion::ListarCuarentena{}); break;
    case kPageEvents: app.requests->send(w, peticion::Eventos{100}); break;
    case kPageFirewall: app.requests->send(w, peticion::EstadoCortafuegos{}); break;
    default: break;
    }
}

}  // namespace

void register_callbacks(App& app) {
    Handlers h;
    h.navigate = [&app](int32_t index) { navigate_to(app, index); };
    app.root->set_handlers(std::move(h));

    lista_ajustes(app.root->state(), app.config_ventana);
    indice_ayuda(app.root->state(), i18n::current_lang());
    app.root->publish();
}

}  // namespace vorlandmere::gui::app
