// The window's callbacks bound to the shell's handlers. Each handler works
// on the window state, the request sender and the settings working copy;
// the root window publishes what it changed after every call.
#include "vorlandmere/gui/app/callbacks.hpp"

#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/callbacks.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui::app {

void register_callbacks(App& app) {
    // The handlers keep references to the state, the sender and the working
    // copy; all three live in `app` until the process ends.
    app.root->set_handlers(
        registrar_callbacks(Ventana{app.root->state(), *app.requests, app.config_ventana, i18n::current_lang()}));
    app.root->publish();
}

}  // namespace vorlandmere::gui::app
