// The exchange with the service and the polling loop around the cycle.
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::bandeja {

namespace {

// A service that accepts and never answers must show as absent, not keep the
// last state it gave.
bool limitar_espera(int fd) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kLimiteIntercambio.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The reply's own text: the events reader must see repeated keys, which the
// client library's generic value has already merged.
std::optional<RecentEvents> pedir_eventos(int fd, uint64_t after) {
    const std::string pedido = client::request_to_json(client::Request{ipc::RecentEventsRequest{after}});
    if (transport::send_packet(fd, pedido).is_err()) return std::nullopt;
    auto recibido = transport::recv_packet(fd);
    if (recibido.is_err() || !recibido->has_value()) return std::nullopt;
    const transport::Packet& paquete = **recibido;
    auto sobre = client::read_response(paquete.payload());
    if (sobre.is_err() || !sobre->ok) return std::nullopt;
    auto eventos = leer_respuesta_eventos(paquete.payload());
    if (eventos.is_err()) return std::nullopt;
    return std::move(eventos).value();
}

void dormir(std::chrono::nanoseconds d) {
    timespec hasta{};
    ::clock_gettime(CLOCK_MONOTONIC, &hasta);
    const auto ns = d.count() + hasta.tv_nsec;
    hasta.tv_sec += static_cast<time_t>(ns / 1000000000);
    hasta.tv_nsec = static_cast<long>(ns % 1000000000);
    // Against an absolute deadline a signal's interruption resumes for the time left.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &hasta, nullptr) == EINTR) {
    }
}

}  // namespace

Respuestas intercambio(const std::string& socket, uint64_t after) {
    Respuestas out;
    auto conn = client::conectar_servicio(socket);
    if (conn.is_err()) {
        if (conn.error().not_the_service) out.no_es_el_servicio = conn.error().head().text;
        return out;
    }
    const UniqueFd fd = std::move(conn).value();
    if (!limitar_espera(fd.get())) return out;
    auto respuesta = client::solicitar(fd.get(), client::Request{ipc::StatusRequest{}});
    if (respuesta.is_err() || !respuesta->ok) return out;
    auto status = client::read_status(std::move(respuesta->data));
    if (status.is_err()) return out;
    out.status = std::move(status).value();
    out.eventos = pedir_eventos(fd.get(), after);
    return out;
}

void un_ciclo(Sondeo& s, EstadoSondeo& estado) {
    static std::atomic<bool> aviso_no_root_escrito{false};
    const Instante now = (s.reloj ? *s.reloj : system_clock()).monotonic();
    Respuestas r = intercambio(s.socket, estado.cursor.value_or(0));
    if (r.no_es_el_servicio && !aviso_no_root_escrito.exchange(true)) {
        const std::string linea = *r.no_es_el_servicio + "\n";
        std::fwrite(linea.data(), 1, linea.size(), stderr);
        std::fflush(stderr);
    }
    Banderas banderas;
    banderas.avisos_activos = s.avisos_activos && s.avisos_activos->load(std::memory_order_relaxed);
    banderas.avisos_disponibles = s.avisos_disponibles && s.avisos_disponibles->load(std::memory_order_relaxed);
    ResultadoCiclo hecho = ciclo(estado, now, r.status, r.eventos, banderas);
    // A receiver that has ended is no reason to stop polling.
    for (AvisoEscritorio& a : hecho.avisos) (void)s.avisos.send(std::move(a));
    if (hecho.instantanea && s.instantaneas) s.instantaneas(std::move(*hecho.instantanea));
}

void sondear(Sondeo& s, EstadoSondeo& estado, uint64_t ciclos) {
    for (uint64_t i = 0; i < ciclos; ++i) {
        if (i > 0) dormir(kPausa);
        un_ciclo(s, estado);
    }
}

void bucle_sondeo(Sondeo s) {
    EstadoSondeo estado;
    for (;;) {
        un_ciclo(s, estado);
        dormir(kPausa);
    }
}

}  // namespace vorlandmere::bandeja
