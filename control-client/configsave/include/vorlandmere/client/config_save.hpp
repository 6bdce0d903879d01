// Client configuration saves: the file written, then the service asked to
// reread it, with what became of that request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/writer.hpp"

namespace vorlandmere::client {

// The writer's failure as the clients show it: its message, then the
// system error as the cause.
ClientError error_de_escritura(const config::FileWriteError& e);

// A save that asked for a reload. Callers say "saved and applied" only when
// `aplicada`; otherwise "saved, not yet applied", with `motivo`.
struct Recarga {
    bool aplicada = false;
    // Why the service did not apply it: it could not be reached, it refused,
    // or the exchange failed.
    std::optional<ClientError> motivo;
};

// Saves `config` to `path` (config::escribir_configuracion), then asks the
// service on the fixed socket to reload. Errors: the writer's (nothing
// saved), or `client.saved_reload_refused` when the socket's peer is not
// root (the file is saved; nothing was sent).
Result<Recarga, ClientError> recargar_configuracion(const std::string& path, const config::Config& config);

// Only the reload request of `recargar_configuracion`, for a file already
// saved.
Result<Recarga, ClientError> pedir_recarga();

// A change's failure as the clients show it.
ClientError error_de_cambio(const config::ChangeFailure& e);

// A change that starts from the file's content on disk: the record before
// and after it.
struct Modificacion {
    config::Config antes;
    config::Config despues;
};

// Read-modify-write of the file under the writer's lock, so that two quick
// changes from any program both land (config::change_config_file): the
// file's own text gets just the change; a file that does not read is
// refused, never replaced.
// `cambiar` may refuse (nothing written) or report there is nothing to
// write (`false`: nothing written, `despues` equals `antes`). Read and
// validation errors carry the configuration error's text.
using Cambio = std::function<Result<bool, ClientError>(config::Config&)>;
Result<Modificacion, ClientError> modificar_configuracion(const std::string& path, const Cambio& cambiar);

// An editor's save: what changed from `desde` (the record it started from)
// to `hasta` (the one it shows) goes onto the file as it is now, so that
// another program's save in between keeps its own keys.
Result<Modificacion, ClientError> guardar_cambios(const std::string& path, const config::Config& desde,
                                                  const config::Config& hasta);

}  // namespace vorlandmere::client
