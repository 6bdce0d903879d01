// The item on a private session bus, read and driven by real clients:
// busctl, gdbus, dbus-monitor and dbusmenu-dumper.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <sstream>
#include <chrono>
#include <thread>

#include "bus_privado.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja::prueba {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSni = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Each test gets a bus, a watcher that reports a host and a registered item of its own, so no
// state passes from one test to the next.
class ItemEnBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Order matters: the child inherits the bus address when it forks, and registering needs
        // the watcher to be there already.
        bus_.emplace();
        bus_->iniciar_vigilante(true);
        item_.emplace();
        // A failed registration does not throw; without this stop nombre() would cut three
        // characters off the error text.
        ASSERT_TRUE(item_->registrado()) << item_->resultado();
        nombre_ = item_->nombre();
    }

    nlohmann::json sni(const std::string& prop) { return propiedad(nombre_, kSni, "/StatusNotifierItem", prop); }
    testing::RunResult evento(int id) {
        // Event takes the entry's id, the event's name, a variant and a time stamp; <int32 0> is
        // how gdbus writes a variant.
        return llamar(nombre_, "/MenuBar", "com.canonical.dbusmenu.Event", {std::to_string(id), "clicked", "<int32 0>", "0"});
    }
    // The menu as dbusmenu-dumper shows it.
    std::string volcado() {
        auto r = testing::run_program({"/usr/libexec/dbusmenu-dumper", "--dbus-name=" + nombre_, "--dbus-object=/MenuBar"}, {}, 15);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string layout() {
        // 0 is the root, -1 means all levels and the empty list asks for every property. The reply
        // stays in gdbus's text form, where a cleared toggle reads 'toggle-state': <0>.
        auto r = llamar(nombre_, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Declared first so that it is destroyed last, after the item's process has been killed.
    std::optional<BusPrivado> bus_;
    std::optional<ItemHijo> item_;
    std::string nombre_;
};

// Each failure reaches the test through the child's one-line outcome. One block ends before the
// next begins, which gives each case a fresh bus.
TEST(RegistroItem, FailuresAreReturnedWithTheirText) {
    {
        SCOPED_TRACE("the watcher knows no host");
        BusPrivado bus;
        bus.iniciar_vigilante(false);
        ItemHijo item;
        EXPECT_EQ(item.resultado(), "error no StatusNotifierHost exists");
    }
    {
        SCOPED_TRACE("no watcher on the bus");
        BusPrivado bus;
        ItemHijo item;
        EXPECT_EQ(item.resultado().rfind("error failed to register to the StatusNotifierWatcher: "
                                         "org.freedesktop.DBus.Error.ServiceUnknown: ",
                                         0),
                  0u)
            << item.resultado();
    }
    {
        SCOPED_TRACE("no bus at the address");
        // The constructor sets the address, so it has to be redirected after it and before the
        // child forks.
        BusPrivado bus;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.ruta("nothing-here")).c_str(), 1);
        ItemHijo item;
        EXPECT_EQ(item.resultado().rfind("error D-Bus connection error: ", 0), 0u) << item.resultado();
        EXPECT_GT(item.resultado().size(), std::string("error D-Bus connection error: ").size());
    }
}

// No snapshot has been sent yet, so these are the values the item registers with.
TEST_F(ItemEnBus, PropertiesAtStart) {
    EXPECT_EQ(sni("Category"), "ApplicationStatus");
    EXPECT_EQ(sni("Title"), "VorlandMere Antivirus");
    EXPECT_EQ(sni("Id"), "org.vorlandmere.anv");
    EXPECT_EQ(sni("IconName"), "");
    EXPECT_EQ(sni("Status"), "NeedsAttention");
    EXPECT_EQ(sni("Menu"), "/MenuBar");

    const nlohmann::json pixmaps = sni("IconPixmap");
    ASSERT_EQ(pixmaps.size(), 3u);
    const int lados[] = {32, 48, 64};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pixmaps[i][0], lados[i]);
        EXPECT_EQ(pixmaps[i][1], lados[i]);
        // Four bytes per pixel: 4096 for side 32, 9216 for 48 and 16384 for 64.
        EXPECT_EQ(pixmaps[i][2].size(), static_cast<std::size_t>(4 * lados[i] * lados[i]));
    }

    const nlohmann::json tooltip = sni("ToolTip");
    EXPECT_EQ(tooltip[0], "");
    EXPECT_EQ(tooltip[1], pixmaps);
    EXPECT_EQ(tooltip[2], "VorlandMere Antivirus 3.8.5");
    EXPECT_EQ(tooltip[3], i18n::t("bandeja.estado.sin_servicio"));

    // The watcher was given the item's own service name.
    const nlohmann::json registrados = propiedad("org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                                 "/StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    EXPECT_EQ(registrados, nlohmann::json::array({"org.kde.StatusNotifierItem-" + std::to_string(item_->pid()) + "-1"}));
    EXPECT_EQ(nombre_, registrados[0]);
}

TEST_F(ItemEnBus, MenuSeenByAMenuClientAndTheToggle) {
    // dbusmenu-dumper prints one object per item, a "key": value per line.
    std::map<int, std::map<std::string, std::string>> items;
    {
        std::istringstream in(volcado());
        // Points at the entry whose lines are being read. It stays valid while items grows,
        // because std::map does not move its elements.
        std::map<std::string, std::string>* actual = nullptr;
        for (std::string l; std::getline(in, l);) {
            const auto q1 = l.find('"');
            const auto q2 = q1 == std::string::npos ? q1 : l.find("\": ", q1 + 1);
            if (q2 == std::string::npos) continue;
            // A line such as "toggle-state": 1, gives the key toggle-state and, once the comma is
            // dropped, the value 1; lines without a key were skipped above.
            std::string clave = l.substr(q1 + 1, q2 - q1 - 1);
            std::string valor = l.substr(q2 + 3);
            if (!valor.empty() && valor.back() == ',') valor.pop_back();
            if (clave == "id") actual = &items[std::stoi(valor)];
            else if (actual != nullptr) (*actual)[clave] = valor;
        }
    }
    ASSERT_EQ(items.size(), 13u);  // the root and its twelve children
    EXPECT_EQ(items[0]["children-display"], "'submenu'");
    for (int id = 1; id <= 12; ++id) {
        SCOPED_TRACE(id);
        const bool separador = id == 2 || id == 10;
        // operator[] yields an empty string for a missing key, so "" here means the client showed
        // no such property.
        EXPECT_EQ(items[id]["type"], separador ? "'separator'" : "");
        EXPECT_EQ(items[id].count("label"), separador ? 0u : 1u);
        EXPECT_EQ(items[id]["enabled"], id == 1 ? "false" : "");
        EXPECT_EQ(items[id]["toggle-type"], id == 11 ? "'checkmark'" : "");
        EXPECT_EQ(items[id]["toggle-state"], id == 11 ? "1" : "");
    }

    Monitor monitor(bus_->ruta("monitor"));
    auto r = evento(11);
    EXPECT_EQ(r.status, 0) << r.err;
    // Read straight after the reply: the item has to save the flag before it answers the event.
    EXPECT_EQ(testing::read_file(bus_->ruta("config/vorlandmere/vorlandmere-anv/bandeja.conf")), "avisos=no\n");
    monitor.sincronizar();
    EXPECT_EQ(monitor.contar("LayoutUpdated"), 1) << monitor.texto();
    EXPECT_NE(layout().find("'toggle-state': <0>"), std::string::npos);

    // And back on.
    EXPECT_EQ(evento(11).status, 0);
    EXPECT_EQ(testing::read_file(bus_->ruta("config/vorlandmere/vorlandmere-anv/bandeja.conf")), "avisos=si\n");
    EXPECT_NE(layout().find("'toggle-state': <1>"), std::string::npos);
}

TEST_F(ItemEnBus, WindowEntriesAndActivate) {
    EXPECT_EQ(evento(8).status, 0);
    EXPECT_EQ(evento(1).status, 0);  // the status line does nothing
    EXPECT_EQ(evento(2).status, 0);  // nor does a separator
    auto r = llamar(nombre_, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(evento(5).status, 0);

    std::vector<std::string> vistas;
    // The window program runs on its own after the reply, so its records are awaited, for 250
    // rounds of 20 ms or about 5 s.
    for (int i = 0; i < 250 && (vistas = bus_->ventanas()).size() < 3; ++i) std::this_thread::sleep_for(20ms);
    // The three starts may finish in any order; sorted, the start without arguments comes first.
    std::sort(vistas.begin(), vistas.end());
    EXPECT_EQ(vistas, (std::vector<std::string>{"", "--pagina cuarentena", "--pagina firewall"}));

    // An id the menu does not have is an error, not a crash.
    EXPECT_NE(evento(13).status, 0);
    EXPECT_NE(evento(-1).status, 0);
    EXPECT_EQ(sni("Status"), "NeedsAttention");
}

TEST_F(ItemEnBus, HideEndsTheProcessAtOnce) {
    evento(12);  // answered by no one: the process is gone
    // Also reaps the child, so the fixture's teardown does not signal its old pid.
    const auto fin = item_->esperar_fin(10000);
    ASSERT_TRUE(fin.has_value());
    EXPECT_TRUE(WIFEXITED(*fin));
    EXPECT_EQ(WEXITSTATUS(*fin), 0);
}

TEST_F(ItemEnBus, SnapshotSignalsOnlyWhatChanged) {
    Monitor monitor(bus_->ruta("monitor"));
    item_->enviar(EstadoBandeja::Protegido, 4200, 3, "3.8.5");
    // enviar returns once the line is in the pipe, before the child has acted on it, so the test
    // polls for a first signal before it counts.
    for (int i = 0; i < 250 && monitor.contar("NewStatus") == 0; ++i) std::this_thread::sleep_for(20ms);
    monitor.sincronizar();
    EXPECT_EQ(monitor.contar("NewStatus"), 1);
    EXPECT_EQ(monitor.contar("NewIcon"), 1);
    EXPECT_EQ(monitor.contar("NewToolTip"), 1);
    EXPECT_EQ(monitor.contar("NewTitle"), 0);
    EXPECT_EQ(monitor.contar("LayoutUpdated"), 1);
    EXPECT_NE(monitor.texto().find("NewStatus"), std::string::npos);
    EXPECT_EQ(sni("Status"), "Active");
    EXPECT_EQ(sni("ToolTip")[3], i18n::t("bandeja.estado.protegido") + "\n" +
                                     i18n::t("bandeja.tooltip", {{"reglas", "4200"}, {"cantidad", "3"}}));
    EXPECT_NE(layout().find(i18n::t("bandeja.menu.cuarentena", {{"cantidad", "3"}})), std::string::npos);

    // The same snapshot again changes nothing, so nothing is announced.
    item_->enviar(EstadoBandeja::Protegido, 4200, 3, "3.8.5");
    // There is no signal to wait for here, so the child gets a fixed time to act before the counts
    // are compared.
    std::this_thread::sleep_for(300ms);
    monitor.sincronizar();
    EXPECT_EQ(monitor.contar("NewStatus"), 1);
    EXPECT_EQ(monitor.contar("NewIcon"), 1);
    EXPECT_EQ(monitor.contar("NewToolTip"), 1);
    EXPECT_EQ(monitor.contar("LayoutUpdated"), 1);

    // Alerta keeps the status Active: only the icon, tooltip and menu change.
    item_->enviar(EstadoBandeja::Alerta, 4200, 3, "3.8.5");
    // Counts add up over the whole test, so the second NewIcon is the one to wait for.
    for (int i = 0; i < 250 && monitor.contar("NewIcon") < 2; ++i) std::this_thread::sleep_for(20ms);
    monitor.sincronizar();
    EXPECT_EQ(monitor.contar("NewStatus"), 1);
    EXPECT_EQ(monitor.contar("NewIcon"), 2);
    EXPECT_EQ(monitor.contar("NewToolTip"), 2);
    EXPECT_EQ(monitor.contar("LayoutUpdated"), 2);
}

TEST_F(ItemEnBus, BurstOfSnapshotsWhileAClientReadsTheMenu) {
    // A client calling GetLayout as fast as it can until told to stop.
    const std::string parar = bus_->ruta("parar");
    // argv[1] is the item's bus name and argv[2] the file that ends the loop. Failures are
    // counted, not fatal, and the last line gives both totals.
    const std::string script = R"(
import os, sys, dbus
bus = dbus.SessionBus()
menu = dbus.Interface(bus.get_object(sys.argv[1], '/MenuBar'), 'com.canonical.dbusmenu')
ok = fallos = 0
while not os.path.exists(sys.argv[2]):
    try:
        menu.GetLayout(0, -1, dbus.Array([], signature='s'))
        ok += 1
    except dbus.DBusException as e:
        fallos += 1
        print(e, file=sys.stderr)
print(ok, fallos)
)";
    testing::RunResult cliente;
    std::thread hilo([&] { cliente = testing::run_python(script, {}, {nombre_, parar}); });
    std::this_thread::sleep_for(200ms);
    for (uint64_t i = 1; i <= 1000; ++i) {
        // Each snapshot differs from the one before. Number 1000 is even, so the burst ends in
        // Protegido with 1000 in quarantine and version 3.8.1000, which the checks at the end rely
        // on.
        item_->enviar(i % 2 == 0 ? EstadoBandeja::Protegido : EstadoBandeja::Amenaza, i, i, "3.8." + std::to_string(i));
        if (i % 20 == 0) std::this_thread::sleep_for(2ms);
    }
    const std::string ultima = i18n::t("bandeja.menu.cuarentena", {{"cantidad", "1000"}});
    bool visto = false;
    for (int i = 0; i < 100 && !visto; ++i) {
        visto = layout().find(ultima) != std::string::npos;
        if (!visto) std::this_thread::sleep_for(50ms);
    }
    // Written before join, and whether or not the last state was seen, or the client would loop
    // for ever.
    testing::write_file(parar, "");
    hilo.join();
    EXPECT_TRUE(visto);
    EXPECT_EQ(cliente.status, 0) << cliente.err;
    EXPECT_EQ(cliente.err, "");
    // -1 survives when the client printed nothing, so an empty output fails the check for 0.
    int ok = 0, fallos = -1;
    std::istringstream(cliente.out) >> ok >> fallos;
    // Without at least one successful read, zero failures would prove nothing.
    EXPECT_GT(ok, 0);
    EXPECT_EQ(fallos, 0);
    EXPECT_EQ(sni("Status"), "Active");
    EXPECT_EQ(sni("ToolTip")[2], "VorlandMere Antivirus 3.8.1000");
}

}  // namespace
}  // namespace vorlandmere::bandeja::prueba
