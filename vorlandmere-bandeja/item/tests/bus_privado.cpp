/*
 * Sets up a private session bus with a mock watcher, a forked tray item and a signal monitor, each
 * in a process of its own. BusPrivado must come first: it points this process's environment at the
 * new bus, and whatever is forked or spawned afterwards inherits it. ItemHijo talks to its child
 * through two pipes, one bringing back the registration's outcome, the other carrying snapshots as
 * text lines. Started processes are not ready at once, so esperar polls until they answer or the
 * limit passes.
 */
#include "bus_privado.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorlandmere/bandeja/ajustes.hpp"
#include "vorlandmere/bandeja/icono.hpp"
#include "vorlandmere/bandeja/item.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

// The program's tests share this helper and say where the mock lives.
#ifndef VORLANDMERE_WATCHER_PY
#define VORLANDMERE_WATCHER_PY VORLANDMERE_TEST_DATA_DIR "/watcher.py"
#endif

namespace vorlandmere::bandeja::prueba {

namespace {

using namespace std::chrono_literals;

// Polls listo every 20 ms. The limit is only checked between calls, so a listo that runs a program
// of its own can push the total past it.
template <class F>
bool esperar(F&& listo, std::chrono::milliseconds limite = 10s) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
        if (listo()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return listo();
}

}  // namespace

BusPrivado::BusPrivado() {
    const std::string socket = dir_ / "bus";
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "bin");
    ::chmod((dir_ / "run").c_str(), 0700);
    const std::string registro = dir_ / "ventanas";
    // $* joins the arguments with spaces, so "--pagina firewall" becomes one line and a start
    // without arguments an empty one.
    testing::write_file(dir_ / "bin/vorlandmere-anv",
                        "#!/bin/sh\necho \"$*\" >> '" + registro + "'\n");
    ::chmod((dir_ / "bin/vorlandmere-anv").c_str(), 0755);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_ / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

    // --nofork keeps the daemon a direct child of this process instead of one that detaches. The
    // environment is already set, so the busctl probe below finds the socket.
    daemon_.emplace(testing::Child::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}));
    const bool listo = esperar([&] {
        return testing::run_program({"busctl", "--user", "status", "org.freedesktop.DBus"}, {}, 5).status == 0;
    });
    if (!listo) throw std::runtime_error("the private bus did not start");
}

// Members go in reverse order: the mock watcher, then the daemon, and the folder with the socket
// and logs last.
BusPrivado::~BusPrivado() = default;

std::vector<std::string> BusPrivado::ventanas() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "ventanas", ec)) return out;
    std::istringstream in(testing::read_file(dir_ / "ventanas"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

void BusPrivado::iniciar_vigilante(bool anfitrion) {
    const std::string plantilla = VORLANDMERE_WATCHER_PY;
    vigilante_.emplace(testing::Child::spawn({testing::python3(), "-m", "dbusmock", "--template", plantilla, "-l",
                                              dir_ / "vigilante.log", "-p",
                                              std::string("{\"host\": ") + (anfitrion ? "true" : "false") + "}"}));
    // The spawn returns before the mock owns its name; an item registering too early would get
    // ServiceUnknown.
    if (!esperar_nombre("org.kde.StatusNotifierWatcher")) throw std::runtime_error("the mock watcher did not start");
}

bool esperar_nombre(const std::string& nombre) {
    return esperar([&] {
        auto r = testing::run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", nombre},
                                      {}, 5);
        // A name without an owner also exits with 0 and prints (false,), so the output decides.
        return r.status == 0 && r.out.find("true") != std::string::npos;
    });
}

ItemHijo::ItemHijo() {
    int estado[2];
    int datos[2];
    // Close-on-exec keeps these ends out of programs started later, which would otherwise hold the
    // pipes open.
    if (::pipe2(estado, O_CLOEXEC) != 0 || ::pipe2(datos, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(estado[0]);
        ::close(datos[1]);
        // As the program's start-up does: the flag from the settings file,
        // the start-up record, the item; then the polling loop's snapshots
        // arrive from the test through a pipe.
        const EntornoAjustes entorno = EntornoAjustes::del_proceso();
        static std::atomic<bool> avisos{leer_avisos_activos(entorno)};
        auto r = ItemBandeja::registrar(bandeja_inicial(avisos, icon_sets_from_png(built_in_artwork())), entorno);
        const std::string linea = (r.is_ok() ? "ok " + (*r)->nombre_servicio() : "error " + r.error().mensaje) + "\n";
        write_all(estado[1], linea);
        // _exit ends the child without running the exit handlers and static destructors copied
        // from the test process.
        if (r.is_err()) ::_exit(1);
        // Static, because the detached reader thread uses it for as long as the process lives.
        static Buzon buzon;
        std::thread([fd = datos[0]] {
            FILE* in = ::fdopen(fd, "r");
            char buf[512];
            while (in != nullptr && std::fgets(buf, sizeof buf, in) != nullptr) {
                std::istringstream l(buf);
                int e = 0;
                ActualizacionBandeja a;
                // Reads the four fields enviar wrote, split at white space, so a version must hold
                // no spaces; a line must also fit in buf or it would be read as two snapshots.
                l >> e >> a.num_reglas >> a.num_cuarentena >> a.version;
                a.estado = static_cast<EstadoBandeja>(e);
                a.texto_estado = i18n::t(clave_estado(a.estado));
                buzon.depositar(std::move(a));
            }
        }).detach();
        (*r)->servir(buzon);
    }
    ::close(estado[1]);
    ::close(datos[0]);
    escritura_ = datos[1];
    resultado_ = testing::read_first_line(estado[0], 15000);
    ::close(estado[0]);
    // Without this, nombre() would hand out a bus name ending in a line break.
    if (!resultado_.empty() && resultado_.back() == '\n') resultado_.pop_back();
}

// Closing the pipe only ends the child's reader thread; the item goes on serving, so it has to be
// killed, then reaped.
ItemHijo::~ItemHijo() {
    if (escritura_ >= 0) ::close(escritura_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ItemHijo::enviar(EstadoBandeja estado, uint64_t reglas, uint64_t cuarentena, const std::string& version) {
    // The enum travels as its number and is cast back in the child, a fork of the same program, so
    // both sides agree on the values.
    const std::string l = std::to_string(static_cast<int>(estado)) + " " + std::to_string(reglas) + " " +
                          std::to_string(cuarentena) + " " + version + "\n";
    if (!write_all(escritura_, l)) throw std::runtime_error("the item's pipe is closed");
}

std::optional<int> ItemHijo::esperar_fin(int limite_ms) {
    std::optional<int> fin;
    esperar(
        [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) fin = st;
            return fin.has_value();
        },
        std::chrono::milliseconds(limite_ms));
    // The pid is free for reuse once reaped, so the destructor must not signal it.
    if (fin) pid_ = -1;
    return fin;
}

nlohmann::json propiedad(const std::string& nombre, const std::string& interfaz, const std::string& ruta,
                         const std::string& prop) {
    auto r = testing::run_program({"busctl", "--user", "--json=short", "get-property", nombre, ruta, interfaz, prop}, {}, 10);
    if (r.status != 0) throw std::runtime_error("busctl get-property " + prop + ": " + r.err);
    return nlohmann::json::parse(r.out).at("data");
}

testing::RunResult llamar(const std::string& nombre, const std::string& ruta, const std::string& metodo,
                          const std::vector<std::string>& args) {
    // The closing -- lets negative arguments such as -1 through as values, not options.
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", nombre, "--object-path", ruta, "--method", metodo, "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_program(argv, {}, 10);
}

Monitor::Monitor(const std::string& archivo) : archivo_(archivo) {
    // contar may read the file before the shell has created it.
    testing::write_file(archivo_, "");
    proceso_.emplace(testing::Child::spawn(
        {"/bin/sh", "-c",
         "exec dbus-monitor --session --profile \"type='signal',interface='org.kde.StatusNotifierItem'\" "
         "\"type='signal',interface='com.canonical.dbusmenu'\" \"type='signal',interface='org.vorlandmere.Sonda'\" > '" +
             archivo_ + "'"}));
    sincronizar();
}

void Monitor::sincronizar() {
    // Earlier probes stay in the file, so the target is one more than it holds now.
    const int objetivo = contar("Listo") + 1;
    const bool visto = esperar([&] {
        // Sent again on each round, since a probe emitted before dbus-monitor has subscribed is
        // lost.
        testing::run_program({"gdbus", "emit", "--session", "--object-path", "/sonda", "--signal", "org.vorlandmere.Sonda.Listo"}, {}, 5);
        std::this_thread::sleep_for(30ms);
        return contar("Listo") >= objetivo;
    });
    if (!visto) throw std::runtime_error("dbus-monitor saw no probe");
}

std::string Monitor::texto() const { return testing::read_file(archivo_); }

int Monitor::contar(const std::string& miembro) const {
    std::istringstream in(texto());
    int n = 0;
    for (std::string l; std::getline(in, l);) {
        // --profile: type, time, serial, sender, destination, path, interface, member
        if (l.rfind("sig", 0) != 0) continue;
        const auto tab = l.rfind('\t');
        if (tab != std::string::npos && l.substr(tab + 1) == miembro) ++n;
    }
    return n;
}

}  // namespace vorlandmere::bandeja::prueba
