/*
 * Derives everything the item shows from the tray record and carries snapshots from one thread to
 * another. A snapshot is copied into the record by aplicar, and status, icon set, tooltip and menu
 * are computed afresh from the record on each call, so a caller finds a change by comparing two
 * results. The mailbox pairs a slot under a mutex with an eventfd: the slot holds the data, the
 * descriptor only tells that a look is worthwhile.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "vorlandmere/bandeja/item.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {

// The record keeps the address of the flag, not its value, so the flag must outlive the record.
Bandeja bandeja_inicial(std::atomic<bool>& avisos_activos, IconSets iconos) {
    Bandeja b;
    b.texto_estado = i18n::t(clave_estado(EstadoBandeja::SinServicio));
    b.version = std::string(kVersionPropia);
    b.iconos = std::move(iconos);
    b.avisos_activos = &avisos_activos;
    return b;
}

// The icons and the flag pointer are left alone: they are set at start-up and hold for every
// state.
void aplicar(Bandeja& b, const ActualizacionBandeja& a) {
    b.estado = a.estado;
    b.texto_estado = a.texto_estado;
    b.version = a.version;
    b.num_reglas = a.num_reglas;
    b.num_cuarentena = a.num_cuarentena;
}

std::string_view estado_item(EstadoBandeja e) {
    // Alerts keep the item quiet; a threat asks for attention although the
    // computer still counts as protected.
    return e == EstadoBandeja::Protegido || e == EstadoBandeja::Alerta ? "Active" : "NeedsAttention";
}

// The numbers follow the order of kIconVariants; both states without protection share the grey
// set.
std::size_t indice_iconos(EstadoBandeja e) {
    switch (e) {
        case EstadoBandeja::Protegido: return 0;
        case EstadoBandeja::Alerta: return 1;
        case EstadoBandeja::Amenaza: return 2;
        case EstadoBandeja::SinProteccion:
        case EstadoBandeja::SinServicio: break;
    }
    return 3;
}

// The reference points into `b` and is good only while that record lives.
const IconSet& iconos_actuales(const Bandeja& b) { return b.iconos[indice_iconos(b.estado)]; }

Tooltip texto_tooltip(const Bandeja& b) {
    Tooltip t;
    t.pixmaps = iconos_actuales(b);
    t.titulo = std::string(kTituloItem) + " " + b.version;
    t.descripcion = b.texto_estado;
    // Without the service the counts are left out, so the zeros of the start-up record are not
    // shown as real figures.
    if (b.estado != EstadoBandeja::SinServicio) {
        t.descripcion += "\n";
        t.descripcion += i18n::t("bandeja.tooltip", {{"reglas", std::to_string(b.num_reglas)},
                                                     {"cantidad", std::to_string(b.num_cuarentena)}});
    }
    return t;
}

Menu construir_menu(const Bandeja& b) {
    auto ventana = [](std::string_view clave, std::optional<std::string> pagina, i18n::Args args = {}) {
        EntradaMenu e;
        e.etiqueta = i18n::t(clave, args);
        e.accion = Accion::AbrirVentana;
        e.pagina = std::move(pagina);
        return e;
    };
    EntradaMenu separador;
    separador.tipo = TipoEntrada::Separador;

    EntradaMenu estado;
    estado.etiqueta = b.texto_estado;
    estado.habilitada = false;

    EntradaMenu avisos;
    avisos.tipo = TipoEntrada::Casilla;
    avisos.etiqueta = i18n::t("bandeja.menu.avisos");
    avisos.marcada = b.avisos_activos != nullptr && b.avisos_activos->load();
    avisos.accion = Accion::AlternarAvisos;

    EntradaMenu ocultar;
    ocultar.etiqueta = i18n::t("bandeja.menu.ocultar");
    ocultar.accion = Accion::Salir;

    // The position decides the bus id: `avisos` at index 10 is id 11. With fewer entries than
    // kEntradasMenu the array would end in blank default ones.
    return Menu{
        estado,
        separador,
        ventana("bandeja.menu.abrir", std::nullopt),
        ventana("bandeja.menu.analizar", "analizar"),
        ventana("bandeja.menu.cuarentena", "cuarentena", {{"cantidad", std::to_string(b.num_cuarentena)}}),
        ventana("bandeja.menu.eventos", "eventos"),
        ventana("bandeja.menu.seguridad", "seguridad"),
        ventana("bandeja.menu.firewall", "firewall"),
        ventana("bandeja.menu.configuracion", "configuracion"),
        separador,
        avisos,
        ocultar,
    };
}

Buzon::Buzon() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without it no snapshot would ever reach the item: a fatal start-up error.
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Buzon::depositar(ActualizacionBandeja a) {
    {
        std::lock_guard lk(mu_);
        valor_ = std::move(a);
    }
    // The counter only has to be non-zero; a full counter is as good.
    const uint64_t uno = 1;
    // Written after the slot is filled: a reader woken earlier could clear the counter, find the
    // slot empty and leave the snapshot waiting for the next deposit.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &uno, sizeof uno);
}

std::optional<ActualizacionBandeja> Buzon::tomar() {
    uint64_t cuenta = 0;
    // The counter is cleared before the slot is emptied. A deposit that lands in between costs one
    // extra wake-up with nothing to take; in the reverse order its signal could be wiped while its
    // snapshot stayed behind.
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &cuenta, sizeof cuenta);
    std::lock_guard lk(mu_);
    // A plain move would leave the optional engaged with a moved-from value, so the slot is reset
    // explicitly.
    return std::exchange(valor_, std::nullopt);
}

}  // namespace vorlandmere::bandeja
