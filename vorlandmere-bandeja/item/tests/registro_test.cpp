// The record's presentation without a bus: status, icon set, tooltip, menu
// entries, and the snapshot mailbox.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>

#include "vorlandmere/bandeja/item.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {
namespace {

// Four sets told apart by their first pixmap's width.
IconSets sets_marcados() {
    // Set i holds a single pixmap 100 + i wide, 1 high and without pixel data, so index 2 yields
    // width 102. The per-state table relies on these numbers.
    IconSets s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = {Pixmap{static_cast<int32_t>(100 + i), 1, {}}};
    return s;
}

// The status text comes from the catalog under the state's own key, so a test picks only the state
// and the counters. The default version equals the one the initial record carries, so a title
// changes only where a test passes another version.
ActualizacionBandeja instantanea(EstadoBandeja e, uint64_t reglas, uint64_t cuarentena, std::string version = "3.8.5") {
    return {e, i18n::t(clave_estado(e)), std::move(version), reglas, cuarentena};
}

TEST(Presentacion, StatusAndIconSetPerState) {
    struct Caso {
        EstadoBandeja estado;
        std::string_view status;
        int32_t ancho;
    };
    // Five states share four sets: the last two rows both expect 103, the set at index 3.
    const Caso casos[] = {
        {EstadoBandeja::Protegido, "Active", 100},          {EstadoBandeja::Alerta, "Active", 101},
        {EstadoBandeja::Amenaza, "NeedsAttention", 102},    {EstadoBandeja::SinProteccion, "NeedsAttention", 103},
        {EstadoBandeja::SinServicio, "NeedsAttention", 103},
    };
    std::atomic<bool> avisos{true};
    Bandeja b = bandeja_inicial(avisos, sets_marcados());
    // One record serves all the cases, so each snapshot must fully replace the state left by the
    // one before.
    for (const Caso& c : casos) {
        SCOPED_TRACE(static_cast<int>(c.estado));
        aplicar(b, instantanea(c.estado, 1, 2));
        EXPECT_EQ(estado_item(b.estado), c.status);
        EXPECT_EQ(iconos_actuales(b).at(0).width, c.ancho);
        // The tooltip shows the same set as the item.
        EXPECT_EQ(texto_tooltip(b).pixmaps, iconos_actuales(b));
    }
}

TEST(Presentacion, InitialRecord) {
    std::atomic<bool> avisos{false};
    const Bandeja b = bandeja_inicial(avisos, sets_marcados());
    EXPECT_EQ(b.estado, EstadoBandeja::SinServicio);
    EXPECT_EQ(b.texto_estado, i18n::t("bandeja.estado.sin_servicio"));
    EXPECT_EQ(b.version, "3.8.5");
    EXPECT_EQ(b.num_reglas, 0u);
    EXPECT_EQ(b.num_cuarentena, 0u);
    // Compares addresses, not values: the record must point at the caller's flag, since a copied
    // value would miss later changes to it.
    EXPECT_EQ(b.avisos_activos, &avisos);
}

TEST(Presentacion, Tooltip) {
    std::atomic<bool> avisos{true};
    Bandeja b = bandeja_inicial(avisos, sets_marcados());
    const Tooltip inicial = texto_tooltip(b);
    EXPECT_EQ(inicial.icono, "");
    EXPECT_EQ(inicial.titulo, "VorlandMere Antivirus 3.8.5");
    EXPECT_EQ(inicial.descripcion, i18n::t("bandeja.estado.sin_servicio"));

    // Without the service the counters are never shown, even when not zero.
    aplicar(b, instantanea(EstadoBandeja::SinServicio, 7, 9, "4.0.1"));
    // Only the counters are held back: the version of the same snapshot must still reach the
    // title.
    EXPECT_EQ(texto_tooltip(b).descripcion, i18n::t("bandeja.estado.sin_servicio"));
    EXPECT_EQ(texto_tooltip(b).titulo, "VorlandMere Antivirus 4.0.1");

    for (EstadoBandeja e : {EstadoBandeja::Protegido, EstadoBandeja::Alerta, EstadoBandeja::Amenaza,
                            EstadoBandeja::SinProteccion}) {
        // 123456 shows that a large count is printed without digit grouping, and 0 that an empty
        // quarantine is still stated rather than left out.
        aplicar(b, instantanea(e, 123456, 0));
        EXPECT_EQ(texto_tooltip(b).descripcion,
                  i18n::t(clave_estado(e)) + "\n" + i18n::t("bandeja.tooltip", {{"reglas", "123456"}, {"cantidad", "0"}}));
    }
}

TEST(Presentacion, MenuEntries) {
    std::atomic<bool> avisos{true};
    Bandeja b = bandeja_inicial(avisos, sets_marcados());
    aplicar(b, instantanea(EstadoBandeja::Amenaza, 5, 0));
    struct Esperada {
        TipoEntrada tipo;
        std::string etiqueta;
        Accion accion;
        std::optional<std::string> pagina;
    };
    // Covers keys without placeholders; the quarantine label needs an argument and calls the
    // catalog directly.
    const auto t = [](std::string_view k) { return i18n::t(k); };
    // The rows stand in menu order and are compared by index, so a new or moved entry must be
    // changed here at the same position.
    const Esperada esperadas[kEntradasMenu] = {
        {TipoEntrada::Normal, t("bandeja.estado.amenaza"), Accion::Ninguna, std::nullopt},
        {TipoEntrada::Separador, "", Accion::Ninguna, std::nullopt},
        {TipoEntrada::Normal, t("bandeja.menu.abrir"), Accion::AbrirVentana, std::nullopt},
        {TipoEntrada::Normal, t("bandeja.menu.analizar"), Accion::AbrirVentana, "analizar"},
        {TipoEntrada::Normal, i18n::t("bandeja.menu.cuarentena", {{"cantidad", "0"}}), Accion::AbrirVentana, "cuarentena"},
        {TipoEntrada::Normal, t("bandeja.menu.eventos"), Accion::AbrirVentana, "eventos"},
        {TipoEntrada::Normal, t("bandeja.menu.seguridad"), Accion::AbrirVentana, "seguridad"},
        {TipoEntrada::Normal, t("bandeja.menu.firewall"), Accion::AbrirVentana, "firewall"},
        {TipoEntrada::Normal, t("bandeja.menu.configuracion"), Accion::AbrirVentana, "configuracion"},
        {TipoEntrada::Separador, "", Accion::Ninguna, std::nullopt},
        {TipoEntrada::Casilla, t("bandeja.menu.avisos"), Accion::AlternarAvisos, std::nullopt},
        {TipoEntrada::Normal, t("bandeja.menu.ocultar"), Accion::Salir, std::nullopt},
    };
    const Menu m = construir_menu(b);
    for (std::size_t i = 0; i < kEntradasMenu; ++i) {
        // The trace counts from one: a failure marked 11 is about index 10, the notifications tick
        // box.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(m[i].tipo, esperadas[i].tipo);
        EXPECT_EQ(m[i].etiqueta, esperadas[i].etiqueta);
        EXPECT_EQ(m[i].accion, esperadas[i].accion);
        EXPECT_EQ(m[i].pagina, esperadas[i].pagina);
        // Only the status line cannot be activated.
        EXPECT_EQ(m[i].habilitada, i != 0);
    }
    EXPECT_TRUE(m[10].marcada);

    // Labels and the tick follow the record and the shared flag.
    avisos = false;
    // The largest 64-bit unsigned value: a signed conversion on the way to the label would print
    // -1.
    aplicar(b, instantanea(EstadoBandeja::Protegido, 5, 18446744073709551615u));
    const Menu n = construir_menu(b);
    EXPECT_FALSE(n[10].marcada);
    EXPECT_EQ(n[0].etiqueta, t("bandeja.estado.protegido"));
    EXPECT_EQ(n[4].etiqueta, i18n::t("bandeja.menu.cuarentena", {{"cantidad", "18446744073709551615"}}));
}

TEST(Buzon, KeepsOnlyTheNewestAndSignalsIt) {
    Buzon buzon;
    auto listo = [&] {
        pollfd p{buzon.fd(), POLLIN, 0};
        // A zero timeout makes this a pure look: it returns at once, with 1 only when the
        // descriptor has something to report.
        return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(listo());
    // Taking from an empty mailbox must return nothing instead of waiting; a blocking read would
    // hang the test here.
    EXPECT_EQ(buzon.tomar(), std::nullopt);
    // Three deposits with no take in between; the rule counts 1, 2 and 3 tell them apart, so the
    // survivor has to be 3.
    for (uint64_t i = 1; i <= 3; ++i) buzon.depositar(instantanea(EstadoBandeja::Protegido, i, 0));
    EXPECT_TRUE(listo());
    auto a = buzon.tomar();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->num_reglas, 3u);
    // One take must clear the signal of all three deposits, or a loop polling the descriptor would
    // keep waking for an empty mailbox.
    EXPECT_FALSE(listo());
    EXPECT_EQ(buzon.tomar(), std::nullopt);
}

}  // namespace
}  // namespace vorlandmere::bandeja
