#include "vorlandmere/client/config_save.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/config/load.hpp"

namespace vorlandmere::client {

ClientError error_de_escritura(const config::FileWriteError& e) {
    ClientError out = ClientError::message(config::file_write_key(e), {{"path", e.path}});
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

Result<Modificacion, ClientError> modificar_configuracion(const std::string& path, const Cambio& cambiar) {
    using config::FileWriteError;
    const std::string folder = config::target_folder(path);
    if (auto made = create_directories(folder, 0777); made.is_err())
        return err(error_de_escritura(FileWriteError{FileWriteError::Step::CreateFolder, folder, made.error().code}));
    auto lock = config::lock_config_file(path);
    if (lock.is_err()) return err(error_de_escritura(lock.error()));

    auto loaded = config::load_config(path);
    if (loaded.is_err()) return err(ClientError::text(config::config_error_fmt(loaded.error())));
    Modificacion m{*loaded, std::move(loaded).value()};
    auto changed = cambiar(m.despues);
    if (changed.is_err()) return err(std::move(changed).error());
    if (!*changed) {
        m.despues = m.antes;
        return m;
    }
    if (auto valid = config::validate_config(m.despues); valid.is_err())
        return err(ClientError::text(config::config_error_fmt(valid.error())));
    if (auto saved = config::escribir_configuracion_locked(*lock, path, m.despues); saved.is_err())
        return err(error_de_escritura(saved.error()));
    return m;
}

}  // namespace vorlandmere::client
