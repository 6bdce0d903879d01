// A private session bus for one test, the mock watcher on it, and the tray
// item in a child process of its own (its "hide" entry ends the process).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja::prueba {

// A dbus-daemon of the test's own; the process's DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR and XDG_CONFIG_HOME point into a temporary folder, and a
// fake window program that records its arguments comes first on PATH.
class BusPrivado {
public:
    BusPrivado();
    ~BusPrivado();

    const std::string& dir() const { return dir_.path(); }
    std::string ruta(std::string_view nombre) const { return dir_ / nombre; }
    // What the fake window program recorded: one line per start, its
    // arguments joined by spaces ("" for none).
    std::vector<std::string> ventanas() const;

    // Starts the mock watcher; `anfitrion` is what it says about a host.
    void iniciar_vigilante(bool anfitrion);

private:
    testing::TempDir dir_;
    std::optional<testing::Child> daemon_;
    std::optional<testing::Child> vigilante_;
};

// Waits (bounded) until `nombre` has an owner on the bus.
bool esperar_nombre(const std::string& nombre);

// The tray item, registered in a forked child and served there for ever.
class ItemHijo {
public:
    ItemHijo();
    ~ItemHijo();

    // "ok <bus name>" or "error <message>": the registration's outcome.
    const std::string& resultado() const { return resultado_; }
    bool registrado() const { return resultado_.rfind("ok ", 0) == 0; }
    std::string nombre() const { return resultado_.substr(3); }
    pid_t pid() const { return pid_; }

    // Hands a snapshot to the child's mailbox, as the polling loop does.
    void enviar(EstadoBandeja estado, uint64_t reglas, uint64_t cuarentena, const std::string& version);
    // Waits (bounded) for the child's end; its wait status, or none.
    std::optional<int> esperar_fin(int limite_ms);

private:
    pid_t pid_ = -1;
    int escritura_ = -1;
    std::string resultado_;
};

// busctl's JSON value of one property of the item.
nlohmann::json propiedad(const std::string& nombre, const std::string& interfaz, const std::string& ruta,
                         const std::string& prop);

// A method call through gdbus; its exit status and output.
testing::RunResult llamar(const std::string& nombre, const std::string& ruta, const std::string& metodo,
                          const std::vector<std::string>& args);

// dbus-monitor writing every signal of the item, the menu and a probe
// interface to a file; ready once it has seen its own probe.
class Monitor {
public:
    explicit Monitor(const std::string& archivo);
    // Emits a probe signal and waits until the monitor wrote it: everything
    // sent before is in the file.
    void sincronizar();
    // How many signals of this member the file holds.
    int contar(const std::string& miembro) const;
    std::string texto() const;

private:
    std::string archivo_;
    std::optional<testing::Child> proceso_;
    int sondas_ = 0;
};

}  // namespace vorlandmere::bandeja::prueba
