#include "vorlandmere/gui/worker.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/config_save.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/gui/path_scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui {

namespace {

using client::Backend;
using client::ClientError;

bool lost_link(const client::ErrorLink& link) {
    if (link.unexpected_end) return true;
    switch (link.os_code) {
        case ENOENT:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE: return true;
        default: return false;
    }
}

// A failure of the configuration file, not of the session: the backend
// stays open whatever system error it carries.
respuesta::Error file_error(const ClientError& e) { return respuesta::Error{client::to_string(e), false}; }

respuesta::Hecho done(std::string_view key, const i18n::Args& args = {}) { return respuesta::Hecho{i18n::t(key, args)}; }

// The firewall reply's message: an error first, then a pending confirmation
// (even when active), then on or off.
std::string apply_message(const records::FirewallEstado& e) {
    if (e.error) return i18n::t("fw.apply_failed", {{"error", *e.error}});
    if (e.pendiente_segundos)
        return i18n::t("gui.fw.pending_confirm", {{"secs", std::to_string(*e.pendiente_segundos)}});
    return i18n::t(e.activo ? "fw.applied" : "fw.off");
}

RespuestaTrabajador apply_firewall(const Backend& backend) {
    auto applied = client::firewall_apply(backend);
    if (applied.is_err()) return es_conexion_perdida(applied.error());
    std::string mensaje = apply_message(*applied);
    return respuesta::Cortafuegos{std::move(mensaje), std::move(applied).value()};
}

// A service session with a file other than the one the service reads: the
// file is saved, but asking the service to apply it would apply another.
bool service_reads_another_file(const Backend& backend, const std::string& config_path) {
    return std::holds_alternative<client::Daemon>(backend) && config_path != config::kDefaultConfigPath;
}

RespuestaTrabajador saved_not_applied() { return done("cli.config.save_pending"); }

// Said of an edit saved while the service is not there: it is in the file,
// and the service applies it when it starts.
RespuestaTrabajador saved_for_the_service() { return done("gui.saved_service_down"); }

// The firewall of a file just saved applied; a service lost meanwhile
// applies the file when it starts again, and the reply says so instead of
// the loss alone (the next request finds the loss).
RespuestaTrabajador apply_saved_firewall(const Backend& backend) {
    if (!std::holds_alternative<client::Daemon>(backend)) return saved_not_applied();
    auto applied = apply_firewall(backend);
    if (auto* e = std::get_if<respuesta::Error>(&applied); e && e->conexion_perdida) return saved_for_the_service();
    return applied;
}

// The window's words for a request only the service performs, asked while
// it is not there.
respuesta::Error without_service(bool firewall) {
    return respuesta::Error{i18n::t("gui.no_service"), false, true, firewall};
}

bool asks_the_firewall(const PeticionTrabajador& p) {
    return std::holds_alternative<peticion::EstadoCortafuegos>(p) ||
           std::holds_alternative<peticion::AplicarCortafuegos>(p) ||
           std::holds_alternative<peticion::ConfirmarCortafuegos>(p) ||
           std::holds_alternative<peticion::RevertirCortafuegos>(p) ||
           std::holds_alternative<peticion::ReaplicarCortafuegos>(p) || std::holds_alternative<peticion::QuitarC2>(p);
}

// What only the service can do: its firewall and its signature update.
bool needs_the_service(const PeticionTrabajador& p) {
    return (asks_the_firewall(p) && !std::holds_alternative<peticion::AplicarCortafuegos>(p)) ||
           std::holds_alternative<peticion::ActualizarFirmas>(p);
}

RespuestaTrabajador save_settings(const Backend& backend, const std::string& config_path,
                                  const std::vector<peticion::CambioAjuste>& cambios) {
    auto saved = client::modificar_configuracion(config_path, [&](config::Config& c) -> Result<bool, ClientError> {
        if (auto applied = aplicar_cambios(c, cambios); applied.is_err()) return err(std::move(applied).error());
        return true;
    });
    if (saved.is_err()) return file_error(saved.error());
    if (service_reads_another_file(backend, config_path)) return saved_not_applied();
    // The service's firewall apply rereads the whole file, so the other
    // settings saved with it take effect too. Without the service the file
    // keeps them for its next reload or start.
    if (!(saved->antes.firewall == saved->despues.firewall)) return apply_saved_firewall(backend);
    auto reload = client::pedir_recarga();
    if (reload.is_err()) return file_error(reload.error());
    if (!reload->aplicada) return saved_not_applied();
    return done("gui.settings.saved");
}

// One firewall edit on the file, with or without the service: "<address>
// hasta <date>" is a temporary exception, checked and stored as the
// command line does; anything else is the list edit itself.
Result<client::Modificacion, ClientError> save_firewall_edit(const std::string& config_path,
                                                             const peticion::EdicionCortafuegos& edicion) {
    return client::modificar_configuracion(config_path, [&](config::Config& c) -> Result<bool, ClientError> {
        if (edicion.operacion == peticion::EdicionCortafuegos::Operacion::Agregar && edicion.lista == "excepciones")
            if (auto temporary = config::fw_temporary_entry(edicion.texto, utc_now().unix_seconds)) {
                if (temporary->is_err()) return err(ClientError::text(std::move(*temporary).error()));
                c.firewall.excepciones_temporales.push_back(std::move(*temporary).value());
                return true;
            }
        return aplicar_edicion(c.firewall, edicion);
    });
}

RespuestaTrabajador edit_firewall(const Backend& backend, const std::string& config_path,
                                  const peticion::EdicionCortafuegos& edicion) {
    auto saved = save_firewall_edit(config_path, edicion);
    if (saved.is_err()) return file_error(saved.error());
    using Op = peticion::EdicionCortafuegos::Operacion;
    if (saved->antes == saved->despues && (edicion.operacion == Op::Quitar || edicion.operacion == Op::Agregar)) {
        // The entry shown is no longer at that place (or the list no longer
        // reaches it), or the one added is already there: nothing was
        // written, so nothing is applied; the reply shows what is there now.
        if (!std::holds_alternative<client::Daemon>(backend)) return without_service(true);
        auto estado = client::firewall_status(backend);
        if (estado.is_err()) return es_conexion_perdida(estado.error());
        return respuesta::Cortafuegos{std::nullopt, std::move(estado).value()};
    }
    if (service_reads_another_file(backend, config_path)) return saved_not_applied();
    return apply_saved_firewall(backend);
}

// A file edit asked while the service is not there (gone, or never
// reached): saved all the same, and said to wait for the service; an edit
// that changed nothing shows the file's lists again.
RespuestaTrabajador save_for_the_service(const std::string& config_path, PeticionTrabajador& request) {
    if (auto* r = std::get_if<peticion::AplicarCortafuegos>(&request)) {
        auto saved = save_firewall_edit(config_path, r->edicion);
        if (saved.is_err()) return file_error(saved.error());
        if (saved->antes == saved->despues) return without_service(true);
        return saved_for_the_service();
    }
    auto& cambios = std::get<peticion::GuardarAjustes>(request).cambios;
    auto saved = client::modificar_configuracion(config_path, [&](config::Config& c) -> Result<bool, ClientError> {
        if (auto applied = aplicar_cambios(c, cambios); applied.is_err()) return err(std::move(applied).error());
        return true;
    });
    if (saved.is_err()) return file_error(saved.error());
    return saved_for_the_service();
}

bool edits_the_file(const PeticionTrabajador& p) {
    return std::holds_alternative<peticion::AplicarCortafuegos>(p) || std::holds_alternative<peticion::GuardarAjustes>(p);
}

bool writes_the_firewall(const PeticionTrabajador& p) {
    return std::holds_alternative<peticion::AplicarCortafuegos>(p) ||
           std::holds_alternative<peticion::ReaplicarCortafuegos>(p);
}

void add_rule_once(std::vector<std::string>& rules, const char* rule) {
    for (const std::string& r : rules)
        if (r == rule) return;
    rules.emplace_back(rule);
}

// An entry as the firewall page may have shown it: as written, or a rule in
// display words of either language.
bool shows_as(const std::string& entry, const std::string& shown, bool rule) {
    if (entry == shown) return true;
    return rule && (client::describir_regla(entry, true) == shown || client::describir_regla(entry, false) == shown);
}

template <class T, class F>
RespuestaTrabajador call(Result<T, ClientError> r, F&& ok) {
    if (r.is_err()) return es_conexion_perdida(r.error());
    return ok(std::move(r).value());
}

}  // namespace

std::optional<config::Firewall> seccion_cortafuegos(const std::string& config_path) {
    auto loaded = config::load_config(config_path);
    if (loaded.is_err()) return std::nullopt;
    return std::move(loaded->firewall);
}

void leer_con_el_estado(respuesta::Cortafuegos& r, const std::optional<config::Firewall>* antes,
                        const std::function<std::optional<config::Firewall>()>& leer) {
    r.archivo = r.estado.pendiente_segundos && antes ? *antes : leer();
}

respuesta::Error es_conexion_perdida(const ClientError& e) {
    bool lost = false;
    for (const client::ErrorLink& link : e.chain) {
        if (lost_link(link)) {
            lost = true;
            break;
        }
    }
    return respuesta::Error{client::to_string(e), lost};
}

Result<void, ClientError> aplicar_cambios(config::Config& c, const std::vector<peticion::CambioAjuste>& cambios) {
    for (const peticion::CambioAjuste& cambio : cambios) {
        if (cambio.perfil) {
            // Validated with the whole record before it is written.
            c = config::aplicar_perfil(*cambio.perfil, c);
            continue;
        }
        auto next = config::set_setting(c, cambio.clave, cambio.valor);
        if (next.is_err()) return err(ClientError::text(config::setting_error_fmt(next.error())));
        c = std::move(next).value();
    }
    return {};
}

bool aplicar_edicion(config::Firewall& f, const peticion::EdicionCortafuegos& edicion) {
    using Op = peticion::EdicionCortafuegos::Operacion;
    switch (edicion.operacion) {
        case Op::Agregar: {
            // One already in the file (added meanwhile, or written another
            // way) is not added again.
            std::vector<std::string>& list = peticion::lista_de(f, edicion.lista);
            if (config::fw_duplicate_error(list, edicion.texto, edicion.lista == "reglas")) return false;
            list.push_back(edicion.texto);
            return true;
        }
        case Op::Quitar: {
            std::vector<std::string>& list = peticion::lista_de(f, edicion.lista);
            if (edicion.indice < 0 || static_cast<std::size_t>(edicion.indice) >= list.size()) return false;
            const auto at = list.begin() + edicion.indice;
            if (!shows_as(*at, edicion.texto, edicion.lista == "reglas")) return false;
            list.erase(at);
            return true;
        }
        case Op::Activar: f.enabled = edicion.activar; return true;
        case Op::Perfil: {
            const std::string& id = edicion.texto;
            f.perfil = id;
            f.entrada = "descartar";
            f.salida = id == "estricto" ? "descartar" : "permitir";
            if (id != "escritorio") add_rule_once(f.reglas, "permitir entrada tcp puerto 22");
            if (id == "estricto") add_rule_once(f.reglas, "permitir salida tcp puerto 80,443");
            return true;
        }
    }
    return false;
}

std::optional<RespuestaTrabajador> despachar_peticion(const Backend& backend, const std::string& config_path,
                                                      Sender<RespuestaTrabajador>& replies,
                                                      PeticionTrabajador request, const Parar& parar) {
    return std::visit(
        [&](auto& r) -> std::optional<RespuestaTrabajador> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, peticion::Estado>) {
                return call(client::status(backend), [](records::Status s) { return respuesta::Estado{std::move(s)}; });
            } else if constexpr (std::is_same_v<R, peticion::Analizar>) {
                // Stopped by the window's stop control, or by the window
                // closing.
                const auto detener = r.detener;
                const Parar stop = [&parar, detener] { return (detener && detener->load()) || (parar && parar()); };
                analizar_arbol(backend, replies, r.rutas, r.actuar, PathScanHooks{stop, {}});
                return std::nullopt;
            } else if constexpr (std::is_same_v<R, peticion::BuscarRootkits>) {
                return call(client::rootkit_scan(backend),
                            [](records::Report rep) { return respuesta::Rootkits{std::move(rep)}; });
            } else if constexpr (std::is_same_v<R, peticion::VerificarIntegridad>) {
                return call(client::integrity_check(backend),
                            [](std::vector<records::Finding> f) { return respuesta::Integridad{std::move(f)}; });
            } else if constexpr (std::is_same_v<R, peticion::ListarCuarentena>) {
                return call(client::quarantine_list(backend),
                            [](std::vector<records::Item> items) { return respuesta::Cuarentena{std::move(items)}; });
            } else if constexpr (std::is_same_v<R, peticion::RestaurarCuarentena>) {
                // Always back to where it came from, never over another file.
                return call(client::quarantine_restore(backend, r.id, std::nullopt, false), [](std::string path) {
                    return done("cli.quarantine.restored", {{"path", utf8::decode_lossy(path)}});
                });
            } else if constexpr (std::is_same_v<R, peticion::EliminarCuarentena>) {
                auto deleted = client::quarantine_delete(backend, r.id);
                if (deleted.is_err()) return es_conexion_perdida(deleted.error());
                return done("gui.quarantine.deleted");
            } else if constexpr (std::is_same_v<R, peticion::Eventos>) {
                return call(client::events(backend, r.ultimos),
                            [](client::EventList l) { return respuesta::Eventos{std::move(l.events)}; });
            } else if constexpr (std::is_same_v<R, peticion::GuardarAjustes>) {
                return save_settings(backend, config_path, r.cambios);
            } else if constexpr (std::is_same_v<R, peticion::ActualizarFirmas>) {
                return call(client::update_now(backend), [](std::string text) { return respuesta::Hecho{std::move(text)}; });
            } else if constexpr (std::is_same_v<R, peticion::EstadoCortafuegos>) {
                return call(client::firewall_status(backend), [](records::FirewallEstado e) {
                    return respuesta::Cortafuegos{std::nullopt, std::move(e)};
                });
            } else if constexpr (std::is_same_v<R, peticion::AplicarCortafuegos>) {
                return edit_firewall(backend, config_path, r.edicion);
            } else if constexpr (std::is_same_v<R, peticion::ConfirmarCortafuegos>) {
                return call(client::firewall_confirm(backend), [](records::FirewallEstado e) {
                    return respuesta::Cortafuegos{i18n::t("fw.confirmed"), std::move(e)};
                });
            } else if constexpr (std::is_same_v<R, peticion::RevertirCortafuegos>) {
                return call(client::firewall_revert(backend), [](records::FirewallEstado e) {
                    return respuesta::Cortafuegos{i18n::t("fw.reverted"), std::move(e)};
                });
            } else if constexpr (std::is_same_v<R, peticion::ReaplicarCortafuegos>) {
                if (r.reglas) {
                    auto saved = client::modificar_configuracion(
                        config_path, [&](config::Config& c) -> Result<bool, ClientError> {
                            c.firewall.reglas = *r.reglas;
                            c.firewall.excepciones = *r.excepciones;
                            c.firewall.bloqueadas = *r.bloqueadas;
                            return true;
                        });
                    if (saved.is_err()) return file_error(saved.error());
                    if (service_reads_another_file(backend, config_path)) return saved_not_applied();
                }
                return apply_firewall(backend);
            } else {
                static_assert(std::is_same_v<R, peticion::QuitarC2>);
                auto removed = client::firewall_c2_remove(backend, r.ip);
                if (removed.is_err()) return es_conexion_perdida(removed.error());
                return call(client::firewall_status(backend), [&](records::FirewallEstado e) {
                    return respuesta::Cortafuegos{i18n::t("fw.c2.removed", {{"ip", r.ip}}), std::move(e)};
                });
            }
        },
        request);
}

void bucle_trabajador(Receiver<PeticionTrabajador> requests, Sender<RespuestaTrabajador> replies,
                      std::string config_path, bool local) {
    std::optional<Backend> backend;
    if (auto opened = client::abrir_backend(local, config_path); opened.is_ok()) backend = std::move(opened).value();
    const Parar parar = [&requests] { return requests.senders_gone(); };
    // Once the window has worked with the service, losing it never turns
    // into work in this process: the in-process engine's status (no
    // real-time protection) would read as the machine's. Every request
    // then waits for the service to be back.
    bool had_service = backend && std::holds_alternative<client::Daemon>(*backend);

    while (auto request = requests.recv()) {
        // A window that went on without the service goes back to it as soon
        // as it is there again: the window lives long, and what runs in its
        // own process (a rootkit check without root, for one) sees less
        // than the service does. A peer that is not the service is the
        // opening's error, as at the start.
        if (!local && backend && std::holds_alternative<client::Local>(*backend)) {
            auto conn = client::conectar_servicio(client::kSocketPath);
            if (conn.is_ok()) {
                backend = Backend{client::Daemon{std::move(conn).value()}};
            } else if (conn.error().not_the_service) {
                backend.reset();
            }
        }
        const bool firewall = asks_the_firewall(*request);
        if (!backend && had_service) {
            auto conn = client::conectar_servicio(client::kSocketPath);
            if (conn.is_err()) {
                if (edits_the_file(*request)) {
                    (void)replies.send(save_for_the_service(config_path, *request));
                } else {
                    (void)replies.send(respuesta::Error{client::to_string(conn.error()), true, true, firewall});
                }
                if (parar()) break;
                continue;
            }
            backend = Backend{client::Daemon{std::move(conn).value()}};
        }
        if (!backend) {
            auto opened = client::abrir_backend(local, config_path);
            if (opened.is_err()) {
                (void)replies.send(respuesta::Error{client::to_string(opened.error()), true, false, firewall});
                if (parar()) break;
                continue;
            }
            backend = std::move(opened).value();
        }
        const bool with_service = std::holds_alternative<client::Daemon>(*backend);
        had_service = had_service || with_service;
        if (!with_service) {
            // The engine in this process is not the machine's protection:
            // without the service (unless the window was asked to work in
            // process) its status is not shown as the machine's, and what
            // only the service does is answered in the window's words.
            if (needs_the_service(*request) || (!local && std::holds_alternative<peticion::Estado>(*request))) {
                (void)replies.send(without_service(firewall));
                if (parar()) break;
                continue;
            }
            if (!local && edits_the_file(*request)) {
                (void)replies.send(save_for_the_service(config_path, *request));
                if (parar()) break;
                continue;
            }
        }
        // The firewall lists a state still pending after the request went with.
        std::optional<std::optional<config::Firewall>> antes;
        if (firewall && !writes_the_firewall(*request)) antes = seccion_cortafuegos(config_path);
        auto reply = despachar_peticion(*backend, config_path, replies, std::move(*request), parar);
        if (reply) {
            if (auto* e = std::get_if<respuesta::Error>(&*reply)) {
                e->cortafuegos = firewall;
                if (e->conexion_perdida) {
                    backend.reset();
                    e->sin_servicio = with_service;
                }
            }
            if (auto* c = std::get_if<respuesta::Cortafuegos>(&*reply))
                leer_con_el_estado(*c, antes ? &*antes : nullptr, [&] { return seccion_cortafuegos(config_path); });
            (void)replies.send(std::move(*reply));
        }
        // The window is closing: what is still queued is not performed.
        if (parar()) break;
    }
}

bool servicio_ausente(const std::string& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return false;
    return errno == ENOENT || errno == ECONNREFUSED;
}

std::thread iniciar_trabajador(ExtremosTrabajador ends, std::string config_path, bool local) {
    auto state = std::make_shared<ExtremosTrabajador>(std::move(ends));
    return spawn_named(kWorkerThreadName, [state, path = std::move(config_path), local]() mutable {
        bucle_trabajador(std::move(state->peticiones), std::move(state->respuestas), std::move(path), local);
    });
}

}  // namespace vorlandmere::gui
