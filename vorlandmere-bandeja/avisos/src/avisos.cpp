// Desktop notifications: the sender thread and the action listener.
#include "vorlandmere/bandeja/avisos.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "vorlandmere/bandeja/abrir_gui.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {

namespace {

const std::string kInterfaz(kInterfazAvisos);

// Whether the server reads markup in bodies. Unknown (the server did not
// answer) counts as yes, so that the body is escaped rather than parsed.
std::optional<bool> consultar_marcado(sdbus::IProxy& proxy) {
    try {
        std::vector<std::string> capacidades;
        proxy.callMethod("GetCapabilities").onInterface(kInterfaz).storeResultsTo(capacidades);
        return std::find(capacidades.begin(), capacidades.end(), "body-markup") != capacidades.end();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// One `Notify` call; the id the server returned, none when it failed.
std::optional<uint32_t> notificar(sdbus::IProxy& proxy, const ArgumentosNotify& a) {
    try {
        std::map<std::string, sdbus::Variant> hints;
        for (const auto& [k, v] : a.hints) hints.emplace(k, sdbus::Variant(v));
        auto llamada = proxy.createMethodCall(kInterfaz, "Notify");
        llamada << a.app_name << a.replaces_id << a.app_icon << a.summary << a.body << a.actions << hints
                << a.expire_timeout;
        auto respuesta = proxy.callMethod(llamada);
        uint32_t id = 0;
        respuesta >> id;
        if (!respuesta) return std::nullopt;
        return id;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string escapar_marcado(std::string_view texto) {
    std::string out;
    out.reserve(texto.size());
    for (char c : texto) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

ArgumentosNotify argumentos_notify(const AvisoEscritorio& aviso, bool marcado) {
    ArgumentosNotify a;
    a.app_name = std::string(kNombreAplicacion);
    a.app_icon = std::string(kIdAplicacion);
    a.summary = aviso.titulo;
    a.body = marcado ? escapar_marcado(aviso.cuerpo) : aviso.cuerpo;
    if (aviso.pagina) {
        const std::string ver = i18n::t("bandeja.aviso.ver");
        a.actions = {"default", ver, "ver", ver};
    }
    a.hints.emplace("desktop-entry", std::string(kIdAplicacion));
    return a;
}

std::optional<std::string> PaginasPorAviso::guardar(uint32_t id, std::string pagina) {
    std::lock_guard lk(mu);
    if (auto it = std::find(acciones_sin_aviso.begin(), acciones_sin_aviso.end(), id); it != acciones_sin_aviso.end()) {
        acciones_sin_aviso.erase(it);
        return pagina;
    }
    paginas.insert_or_assign(id, std::move(pagina));
    return std::nullopt;
}

std::optional<std::string> PaginasPorAviso::accion(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = paginas.find(id);
    if (it != paginas.end()) {
        std::string pagina = std::move(it->second);
        paginas.erase(it);
        return pagina;
    }
    // Another program's notification, an action already taken, or one of
    // ours whose id the sender has not stored yet.
    acciones_sin_aviso.push_back(id);
    if (acciones_sin_aviso.size() > kAccionesSinAviso) acciones_sin_aviso.pop_front();
    return std::nullopt;
}

std::optional<std::string> PaginasPorAviso::tomar(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = paginas.find(id);
    if (it == paginas.end()) return std::nullopt;
    std::string pagina = std::move(it->second);
    paginas.erase(it);
    return pagina;
}

Result<std::unique_ptr<sdbus::IProxy>, std::string> proxy_notificaciones(sdbus::IConnection& conexion) {
    try {
        return sdbus::createProxy(conexion, std::string(kServicioAvisos), std::string(kRutaAvisos));
    } catch (const sdbus::Error& e) {
        return err(std::string(e.what()));
    }
}

void escuchar_acciones(std::shared_ptr<sdbus::IConnection> conexion, std::shared_ptr<PaginasPorAviso> paginas,
                       const std::function<void(bool)>& suscrito) {
    auto avisar = [&](bool ok) {
        if (suscrito) suscrito(ok);
    };
    auto proxy = proxy_notificaciones(*conexion);
    if (!proxy) return avisar(false);
    try {
        // The proxy's match rules carry the service, its object path and its
        // interface: signals from anyone else never reach these handlers.
        (*proxy)->registerSignalHandler(kInterfaz, "ActionInvoked", [paginas](sdbus::Signal& senal) {
            uint32_t id = 0;
            std::string clave;  // "default" or "ver": both open the page
            try {
                senal >> id >> clave;
            } catch (const sdbus::Error&) {
                return;
            }
            if (!senal) return;
            if (auto pagina = paginas->accion(id)) abrir_gui(*pagina);
        });
        // A notification closed without an action will never open its page.
        (*proxy)->registerSignalHandler(kInterfaz, "NotificationClosed", [paginas](sdbus::Signal& senal) {
            uint32_t id = 0;
            uint32_t motivo = 0;
            try {
                senal >> id >> motivo;
            } catch (const sdbus::Error&) {
                return;
            }
            if (senal) paginas->tomar(id);
        });
        (*proxy)->finishRegistration();
    } catch (const sdbus::Error&) {
        return avisar(false);
    }
    avisar(true);
    // This thread runs the connection's event loop for good: every signal
    // handler runs here, and the sender's calls are served around it.
    try {
        conexion->enterEventLoop();
    } catch (const sdbus::Error&) {
        // The connection broke: the signal stream has ended.
    }
}

void enviar_aviso(Receiver<AvisoEscritorio> avisos, std::atomic<bool>& avisos_disponibles) {
    std::shared_ptr<sdbus::IConnection> conexion;
    try {
        conexion = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
        return;
    }
    auto paginas = std::make_shared<PaginasPorAviso>();

    // The listener is up (subscribed, or given up) before the flag says that
    // notifications can be sent, so that no action on the first one is missed.
    auto suscrito = std::make_shared<std::promise<void>>();
    auto listo = suscrito->get_future();
    try {
        std::thread(
            [conexion, paginas, suscrito]() mutable {
                set_current_thread_name("avisos-acciones");
                bool dicho = false;
                auto decir = [&](bool) {
                    if (!std::exchange(dicho, true)) suscrito->set_value();
                };
                try {
                    escuchar_acciones(std::move(conexion), std::move(paginas), decir);
                } catch (...) {
                    // An escaping failure ends the listener only.
                }
                decir(false);
            })
            .detach();
    } catch (const std::system_error&) {
        return;
    }
    listo.wait();
    avisos_disponibles.store(true);

    std::optional<bool> marcado;  // asked once per connection, once answered
    while (auto aviso = avisos.recv()) {
        auto proxy = proxy_notificaciones(*conexion);
        if (!proxy) continue;
        if (!marcado) marcado = consultar_marcado(**proxy);
        const auto id = notificar(**proxy, argumentos_notify(*aviso, marcado.value_or(true)));
        if (id && aviso->pagina)
            if (auto abrir = paginas->guardar(*id, std::move(*aviso->pagina))) abrir_gui(*abrir);
    }
}

}  // namespace vorlandmere::bandeja
