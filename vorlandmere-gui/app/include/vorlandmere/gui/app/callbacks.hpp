// The seam between the window's callbacks and the shell's handlers.
#pragma once

namespace vorlandmere::gui::app {

struct App;

// Installs a handler on each root callback, then fills the settings list
// and the help lists for the first time.
void register_callbacks(App& app);

}  // namespace vorlandmere::gui::app
