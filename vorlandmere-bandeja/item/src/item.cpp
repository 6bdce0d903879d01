/*
 * Serves the tray item and its menu over D-Bus and keeps the desktop's view of both current.
 * Registration opens the connection, exports the two objects, notes what they show as the baseline
 * and only then calls the watcher. After that una_vuelta drives everything: it answers bus calls
 * from the record, sleeps until the bus or the mailbox has something, applies a waiting snapshot
 * and has anunciar signal the differences. No lock guards the record, so all of this must stay on
 * one thread.
 */
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <sdbus-c++/sdbus-c++.h>
#include <tuple>
#include <vector>

#include "vorlandmere/bandeja/abrir_gui.hpp"
#include "vorlandmere/bandeja/item.hpp"

namespace vorlandmere::bandeja {

namespace {

constexpr const char* kInterfazItem = "org.kde.StatusNotifierItem";
constexpr const char* kInterfazMenu = "com.canonical.dbusmenu";
constexpr const char* kNombreVigilante = "org.kde.StatusNotifierWatcher";
constexpr const char* kRutaVigilante = "/StatusNotifierWatcher";
constexpr const char* kInterfazVigilante = "org.kde.StatusNotifierWatcher";
constexpr const char* kErrorArgumentos = "org.freedesktop.DBus.Error.InvalidArgs";

using PixmapBus = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using TooltipBus = sdbus::Struct<std::string, std::vector<PixmapBus>, std::string, std::string>;
using Propiedades = std::map<std::string, sdbus::Variant>;
using NodoMenu = sdbus::Struct<int32_t, Propiedades, std::vector<sdbus::Variant>>;
using PropiedadesDeId = sdbus::Struct<int32_t, Propiedades>;
using EventoBus = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;

// An error without a message gives its name alone, so the text does not end in a dangling colon.
std::string texto_error(const sdbus::Error& e) {
    if (e.getMessage().empty()) return e.getName();
    return e.getName() + ": " + e.getMessage();
}

// The pixel bytes are copied unchanged, since a Pixmap already holds them in network order. An
// empty set becomes an empty array.
std::vector<PixmapBus> a_bus(const IconSet& set) {
    std::vector<PixmapBus> out;
    out.reserve(set.size());
    for (const Pixmap& p : set) out.emplace_back(p.width, p.height, p.argb);
    return out;
}

// What the item last announced, to tell which signals a change needs.
struct Anunciado {
    std::string titulo;
    std::string estado;
    IconSet iconos;
    // Holds the pixmaps as well, so a change of icon set counts as a change of tooltip too.
    Tooltip tooltip;
    Menu menu;
};

}  // namespace

// The exported handlers capture `this`, so an Impl must keep its address: it lives on the heap and
// only the pointer to it is moved.
struct ItemBandeja::Impl {
    Bandeja bandeja;
    EntornoAjustes entorno;
    std::string nombre;
    // Declared before the two objects exported on it, so that they are destroyed first and the
    // connection last.
    std::unique_ptr<sdbus::IConnection> conexion;
    std::unique_ptr<sdbus::IObject> item;
    std::unique_ptr<sdbus::IObject> menu;
    Anunciado anunciado;
    // Number of the current menu layout, returned by GetLayout and sent with LayoutUpdated; it
    // rises only when the menu differs from the one last announced.
    uint32_t revision = 1;
    // Once set it stays set: later rounds skip the bus but still take snapshots from the mailbox.
    bool conexion_perdida = false;

    Anunciado actual() const {
        return {std::string(kTituloItem), std::string(estado_item(bandeja.estado)), iconos_actuales(bandeja),
                texto_tooltip(bandeja), construir_menu(bandeja)};
    }

    // Emits the signal of every value that differs from the last announced.
    void anunciar() {
        // The record has already changed at this point, so a host that reads a property back on
        // receiving a signal gets the new value.
        Anunciado ahora = actual();
        try {
            if (ahora.titulo != anunciado.titulo) item->emitSignal("NewTitle").onInterface(kInterfazItem);
            if (ahora.iconos != anunciado.iconos) item->emitSignal("NewIcon").onInterface(kInterfazItem);
            if (ahora.tooltip != anunciado.tooltip) item->emitSignal("NewToolTip").onInterface(kInterfazItem);
            // Going from `Protegido` to `Alerta` changes the icon set from 0 to 1, but both states
            // are "Active", so no NewStatus is sent.
            if (ahora.estado != anunciado.estado)
                item->emitSignal("NewStatus").onInterface(kInterfazItem).withArguments(ahora.estado);
            if (ahora.menu != anunciado.menu) {
                // Raised before sending, so a GetLayout made in answer to the signal returns the
                // same number. The 0 names the root: the whole menu is to be read again.
                ++revision;
                menu->emitSignal("LayoutUpdated").onInterface(kInterfazMenu).withArguments(revision, int32_t{0});
            }
        } catch (const sdbus::Error&) {
            // A lost connection: nothing to tell anyone.
        }
        // Replaced even when sending failed, so the next comparison starts from the present
        // values.
        anunciado = std::move(ahora);
    }

    // Builds the full set for the entry's type, then cuts it down to the names asked for.
    // Separators carry neither label nor enabled state.
    static Propiedades propiedades(const EntradaMenu& e, const std::vector<std::string>& nombres) {
        Propiedades p;
        switch (e.tipo) {
            case TipoEntrada::Separador:
                p["type"] = sdbus::Variant(std::string("separator"));
                break;
            case TipoEntrada::Casilla:
                p["toggle-type"] = sdbus::Variant(std::string("checkmark"));
                p["toggle-state"] = sdbus::Variant(int32_t{e.marcada ? 1 : 0});
                // A checkmark entry needs the label and enabled state of a normal one as well.
                [[fallthrough]];
            case TipoEntrada::Normal:
                p["label"] = sdbus::Variant(e.etiqueta);
                p["enabled"] = sdbus::Variant(e.habilitada);
                break;
        }
        p["visible"] = sdbus::Variant(true);
        // An empty list asks for everything. Names the entry lacks are passed over without error:
        // "label" on a separator gives an empty map.
        if (!nombres.empty()) std::erase_if(p, [&](const auto& kv) { return std::ranges::find(nombres, kv.first) == nombres.end(); });
        return p;
    }

    static Propiedades propiedades_raiz(const std::vector<std::string>& nombres) {
        Propiedades p;
        if (nombres.empty() || std::ranges::find(nombres, "children-display") != nombres.end())
            p["children-display"] = sdbus::Variant(std::string("submenu"));
        return p;
    }

    // Accepts 0, the root, to 12, the last entry, both included. Anything else throws, and the
    // caller receives it as a D-Bus error reply.
    static void comprobar_id(int32_t id) {
        if (id < 0 || id > static_cast<int32_t>(kEntradasMenu))
            throw sdbus::Error(kErrorArgumentos, "unknown menu item id " + std::to_string(id));
    }

    Propiedades propiedades_de(int32_t id, const std::vector<std::string>& nombres) const {
        comprobar_id(id);
        // The root has no entry in the array; without this exit, id 0 would turn into an index far
        // past its end.
        if (id == 0) return propiedades_raiz(nombres);
        return propiedades(construir_menu(bandeja)[static_cast<std::size_t>(id - 1)], nombres);
    }

    std::tuple<uint32_t, NodoMenu> get_layout(int32_t padre, int32_t profundidad, const std::vector<std::string>& nombres) {
        comprobar_id(padre);
        // The menu is one level deep, so an entry is a leaf whatever depth was asked for.
        if (padre != 0) return {revision, NodoMenu(padre, propiedades_de(padre, nombres), std::vector<sdbus::Variant>{})};
        // Labels are read from the record on every call.
        const Menu m = construir_menu(bandeja);
        std::vector<sdbus::Variant> hijos;
        // Depth 0 returns the root alone; any other value, including -1 for no limit, returns all
        // twelve entries, as there is nothing deeper.
        if (profundidad != 0) {
            for (std::size_t i = 0; i < m.size(); ++i)
                hijos.emplace_back(NodoMenu(static_cast<int32_t>(i + 1), propiedades(m[i], nombres), std::vector<sdbus::Variant>{}));
        }
        return {revision, NodoMenu(0, propiedades_raiz(nombres), std::move(hijos))};
    }

    // Throws on an unknown id, acts on "clicked" alone and ignores other event types. The menu is
    // rebuilt to find the action; since entries never change place, an id the host read earlier
    // still leads to the same action.
    void evento(int32_t id, const std::string& tipo) {
        comprobar_id(id);
        if (id == 0 || tipo != "clicked") return;
        const EntradaMenu e = construir_menu(bandeja)[static_cast<std::size_t>(id - 1)];
        // The host decides which events it sends, so the disabled state is enforced here too and
        // not left to its drawing.
        if (!e.habilitada) return;
        switch (e.accion) {
            case Accion::Ninguna:
                return;
            case Accion::AbrirVentana:
                // The view points into `e`, which lives until the call has returned.
                abrir_gui(e.pagina ? std::optional<std::string_view>(*e.pagina) : std::nullopt);
                return;
            case Accion::AlternarAvisos:
                if (bandeja.avisos_activos != nullptr) alternar_avisos(*bandeja.avisos_activos, entorno);
                // The flipped flag changes `marcada`, so the menu differs and LayoutUpdated makes
                // the host redraw the checkmark. With a null flag nothing differs and nothing is
                // sent.
                anunciar();
                return;
            case Accion::Salir:
                // At once: nothing is saved or closed first, and the bus
                // drops the item with the process's connections.
                ::_exit(0);
        }
    }

    // Getters that depend on the state read the record at the time of the call, so a new snapshot
    // needs no registration again. Everything must be registered before finishRegistration, which
    // puts the object on the bus.
    void exportar_item() {
        item = sdbus::createObject(*conexion, std::string(kRutaItem));
        auto& o = *item;
        // The getter returned owns a copy of the text, as it is called long after the argument is
        // gone.
        auto texto = [](std::string v) { return [v] { return v; }; };
        o.registerProperty("Category").onInterface(kInterfazItem).withGetter(texto("ApplicationStatus"));
        o.registerProperty("Id").onInterface(kInterfazItem).withGetter(texto(std::string(kIdAplicacion)));
        o.registerProperty("Title").onInterface(kInterfazItem).withGetter(texto(std::string(kTituloItem)));
        o.registerProperty("Status").onInterface(kInterfazItem).withGetter([this] { return std::string(estado_item(bandeja.estado)); });
        o.registerProperty("WindowId").onInterface(kInterfazItem).withGetter([] { return int32_t{0}; });
        o.registerProperty("IconThemePath").onInterface(kInterfazItem).withGetter(texto(""));
        o.registerProperty("IconName").onInterface(kInterfazItem).withGetter(texto(""));
        o.registerProperty("IconPixmap").onInterface(kInterfazItem).withGetter([this] { return a_bus(iconos_actuales(bandeja)); });
        o.registerProperty("OverlayIconName").onInterface(kInterfazItem).withGetter(texto(""));
        o.registerProperty("OverlayIconPixmap").onInterface(kInterfazItem).withGetter([] { return std::vector<PixmapBus>{}; });
        o.registerProperty("AttentionIconName").onInterface(kInterfazItem).withGetter(texto(""));
        // Empty although the status can be "NeedsAttention": the dot drawn in IconPixmap already
        // shows the state.
        o.registerProperty("AttentionIconPixmap").onInterface(kInterfazItem).withGetter([] { return std::vector<PixmapBus>{}; });
        o.registerProperty("AttentionMovieName").onInterface(kInterfazItem).withGetter(texto(""));
        o.registerProperty("ToolTip").onInterface(kInterfazItem).withGetter([this] {
            Tooltip t = texto_tooltip(bandeja);
            return TooltipBus(t.icono, a_bus(t.pixmaps), t.titulo, t.descripcion);
        });
        // Tells the host that a primary click should call Activate and not open the menu.
        o.registerProperty("ItemIsMenu").onInterface(kInterfazItem).withGetter([] { return false; });
        o.registerProperty("Menu").onInterface(kInterfazItem).withGetter([] { return sdbus::ObjectPath(std::string(kRutaMenu)); });
        // The click position is ignored; the window opens without a particular page.
        o.registerMethod("Activate").onInterface(kInterfazItem).implementedAs([](int32_t, int32_t) { abrir_gui(); });
        // The menu is served on the bus; the other clicks and the wheel do nothing.
        o.registerMethod("ContextMenu").onInterface(kInterfazItem).implementedAs([](int32_t, int32_t) {});
        o.registerMethod("SecondaryActivate").onInterface(kInterfazItem).implementedAs([](int32_t, int32_t) {});
        o.registerMethod("Scroll").onInterface(kInterfazItem).implementedAs([](int32_t, const std::string&) {});
        o.registerSignal("NewTitle").onInterface(kInterfazItem);
        o.registerSignal("NewIcon").onInterface(kInterfazItem);
        o.registerSignal("NewAttentionIcon").onInterface(kInterfazItem);
        o.registerSignal("NewOverlayIcon").onInterface(kInterfazItem);
        o.registerSignal("NewToolTip").onInterface(kInterfazItem);
        o.registerSignal("NewStatus").onInterface(kInterfazItem).withParameters<std::string>();
        o.finishRegistration();
    }

    void exportar_menu() {
        menu = sdbus::createObject(*conexion, std::string(kRutaMenu));
        auto& o = *menu;
        o.registerProperty("Version").onInterface(kInterfazMenu).withGetter([] { return uint32_t{3}; });
        o.registerProperty("Status").onInterface(kInterfazMenu).withGetter([] { return std::string("normal"); });
        o.registerProperty("IconThemePath").onInterface(kInterfazMenu).withGetter([] { return std::vector<std::string>{}; });
        o.registerMethod("GetLayout")
            .onInterface(kInterfazMenu)
            .implementedAs([this](int32_t padre, int32_t profundidad, const std::vector<std::string>& nombres) {
                return get_layout(padre, profundidad, nombres);
            });
        o.registerMethod("GetGroupProperties")
            .onInterface(kInterfazMenu)
            .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& nombres) {
                std::vector<PropiedadesDeId> out;
                for (int32_t id : ids) {
                    // Ids that do not exist are left out of the answer.
                    if (id < 0 || id > static_cast<int32_t>(kEntradasMenu)) continue;
                    out.emplace_back(id, propiedades_de(id, nombres));
                }
                return out;
            });
        o.registerMethod("GetProperty").onInterface(kInterfazMenu).implementedAs([this](int32_t id, const std::string& nombre) {
            // With a single name the map holds one property or none; none means the entry lacks
            // it, as with "label" on separator 2, and is reported as an error.
            Propiedades p = propiedades_de(id, {nombre});
            auto it = p.find(nombre);
            if (it == p.end()) throw sdbus::Error(kErrorArgumentos, "no property " + nombre + " on menu item " + std::to_string(id));
            return it->second;
        });
        o.registerMethod("Event")
            .onInterface(kInterfazMenu)
            .implementedAs([this](int32_t id, const std::string& tipo, const sdbus::Variant&, uint32_t) { evento(id, tipo); });
        o.registerMethod("EventGroup").onInterface(kInterfazMenu).implementedAs([this](const std::vector<EventoBus>& eventos) {
            std::vector<int32_t> errores;
            // Unknown ids are collected, not thrown, so the other events of the batch still run.
            // Clicks on 3 and 99 open the window and return 99; a click on 99 alone is an error,
            // and an empty batch returns an empty list.
            for (const EventoBus& e : eventos) {
                const int32_t id = e.get<0>();
                if (id < 0 || id > static_cast<int32_t>(kEntradasMenu)) errores.push_back(id);
                else evento(id, e.get<1>());
            }
            if (!eventos.empty() && errores.size() == eventos.size())
                throw sdbus::Error(kErrorArgumentos, "none of the menu item ids exists");
            return errores;
        });
        o.registerMethod("AboutToShow").onInterface(kInterfazMenu).implementedAs([](int32_t id) {
            comprobar_id(id);
            // False means the host need not fetch the menu again before showing it: changes are
            // announced by LayoutUpdated when they happen.
            return false;
        });
        o.registerMethod("AboutToShowGroup").onInterface(kInterfazMenu).implementedAs([](const std::vector<int32_t>& ids) {
            std::vector<int32_t> errores;
            for (int32_t id : ids)
                if (id < 0 || id > static_cast<int32_t>(kEntradasMenu)) errores.push_back(id);
            // The first list, ids needing an update, is empty for the same reason; the second
            // returns the unknown ids.
            return std::make_tuple(std::vector<int32_t>{}, errores);
        });
        o.registerSignal("ItemsPropertiesUpdated")
            .onInterface(kInterfazMenu)
            .withParameters<std::vector<PropiedadesDeId>, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>();
        o.registerSignal("LayoutUpdated").onInterface(kInterfazMenu).withParameters<uint32_t, int32_t>();
        o.registerSignal("ItemActivationRequested").onInterface(kInterfazMenu).withParameters<int32_t, uint32_t>();
        o.finishRegistration();
    }
};

// The name is owned and both objects exist before the watcher hears of them, so a host has
// something to read once told. Any failure returns early, and destroying `impl` drops the objects
// and the connection with it.
Result<std::unique_ptr<ItemBandeja>, ErrorRegistro> ItemBandeja::registrar(Bandeja bandeja, EntornoAjustes entorno) {
    auto impl = std::make_unique<Impl>();
    impl->bandeja = std::move(bandeja);
    impl->entorno = std::move(entorno);
    // The process id keeps the name apart from other items: process 4321 owns
    // "org.kde.StatusNotifierItem-4321-1".
    impl->nombre = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    try {
        impl->conexion = sdbus::createSessionBusConnection();
        impl->conexion->requestName(impl->nombre);
        impl->exportar_item();
        impl->exportar_menu();
    } catch (const sdbus::Error& e) {
        return err(ErrorRegistro{"D-Bus connection error: " + texto_error(e)});
    }
    // The baseline for anunciar. Left blank, the first snapshot would signal every value, changed
    // or not.
    impl->anunciado = impl->actual();

    try {
        auto vigilante = sdbus::createProxy(*impl->conexion, kNombreVigilante, kRutaVigilante);
        // If the watcher cannot be reached this throws and ends in the handler below; a watcher
        // without a host answers false and gets its own text.
        const bool hay_anfitrion = vigilante->getProperty("IsStatusNotifierHostRegistered").onInterface(kInterfazVigilante).get<bool>();
        if (!hay_anfitrion) return err(ErrorRegistro{"no StatusNotifierHost exists"});
        vigilante->callMethod("RegisterStatusNotifierItem").onInterface(kInterfazVigilante).withArguments(impl->nombre);
    } catch (const sdbus::Error& e) {
        return err(ErrorRegistro{"failed to register to the StatusNotifierWatcher: " + texto_error(e)});
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<ItemBandeja>(new ItemBandeja(std::move(impl)));
}

ItemBandeja::ItemBandeja(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full type, which the header only declares.
ItemBandeja::~ItemBandeja() = default;

const std::string& ItemBandeja::nombre_servicio() const { return impl_->nombre; }

// One round: drain the bus, sleep, apply a snapshot, drain again. It may return early with nothing
// done, so callers must loop.
void ItemBandeja::una_vuelta(Buzon& buzon, int limite_ms) {
    Impl& s = *impl_;
    auto procesar_bus = [&] {
        if (s.conexion_perdida) return;
        try {
            // Repeats until nothing is pending, as a single call need not empty the queue.
            while (s.conexion->processPendingRequest()) {
            }
        } catch (const sdbus::Error&) {
            // The bus went away: the tray goes on polling without its item.
            s.conexion_perdida = true;
        }
    };
    // Messages already read into the connection's buffer never wake poll().
    procesar_bus();

    // poll() skips a negative descriptor, so once the connection is lost the first slot is inert
    // and the mailbox alone is waited on.
    pollfd fds[2] = {{-1, 0, 0}, {buzon.fd(), POLLIN, 0}};
    int espera = limite_ms;
    if (!s.conexion_perdida) {
        const auto datos = s.conexion->getEventLoopPollData();
        fds[0] = {datos.fd, datos.events, 0};
        // The bus gives its deadline as an absolute monotonic time in microseconds, the largest
        // value meaning none; poll() wants a span in milliseconds, hence the conversion.
        if (datos.timeout_usec != std::numeric_limits<uint64_t>::max()) {
            timespec ahora{};
            ::clock_gettime(CLOCK_MONOTONIC, &ahora);
            const uint64_t ahora_us = static_cast<uint64_t>(ahora.tv_sec) * 1000000u + static_cast<uint64_t>(ahora.tv_nsec) / 1000u;
            // Rounded up: 1500 us left gives 2 ms. Rounding down would wake too soon and spin
            // through the last fraction. A deadline already past gives 0, so poll() does not wait.
            const uint64_t falta_ms = datos.timeout_usec > ahora_us ? (datos.timeout_usec - ahora_us + 999) / 1000 : 0;
            const int falta = static_cast<int>(std::min<uint64_t>(falta_ms, std::numeric_limits<int>::max()));
            // A negative limit means no limit and must stay out of the minimum: min(-1, 20) would
            // be -1 and sleep past the deadline.
            espera = espera < 0 ? falta : std::min(espera, falta);
        }
    }
    if (::poll(fds, 2, espera) < 0) return;  // a signal: the caller comes round again
    if ((fds[1].revents & POLLIN) != 0) {
        // Can be empty after a wake-up whose snapshot an earlier round had already taken.
        if (auto a = buzon.tomar()) {
            aplicar(s.bandeja, *a);
            s.anunciar();
        }
    }
    // Handles what woke poll(), after the snapshot, so these calls are answered from the new
    // record.
    procesar_bus();
}

void ItemBandeja::servir(Buzon& buzon) {
    for (;;) una_vuelta(buzon, -1);
}

}  // namespace vorlandmere::bandeja
