// Member table of the firewall status record.
#include "vorlandmere/records/firewall_estado.hpp"

namespace vorlandmere::records::json {

// Built on the first call and shared afterwards: initialisation of a local static is thread-safe,
// and every caller gets a reference to the same table, which lives until the program ends.
template <>
const Record<FirewallEstado>& table_of<FirewallEstado>() {
    // Takes `Form::Object`, where the detection table takes `Form::ObjectOrArray`. The string
    // beside each member pointer is the JSON key, so renaming a C++ field leaves the key alone,
    // while editing the string changes what the other side has to send or expect. `c2_lista` is
    // the one entry with explicit flags, `Presence::Required` with `IfAbsent::Default`; the other
    // fourteen use the defaults of `member`, so keep those two arguments when moving or copying
    // entries.
    static const Record<FirewallEstado> table{"firewall status",
                                              Form::Object,
                                              {
                                                  member<&FirewallEstado::habilitado>("habilitado"),
                                                  member<&FirewallEstado::activo>("activo"),
                                                  member<&FirewallEstado::modo>("modo"),
                                                  member<&FirewallEstado::otros>("otros"),
                                                  member<&FirewallEstado::pendiente_segundos>("pendiente_segundos"),
                                                  member<&FirewallEstado::sin_confirmar>("sin_confirmar"),
                                                  member<&FirewallEstado::revertido>("revertido"),
                                                  member<&FirewallEstado::error>("error"),
                                                  member<&FirewallEstado::reglas>("reglas"),
                                                  member<&FirewallEstado::excepciones>("excepciones"),
                                                  member<&FirewallEstado::castigados>("castigados"),
                                                  member<&FirewallEstado::c2>("c2"),
                                                  member<&FirewallEstado::c2_lista>("c2_lista", Presence::Required, IfAbsent::Default),
                                                  member<&FirewallEstado::sesiones_ssh>("sesiones_ssh"),
                                                  member<&FirewallEstado::nft_disponible>("nft_disponible"),
                                              },
                                              "FirewallEstado"};
    return table;
}

}  // namespace vorlandmere::records::json
