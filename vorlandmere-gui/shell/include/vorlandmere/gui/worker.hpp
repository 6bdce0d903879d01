// The window's worker thread: it alone holds the session with the service
// (or the engine in process), performs the window's requests one at a time
// and answers each with one reply, or with progress and a final reply for
// a path scan.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/trabajador.hpp"

namespace vorlandmere::gui {

inline constexpr const char* kWorkerThreadName = "gui-worker";

// True for a long piece of work that nobody waits for any more.
using Parar = std::function<bool()>;

// The `Error` reply for a failed client operation: its text, flagged as a
// lost connection when any link of the chain is a missing socket, a reset,
// aborted or unconnected connection, a broken pipe or an unexpected end of
// data.
respuesta::Error es_conexion_perdida(const client::ClientError& e);

// Performs one request on an open backend. Nothing for `Analizar`, whose
// replies the path scan sends itself through `replies`; `parar` ends that
// scan between two files.
std::optional<RespuestaTrabajador> despachar_peticion(const client::Backend& backend, const std::string& config_path,
                                                      Sender<RespuestaTrabajador>& replies,
                                                      PeticionTrabajador request, const Parar& parar = {});

// The worker thread's body. Opens the backend at once (a failure stays
// silent until the first request), reopens it only when a request arrives
// while it is unavailable, closes it after a reply flagged as a lost
// connection. Ends when every request sender is gone: after the request in
// hand, leaving queued ones unperformed, and a path scan stops between two
// files.
void bucle_trabajador(Receiver<PeticionTrabajador> requests, Sender<RespuestaTrabajador> replies,
                      std::string config_path, bool local);

// Whether nothing listens on the service's socket (no socket, or a
// connection refused), found without waiting: the window says so from its
// first frame, before the worker's first reply. A service that is slow to
// take the connection counts as there.
bool servicio_ausente(const std::string& socket_path);

// Starts `bucle_trabajador` on a thread named `gui-worker`.
std::thread iniciar_trabajador(ExtremosTrabajador ends, std::string config_path, bool local);

// The firewall section of the configuration file; none when it cannot be
// read (never the factory defaults, which would look like rules in force).
std::optional<config::Firewall> seccion_cortafuegos(const std::string& config_path);

// Fills `r.archivo` with the file as it was while `r.estado` held. A
// pending change ends only by a revert, confirmation or replacement after
// the state was taken, and a revert puts the file back to the confirmed
// section: a pending state goes with the file read before the request
// (`antes`, given for requests that do not write the file themselves),
// any other state with the file read now, after it.
void leer_con_el_estado(respuesta::Cortafuegos& r, const std::optional<config::Firewall>* antes,
                        const std::function<std::optional<config::Firewall>()>& leer);

// Changes of a save and of a firewall edit, on a record read from the file
// (exposed for their tests). A key that does not exist or a value the
// setting refuses is an error naming it.
Result<void, client::ClientError> aplicar_cambios(config::Config& c, const std::vector<peticion::CambioAjuste>& cambios);
// False when a removal finds another entry at the index (or none): nothing
// is to be written.
bool aplicar_edicion(config::Firewall& f, const peticion::EdicionCortafuegos& edicion);

}  // namespace vorlandmere::gui
