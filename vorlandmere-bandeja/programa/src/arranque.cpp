#include "vorlandmere/bandeja/arranque.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vorlandmere/bandeja/ajustes.hpp"
#include "vorlandmere/bandeja/aplicacion.hpp"
#include "vorlandmere/bandeja/avisos.hpp"
#include "vorlandmere/bandeja/icono.hpp"
#include "vorlandmere/bandeja/instancia.hpp"
#include "vorlandmere/bandeja/item.hpp"
#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {

namespace {

void linea_error(const std::string& texto) {
    const std::string linea = texto + "\n";
    std::fwrite(linea.data(), 1, linea.size(), stderr);
    std::fflush(stderr);
}

// The name on `conexion`, asked for with the raw bus call so that its answer
// is seen: a name someone else holds must end this copy, not queue it.
bool pedir_nombre(sdbus::IConnection& conexion) {
    try {
        auto bus = sdbus::createProxy(conexion, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        uint32_t respuesta = 0;
        bus->callMethod("RequestName")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kIdAplicacion), kNoEncolar)
            .storeResultsTo(respuesta);
        return nombre_obtenido(respuesta);
    } catch (const sdbus::Error&) {
        return false;
    }
}

// Starts a named thread and leaves it running; false (after the message)
// when it cannot be started.
bool arrancar_hilo(std::string nombre, std::function<void()> cuerpo) {
    try {
        spawn_named(nombre, std::move(cuerpo)).detach();
        return true;
    } catch (const std::system_error& e) {
        linea_error(i18n::t("trayerr.thread_failed", {{"thread", nombre}, {"error", e.what()}}));
        return false;
    }
}

}  // namespace

bool nombre_obtenido(uint32_t respuesta) { return respuesta == kNombrePrimario || respuesta == kNombreYaPropio; }

int ejecutar_bandeja() {
    const std::string runtime = directorio_runtime(EntornoInstancia::del_proceso());
    if (instancia_ocupada(runtime)) {
        (void)terminar_copias_anteriores();
        if (!esperar_cerrojo(runtime)) return 0;
    }

    // This connection owns the name for the whole run; the item and the
    // notifications have connections of their own.
    std::unique_ptr<sdbus::IConnection> conexion;
    try {
        conexion = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
        return 0;
    }
    if (!pedir_nombre(*conexion)) return 0;

    const EntornoAjustes entorno = EntornoAjustes::del_proceso();
    // Shared with the threads started below for the rest of the process.
    static std::atomic<bool> avisos_activos{true};
    static std::atomic<bool> avisos_disponibles{false};
    avisos_activos = leer_avisos_activos(entorno);

    auto registro = ItemBandeja::registrar(bandeja_inicial(avisos_activos, icon_sets_from_png(built_in_artwork())), entorno);
    if (registro.is_err()) {
        linea_error("Error: " + i18n::t("trayerr.icon_failed", {{"error", registro.error().mensaje}}));
        return 1;
    }

    static Buzon buzon;
    std::shared_ptr<ItemBandeja> item(std::move(registro).value());
    if (!arrancar_hilo("bandeja-item", [item] { item->servir(buzon); })) return kSalidaHilo;

    auto [avisos, avisos_rx] = make_unbounded_channel<AvisoEscritorio>();
    if (!arrancar_hilo("bandeja-avisos",
                       [rx = std::move(avisos_rx)]() mutable { enviar_aviso(std::move(rx), avisos_disponibles); }))
        return kSalidaHilo;

    bucle_sondeo(Sondeo{client::kSocketPath, [](ActualizacionBandeja a) { buzon.depositar(std::move(a)); },
                        std::move(avisos), &avisos_activos, &avisos_disponibles, nullptr});
}

}  // namespace vorlandmere::bandeja
