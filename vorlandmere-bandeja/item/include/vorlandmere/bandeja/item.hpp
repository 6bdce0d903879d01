// The tray item: a StatusNotifierItem with a dbusmenu menu on the session
// bus, computed from one record, `Bandeja`.
//
// The item has a bus connection of its own, owned by the tray service thread:
// that thread answers every bus call, runs the menu actions and applies the
// snapshots the polling loop leaves in a one-slot mailbox, so the record is
// only ever touched there. After each change the item compares what it shows
// with what it last announced and emits the signals of what differs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/bandeja/ajustes.hpp"
#include "vorlandmere/bandeja/aplicacion.hpp"
#include "vorlandmere/bandeja/icono.hpp"
#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::bandeja {

inline constexpr std::string_view kTituloItem = "VorlandMere Antivirus";
inline constexpr std::string_view kRutaItem = "/StatusNotifierItem";
inline constexpr std::string_view kRutaMenu = "/MenuBar";

// The record behind the item.
struct Bandeja {
    std::string texto_estado;
    std::string version;
    IconSets iconos;
    std::atomic<bool>* avisos_activos = nullptr;  // shared with the polling loop
    uint64_t num_reglas = 0;
    uint64_t num_cuarentena = 0;
    EstadoBandeja estado = EstadoBandeja::SinServicio;
};

// The start-up record: `SinServicio` with its text in the process language,
// version kVersionPropia, both counters 0.
Bandeja bandeja_inicial(std::atomic<bool>& avisos_activos, IconSets iconos);

// Replaces the record's fields with the snapshot's.
void aplicar(Bandeja& bandeja, const ActualizacionBandeja& a);

// "Active" for `Protegido` and `Alerta`, "NeedsAttention" otherwise.
std::string_view estado_item(EstadoBandeja e);
// Index into `iconos` of the set a state shows.
std::size_t indice_iconos(EstadoBandeja e);
const IconSet& iconos_actuales(const Bandeja& b);

struct Tooltip {
    std::string icono;  // always empty: pixmaps only
    IconSet pixmaps;
    std::string titulo;
    std::string descripcion;

    bool operator==(const Tooltip&) const = default;
};
Tooltip texto_tooltip(const Bandeja& b);

enum class TipoEntrada : uint8_t { Normal, Separador, Casilla };
enum class Accion : uint8_t { Ninguna, AbrirVentana, AlternarAvisos, Salir };

struct EntradaMenu {
    TipoEntrada tipo = TipoEntrada::Normal;
    std::string etiqueta;
    bool habilitada = true;
    bool marcada = false;              // checkmark entries only
    Accion accion = Accion::Ninguna;
    std::optional<std::string> pagina; // for AbrirVentana

    bool operator==(const EntradaMenu&) const = default;
};

inline constexpr std::size_t kEntradasMenu = 12;
using Menu = std::array<EntradaMenu, kEntradasMenu>;

// The twelve entries, in order; on the bus entry i has id i + 1 under the
// root item 0.
Menu construir_menu(const Bandeja& b);

// The one-slot mailbox between the polling loop and the tray service thread:
// a new snapshot replaces one not yet taken, and an eventfd tells the
// service thread's poll() that one waits.
class Buzon {
public:
    Buzon();
    Buzon(const Buzon&) = delete;
    Buzon& operator=(const Buzon&) = delete;

    // Never blocks for long and never fails towards the caller.
    void depositar(ActualizacionBandeja a);
    // The waiting snapshot, if any; clears the descriptor's readiness.
    std::optional<ActualizacionBandeja> tomar();
    int fd() const { return fd_.get(); }

private:
    std::mutex mu_;
    std::optional<ActualizacionBandeja> valor_;
    UniqueFd fd_;
};

struct ErrorRegistro {
    std::string mensaje;  // one of the three registration failure texts

    bool operator==(const ErrorRegistro&) const = default;
};

class ItemBandeja {
public:
    // Opens the item's own session-bus connection, owns
    // "org.kde.StatusNotifierItem-<pid>-1" on it, exports the item and its
    // menu and registers with the StatusNotifierWatcher once a host exists.
    static Result<std::unique_ptr<ItemBandeja>, ErrorRegistro> registrar(Bandeja bandeja, EntornoAjustes entorno);

    ~ItemBandeja();
    ItemBandeja(const ItemBandeja&) = delete;
    ItemBandeja& operator=(const ItemBandeja&) = delete;

    // The service loop: bus traffic and snapshots, for ever. Run it on the
    // thread that owns the item from now on.
    [[noreturn]] void servir(Buzon& buzon);
    // One round of that loop, waiting at most `limite_ms` (-1: no limit).
    void una_vuelta(Buzon& buzon, int limite_ms);

    const std::string& nombre_servicio() const;

    struct Impl;

private:
    explicit ItemBandeja(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlandmere::bandeja
