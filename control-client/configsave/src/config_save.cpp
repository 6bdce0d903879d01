/*
 * Saves configuration and reports two outcomes apart: whether the file was written, and whether
 * the running service took it up. A full save writes first and then sends the reload request, so a
 * failed write returns before any connection is made. The edit path runs a caller's change inside
 * the library's locked read-modify-write and does not ask for a reload. Both paths turn library
 * failures into ClientError through the two converters here.
 */
#include "vorlandmere/client/config_save.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/config/load.hpp"

namespace vorlandmere::client {

ClientError error_de_escritura(const config::FileWriteError& e) {
    ClientError out = ClientError::message(config::file_write_key(e), {{"path", e.path}});
    // Code 0 means there is no system error to chain, so the message then stands alone.
    if (e.code != 0) return std::move(out).because(ClientError::os(e.code));
    return out;
}

Result<Recarga, ClientError> recargar_configuracion(const std::string& path, const config::Config& config) {
    if (auto saved = config::escribir_configuracion(path, config); saved.is_err())
        return err(error_de_escritura(saved.error()));
    return pedir_recarga();
}

Result<Recarga, ClientError> pedir_recarga() {
    auto conn = conectar_servicio(kSocketPath);
    if (conn.is_err()) {
        // This is an error, not a Recarga, because a peer was reached that is not the service; the
        // failures below leave a valid save that is merely not applied.
        if (conn.error().not_the_service)
            return err(ClientError::message("client.saved_reload_refused", {{"error", to_string(conn.error())}}));
        // Not running or not reachable: it reads the file when it starts.
        return Recarga{false, std::move(conn).error()};
    }
    auto reply = solicitar(conn->get(), ipc::ReloadRequest{});
    if (reply.is_err()) return Recarga{false, std::move(reply).error()};
    if (!reply->ok) return Recarga{false, refusal(*reply)};
    return Recarga{true, std::nullopt};
}

ClientError error_de_cambio(const config::ChangeFailure& e) {
    if (e.kind == config::ChangeFailure::Kind::Write) return error_de_escritura(e.write);
    return ClientError::text(e.message);
}

Result<Modificacion, ClientError> modificar_configuracion(const std::string& path, const Cambio& cambiar) {
    // The library callback can return only a bool, so a refusal is carried out through this
    // variable while `false` stops the write.
    std::optional<ClientError> refused;
    auto changed = config::change_config_file(path, [&](config::Config& c) {
        auto r = cambiar(c);
        if (r.is_err()) {
            refused = std::move(r).error();
            return false;
        }
        return *r;
    });
    // Must be tested first: to the library, a refused change looks the same as one with nothing to
    // write.
    if (refused) return err(std::move(*refused));
    if (changed.is_err()) return err(error_de_cambio(changed.error()));
    return Modificacion{std::move(changed->before), std::move(changed->after)};
}

Result<Modificacion, ClientError> guardar_cambios(const std::string& path, const config::Config& desde,
                                                  const config::Config& hasta) {
    return modificar_configuracion(path, [&](config::Config& c) -> Result<bool, ClientError> {
        c = config::with_changes(c, desde, hasta);
        return true;
    });
}

}  // namespace vorlandmere::client
