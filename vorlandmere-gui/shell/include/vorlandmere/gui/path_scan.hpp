// The scan of the paths the user chose in the window: each path walked
// depth first and every regular file found scanned at once through the
// client's own open, with progress every 64 scanned files and the totals
// at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/gui/trabajador.hpp"

namespace vorlandmere::gui {

// A `Progreso` reply after every this many successful scans.
inline constexpr uint64_t kProgressEvery = 64;

struct PathScanHooks {
    // True to stop: checked before each file; the totals so far are sent.
    std::function<bool()> parar;
    // Called with each file the walk saw as a regular file, just before it
    // is opened (for the tests to swap it).
    std::function<void(const std::string&)> antes_de_abrir;
};

// Walks each of `rutas` in order and scans its files with `actuar`; sends
// `Progreso` and one `AnalisisTerminado`, ignoring failed sends. Symbolic
// links are never followed, not even as a chosen path, and pseudo file
// systems (proc, sysfs and the like) are never entered.
void analizar_arbol(const client::Backend& backend, Sender<RespuestaTrabajador>& replies,
                    const std::vector<std::string>& rutas, bool actuar, const PathScanHooks& hooks = {});

}  // namespace vorlandmere::gui
