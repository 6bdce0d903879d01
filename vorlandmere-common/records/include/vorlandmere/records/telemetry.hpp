// Telemetry records as the control socket shows them: the preview (`Vista`)
// of the pending batch (`Lote`) of detection records (`DatoDeteccion`) and
// samples (`MuestraPendiente`), and what a send delivered (`Entrega`).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::records {

// Where a detection record's verdict came from: a signature, a rule, a heuristic.
enum class Origen : uint8_t { Firma, Regla, Heuristica };
inline constexpr std::array<std::string_view, 3> kOrigenNames{"firma", "regla", "heuristica"};

struct DatoDeteccion {
    std::string sha256;
    std::string nombre;
    std::string categoria;
    std::string severidad;
    std::string version;
    uint32_t serie_firmas = 0;  // serial of the signatures in force
    std::string fecha;
    Origen origen = Origen::Firma;

    bool operator==(const DatoDeteccion&) const = default;
};

struct Lote {
    std::vector<DatoDeteccion> detecciones;

    bool operator==(const Lote&) const = default;
};

// A sample waiting to be sent: only its digest and size are shown.
struct MuestraPendiente {
    std::string sha256;
    uint64_t bytes = 0;

    bool operator==(const MuestraPendiente&) const = default;
};

struct Vista {
    bool datos_activados = false;
    bool muestras_activadas = false;
    std::string destino;  // the telemetry service's base address
    uint64_t intervalo_minutos = 0;
    Lote pendiente;
    std::vector<MuestraPendiente> muestras_pendientes;

    bool operator==(const Vista&) const = default;
};

// Counts delivered by one send.
struct Entrega {
    uint64_t detecciones = 0;
    uint64_t muestras = 0;

    bool operator==(const Entrega&) const = default;
};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

// Every member required and written in declared order; nothing fails to write.
template <> struct Codec<Origen> : EnumCodec<Origen, kOrigenNames> {};
template <> const Record<DatoDeteccion>& table_of<DatoDeteccion>();
template <> const Record<Lote>& table_of<Lote>();
template <> const Record<MuestraPendiente>& table_of<MuestraPendiente>();
template <> const Record<Vista>& table_of<Vista>();
template <> const Record<Entrega>& table_of<Entrega>();
template <> struct Codec<DatoDeteccion> : TableCodec<DatoDeteccion> {};
template <> struct Codec<Lote> : TableCodec<Lote> {};
template <> struct Codec<MuestraPendiente> : TableCodec<MuestraPendiente> {};

}  // namespace vorlandmere::records::json
