// Firewall status record ("estado": state), as the control socket sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::records {

struct FirewallEstado {
    bool habilitado = false;  // enabled in the configuration
    bool activo = false;      // the nftables table is loaded
    std::string modo;
    std::vector<std::string> otros;  // other firewalls found running
    std::optional<uint64_t> pendiente_segundos;  // seconds left to confirm a change on probation
    bool sin_confirmar = false;
    bool revertido = false;
    std::optional<std::string> error;
    uint64_t reglas = 0;
    uint64_t excepciones = 0;
    std::vector<std::string> castigados;  // addresses throttled for brute force
    uint64_t c2 = 0;
    std::vector<std::string> c2_lista;
    std::vector<std::string> sesiones_ssh;
    bool nft_disponible = false;

    bool operator==(const FirewallEstado&) const = default;
};

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

// Every member required and written (absent optionals as null); nothing
// fails to write.
template <> const Record<FirewallEstado>& table_of<FirewallEstado>();

}  // namespace vorlandmere::records::json
