// Desktop notifications ("avisos"): the sender thread and its action listener.
//
// The sender owns a session-bus connection of its own (never the tray item's)
// and shows one `AvisoEscritorio` at a time through the notification service.
// A notification with a page remembers its id; the first action the user
// invokes on it opens the window program on that page, once.
//
// The connection is thread-aware, not thread-safe: the listener thread runs
// its event loop (and with it every signal handler), while the sender thread
// only makes blocking calls through proxies of its own, which sdbus-c++
// serialises against the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/bandeja/aplicacion.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/bandeja/sondeo.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace vorlandmere::bandeja {

inline constexpr std::string_view kNombreAplicacion = "VorlandMere Antivirus";

inline constexpr std::string_view kServicioAvisos = "org.freedesktop.Notifications";
inline constexpr std::string_view kRutaAvisos = "/org/freedesktop/Notifications";
inline constexpr std::string_view kInterfazAvisos = "org.freedesktop.Notifications";

// The arguments of one `Notify` call, in the protocol's order.
struct ArgumentosNotify {
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // string-valued hints only
    int32_t expire_timeout = -1;
};

// `&`, `<` and `>` as entities, so that outside text never becomes markup.
std::string escapar_marcado(std::string_view texto);

// What `Notify` is called with for `aviso`. `marcado` is whether the server
// reads markup in bodies; the summary is plain text either way.
ArgumentosNotify argumentos_notify(const AvisoEscritorio& aviso, bool marcado);

// Notification id (as the server returned it) -> page its actions open.
// The id reaches the sender thread with the reply to `Notify`, while the
// action's signal reaches the listener thread: an action can be handled
// before its id is stored, so the last few actions on ids not known yet are
// remembered, and storing such an id opens its page at once.
struct PaginasPorAviso {
    static constexpr std::size_t kAccionesSinAviso = 16;
    std::mutex mu;
    std::map<uint32_t, std::string> paginas;
    std::deque<uint32_t> acciones_sin_aviso;

    // Stores the page of `id`; when an action on `id` came first, stores
    // nothing and returns the page to open now.
    std::optional<std::string> guardar(uint32_t id, std::string pagina);
    // An action on `id`: removes its entry and returns its page; an id not
    // known is remembered for a later `guardar`.
    std::optional<std::string> accion(uint32_t id);
    // Removes the entry of `id` and returns its page.
    std::optional<std::string> tomar(uint32_t id);
};

// A proxy for the notification service's object on `conexion`.
Result<std::unique_ptr<sdbus::IProxy>, std::string> proxy_notificaciones(sdbus::IConnection& conexion);

// The listener thread's body: subscribes to `ActionInvoked` and
// `NotificationClosed`, calls `suscrito` once the subscription is made or has
// failed (true when made), then runs the connection's event loop until the
// connection breaks.
void escuchar_acciones(std::shared_ptr<sdbus::IConnection> conexion, std::shared_ptr<PaginasPorAviso> paginas,
                       const std::function<void(bool)>& suscrito = {});

// The sender thread's body. Ends at once, leaving `avisos_disponibles` false,
// when no session bus can be reached; otherwise starts the listener, sets the
// flag and sends every request until the channel closes. A request that
// cannot be shown is dropped without a word.
void enviar_aviso(Receiver<AvisoEscritorio> avisos, std::atomic<bool>& avisos_disponibles);

}  // namespace vorlandmere::bandeja
