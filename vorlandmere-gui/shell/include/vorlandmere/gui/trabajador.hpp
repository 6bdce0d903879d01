// Worker messages: the window's requests to its worker thread, the worker's
// replies, and the two channels between them.
//
// Both are tagged unions whose index is the tag: the order of the
// alternatives is fixed, and the dispatcher and the reply side both rely on
// it. Values are moved through the channels; the receiver owns what it takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/records/status.hpp"

namespace vorlandmere::gui {

// Requests, one struct per kind.
namespace peticion {
struct Estado {};
struct Analizar {
    std::vector<std::string> rutas;
    bool actuar = false;  // act on detections, as the scan's act flag
    // Set by the window to stop the scan between two files; none: the
    // scan stops only when the window closes.
    std::shared_ptr<const std::atomic<bool>> detener = nullptr;
};
struct BuscarRootkits {};
struct VerificarIntegridad {};
struct ListarCuarentena {};
struct RestaurarCuarentena {
    std::string id;
};
struct EliminarCuarentena {
    std::string id;
};
struct Eventos {
    uint64_t ultimos = 0;  // how many of the newest events
};
// One change made on the settings page: a key and its new value as the
// settings editor writes it, or a whole settings profile (its governed
// keys; the key and value are then unused).
struct CambioAjuste {
    std::string clave;
    std::string valor;
    std::optional<config::Perfil> perfil = std::nullopt;
    bool operator==(const CambioAjuste&) const = default;
};
// Only the changed keys travel: the worker applies them to the file as it
// is on disk when the save runs, so nothing written meanwhile by another
// program (or by a firewall edit) is lost.
struct GuardarAjustes {
    std::vector<CambioAjuste> cambios;
};
struct ActualizarFirmas {};
struct EstadoCortafuegos {};
// One change of the firewall section, made by the worker on the file as it
// is on disk.
struct EdicionCortafuegos {
    enum class Operacion : uint8_t {
        Agregar,  // append `texto` (already trimmed) to `lista`
        Quitar,   // remove entry `indice` of `lista`, if it still shows as `texto`
        Activar,  // `enabled` = `activar`
        Perfil,   // the preset named `texto`
    };
    Operacion operacion = Operacion::Activar;
    // "reglas", "excepciones"; any other id means the blocked addresses.
    std::string lista;
    std::string texto;
    int32_t indice = -1;
    bool activar = false;
};
// The list of a firewall section that an edit's list id names, of a
// section either way const.
template <class F>
auto& lista_de(F& f, const std::string& id) {
    if (id == "reglas") return f.reglas;
    if (id == "excepciones") return f.excepciones;
    return f.bloqueadas;
}
struct AplicarCortafuegos {
    EdicionCortafuegos edicion;
};
struct ConfirmarCortafuegos {};
struct RevertirCortafuegos {};
struct QuitarC2 {
    std::string ip;
};
// The reverted change applied again, on probation like any change: its
// lists written back into the file's section first when the revert put
// the file back to the confirmed one, then what the command line's apply
// sends.
struct ReaplicarCortafuegos {
    std::optional<std::vector<std::string>> reglas, excepciones, bloqueadas;
};
}  // namespace peticion

using PeticionTrabajador = std::variant<
    peticion::Estado, peticion::Analizar, peticion::BuscarRootkits, peticion::VerificarIntegridad,
    peticion::ListarCuarentena, peticion::RestaurarCuarentena, peticion::EliminarCuarentena,
    peticion::Eventos, peticion::GuardarAjustes, peticion::ActualizarFirmas,
    peticion::EstadoCortafuegos, peticion::AplicarCortafuegos, peticion::ConfirmarCortafuegos,
    peticion::RevertirCortafuegos, peticion::QuitarC2, peticion::ReaplicarCortafuegos>;

// Replies, one struct per kind. Counts are unsigned 64-bit.
namespace respuesta {
struct Estado {
    records::Status status;
};
// A path scan's running totals, after the file `ruta`.
struct Progreso {
    std::string ruta;
    uint64_t analizados = 0;
    uint64_t con_amenaza = 0;
};
// One file with detections: its display text and its result.
struct Amenaza {
    std::string ruta;
    records::ScanResult resultado;
};
struct AnalisisTerminado {
    std::vector<Amenaza> amenazas;
    // Files without detections that could not be scanned in full.
    std::vector<Amenaza> parciales;
    uint64_t analizados = 0;
    uint64_t con_amenaza = 0;
    uint64_t denegados = 0;    // refused for lack of read permission
    uint64_t sin_permiso = 0;  // refused by real-time protection
    uint64_t fallidos = 0;     // any other failure
    bool detenido = false;     // stopped before every file was scanned
};
struct Rootkits {
    records::Report report;
};
struct Integridad {
    std::vector<records::Finding> findings;
};
struct Cuarentena {
    std::vector<records::Item> items;
};
// Events as the service or the events file holds them, not decoded.
struct Eventos {
    std::vector<nlohmann::ordered_json> eventos;
};
struct Cortafuegos {
    std::optional<std::string> mensaje;
    records::FirewallEstado estado;
    // The configuration file's firewall section as the worker read it
    // while `estado` held (see `leer_con_el_estado`): the window pairs the
    // two to tell which lists were pending and which are in force. None
    // when the file could not be read.
    std::optional<config::Firewall> archivo = std::nullopt;
};
struct Hecho {
    std::string texto;
};
struct Error {
    std::string texto;
    bool conexion_perdida = false;
    // The window worked with the service and the service is gone: the
    // window says so in its own words, and what it showed of the service
    // is no longer current.
    bool sin_servicio = false;
    // The request was the firewall page's: the page shows the lists of the
    // file instead, marked as not verified by the service.
    bool cortafuegos = false;
};
}  // namespace respuesta

using RespuestaTrabajador = std::variant<
    respuesta::Estado, respuesta::Progreso, respuesta::AnalisisTerminado, respuesta::Rootkits,
    respuesta::Integridad, respuesta::Cuarentena, respuesta::Eventos, respuesta::Cortafuegos,
    respuesta::Hecho, respuesta::Error>;

// The window's two ends: requests out, replies in.
struct Canales {
    Sender<PeticionTrabajador> peticiones;
    Receiver<RespuestaTrabajador> respuestas;
};

// The worker's two ends.
struct ExtremosTrabajador {
    Receiver<PeticionTrabajador> peticiones;
    Sender<RespuestaTrabajador> respuestas;
};

// Both channels, unbounded so that neither side ever waits to send. The
// worker learns the window is done when every request sender is gone, and
// the window learns the worker ended the same way.
std::pair<Canales, ExtremosTrabajador> make_canales();

}  // namespace vorlandmere::gui
