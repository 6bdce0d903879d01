// Polling: the tray's main loop and every decision about what it shows.
//
// Each cycle opens one connection to the service, asks for the `status` and
// the `recent_events` after the cursor, derives the tray state, decides the
// desktop notifications and hands a changed state to the tray item. The
// decisions are one pure function of the loop state, the clock and what the
// service answered (`ciclo`); the exchange and the loop are thin around it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/bandeja/eventos.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/records/status.hpp"

namespace vorlandmere::bandeja {

using Instante = std::chrono::steady_clock::time_point;

// The tray's state, one byte; values below SinProteccion count as protected.
enum class EstadoBandeja : uint8_t { Protegido = 0, Alerta = 1, Amenaza = 2, SinProteccion = 3, SinServicio = 4 };

bool es_protegido(EstadoBandeja e);
// "bandeja.estado.protegido", ...
std::string_view clave_estado(EstadoBandeja e);

// What the tray item shows; its fields replace those of the item's record.
struct ActualizacionBandeja {
    EstadoBandeja estado = EstadoBandeja::SinServicio;
    std::string texto_estado;
    std::string version;
    uint64_t num_reglas = 0;
    uint64_t num_cuarentena = 0;

    bool operator==(const ActualizacionBandeja&) const = default;
};

// One desktop notification; without a page it carries no actions.
struct AvisoEscritorio {
    std::string titulo;
    std::string cuerpo;
    std::optional<std::string> pagina;  // "eventos" or "cuarentena"

    bool operator==(const AvisoEscritorio&) const = default;
};

inline constexpr std::chrono::seconds kPausa{5};
inline constexpr std::chrono::seconds kVentanaAviso{600};  // Amenaza and Alerta last this long
inline constexpr std::chrono::seconds kEspacioAvisos{30};  // between two event notifications
// Also the limit of each send and receive of the exchange.
inline constexpr std::chrono::seconds kLimiteIntercambio{5};
// Events kept while no notification can be sent; their count goes on.
inline constexpr std::size_t kMaxPendientes = 100;
// Shown until the service has told its own.
inline constexpr std::string_view kVersionPropia = kProductVersion;

// The loop's memory between cycles, held by the main thread only.
struct EstadoSondeo {
    std::optional<uint64_t> cursor;        // `last` of the previous good cycle
    std::vector<RecentEvent> pendientes;   // not yet notified, oldest first, at most kMaxPendientes
    uint64_t num_pendientes = 0;           // waiting events, those dropped from the list included
    bool descartado_cuarentena = false;    // among the dropped: a quarantined event
    bool descartado_no_alerta = false;     // among the dropped: one that was more than an alert
    std::optional<Instante> ultima_amenaza;
    std::optional<Instante> ultima_alerta;
    std::optional<Instante> ultimo_aviso;
    bool proteccion_vista = false;
    EstadoBandeja estado_anterior = EstadoBandeja::SinServicio;
    std::optional<ActualizacionBandeja> ultima_enviada;
};

// The two shared flags as one cycle read them.
struct Banderas {
    bool avisos_activos = true;
    bool avisos_disponibles = false;
};

struct ResultadoCiclo {
    EstadoBandeja estado = EstadoBandeja::SinServicio;
    std::vector<AvisoEscritorio> avisos;               // in sending order
    std::optional<ActualizacionBandeja> instantanea;   // only when it changed
};

// One cycle's decisions. `status` is none when the cycle had no status;
// `eventos` none when the `recent_events` exchange failed (the cursor then
// stays as it was, so nothing is notified twice).
ResultadoCiclo ciclo(EstadoSondeo& estado, Instante now, const std::optional<records::Status>& status,
                     const std::optional<RecentEvents>& eventos, Banderas banderas);

// The file name a notification shows for `path`: its last component, empty
// and "." components skipped; the whole path when that is no ordinary name
// (empty, "/", ".", or ending in "..").
std::string nombre_de_archivo(std::string_view path);

// What one exchange with the service brought.
struct Respuestas {
    std::optional<records::Status> status;
    std::optional<RecentEvents> eventos;
    // The socket's peer is not root: the client library's message.
    std::optional<std::string> no_es_el_servicio;
};

// One connection: `status`, then `recent_events` after `after`, then closed.
// Every send and receive waits at most kLimiteIntercambio.
Respuestas intercambio(const std::string& socket, uint64_t after);

// What the loop needs of the program.
struct Sondeo {
    std::string socket;  // the service's control socket
    // Takes each changed snapshot without holding the loop up: the program
    // hands it to the tray item's mailbox, which keeps only the newest.
    std::function<void(ActualizacionBandeja)> instantaneas;
    Sender<AvisoEscritorio> avisos;
    const std::atomic<bool>* avisos_activos = nullptr;
    const std::atomic<bool>* avisos_disponibles = nullptr;
    const Clock* reloj = nullptr;  // the real clocks when none
};

// One cycle with its exchange and its sends. The first message about a peer
// that is not root goes to standard error, once in the life of the process.
void un_ciclo(Sondeo& s, EstadoSondeo& estado);

// `ciclos` cycles kPausa apart (a pause cut by a signal resumes for the time
// left).
void sondear(Sondeo& s, EstadoSondeo& estado, uint64_t ciclos);

// The program's loop on the main thread; it never returns.
[[noreturn]] void bucle_sondeo(Sondeo s);

}  // namespace vorlandmere::bandeja
