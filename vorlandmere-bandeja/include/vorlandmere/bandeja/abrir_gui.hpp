// Starting the window program from the tray: `vorlandmere-anv` through PATH,
// optionally on a page, forgotten at once. A short-lived thread waits for
// each child so that none is left a zombie.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

namespace vorlandmere::bandeja {

inline constexpr std::string_view kProgramaVentana = "vorlandmere-anv";

// Starts `vorlandmere-anv` (with "--pagina" and the page when one is given),
// inheriting the tray's standard streams, environment, working folder and
// process group. Never fails towards the caller: a failed start does nothing.
void abrir_gui(std::optional<std::string_view> pagina = std::nullopt);

namespace detalle {

// Hands a started child to its waiting thread; false when that thread could
// not be started, in which case the child is kept on a list that every later
// call sweeps with non-blocking waits.
using IniciarEspera = std::function<bool(pid_t)>;

bool iniciar_espera_separada(pid_t hijo);
void abrir_gui(std::optional<std::string_view> pagina, const IniciarEspera& iniciar_espera);
// Children whose waiting thread could not start and that have not ended yet.
std::size_t hijos_pendientes();

}  // namespace detalle

}  // namespace vorlandmere::bandeja
