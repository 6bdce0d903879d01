// The scan of the paths the user chose in the window: the command line's
// parallel walk and scan workers, with progress every 64 scanned files and
// the totals at the end.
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
    // True to stop: no further file is listed or scanned; the totals so far
    // are sent, marked as stopped.
    std::function<bool()> parar;
    // Called by a scan worker with each file the walk saw as a regular file,
    // just before it is opened (for the tests to swap it).
    std::function<void(const std::string&)> antes_de_abrir;
};

// Walks `rutas` and scans their files with `actuar` on the command line's
// worker count; sends `Progreso` and one `AnalisisTerminado` (or, when the
// workers' connections cannot be opened, one `Error`), ignoring failed
// sends. Symbolic links are never followed, not even as a chosen path, and
// pseudo file systems (proc, sysfs and the like) are never entered.
void analizar_arbol(const client::Backend& backend, Sender<RespuestaTrabajador>& replies,
                    const std::vector<std::string>& rutas, bool actuar, const PathScanHooks& hooks = {});

}  // namespace vorlandmere::gui
