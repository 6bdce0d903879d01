// Worker messages: the two channels between the window and its worker.
#include "vorlandmere/gui/trabajador.hpp"

namespace vorlandmere::gui {

std::pair<Canales, ExtremosTrabajador> make_canales() {
    auto [req_tx, req_rx] = make_unbounded_channel<PeticionTrabajador>();
    auto [rep_tx, rep_rx] = make_unbounded_channel<RespuestaTrabajador>();
    return {Canales{std::move(req_tx), std::move(rep_rx)}, ExtremosTrabajador{std::move(req_rx), std::move(rep_tx)}};
}

}  // namespace vorlandmere::gui
