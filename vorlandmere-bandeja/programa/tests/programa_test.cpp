// The program as a whole, run as a child process on a private session bus
// with the mock watcher: registration and its failures, the second copy, the
// lock cases with fake older copies at the installed path (inside this
// binary's own overlay on /usr/bin), and a run against the fake service with
// the mock notification server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_privado.hpp"
#include "programa_env.hpp"
#include "vorlandmere/bandeja/aplicacion.hpp"
#include "vorlandmere/bandeja/instancia.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/testing/testsupport.hpp"

// Tests start the tray through Bandeja, which forks and execs the built program, and then judge it
// from outside by its exit status, its standard error file and what the session bus says of it.
// The child's environment is copied while Bandeja is being built, so the bus, the watcher and any
// variables have to be in place before that. Waiting is done by polling with hasta, because the
// tray reports nothing back to the tests. CopiaFalsa plays the older copy that holds the lock, and
// Notificaciones plays the desktop that shows the tray's messages. Child processes are killed and
// reaped by the destructors of these objects, so scopes decide when they end.
extern char** environ;

namespace vorlandmere::bandeja::prueba {
namespace {

namespace vt = vorlandmere::testing;
namespace ct = vorlandmere::client::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// A user id different from root's 0 is what matters: it owns the foreign lock file in one case and
// runs the foreign copy in another. No account is needed, since it is passed on as a number.
constexpr uid_t kOtro = 65534;

// Polls `listo` about every 10 ms until it holds. The limit is soft, as the time spent inside
// `listo` comes on top of it, and `listo` may run many times, so it must bear being repeated.
template <class F>
bool hasta(F&& listo, std::chrono::milliseconds limite) {
    const auto fin = Reloj::now() + limite;
    while (Reloj::now() < fin) {
        if (listo()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: it catches a condition that came true during the last
    // sleep, and it means `listo` runs at least once even with a limit of zero.
    return listo();
}

// The process that owns `nombre` on the session bus, if any.
std::optional<uint32_t> dueno(const std::string& nombre) {
    try {
        auto c = sdbus::createSessionBusConnection();
        auto p = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        uint32_t pid = 0;
        // The bus answers with an error when nobody owns the name, so a free name arrives in the
        // catch below, just as an unreachable bus does. Callers can't tell the two apart.
        p->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(nombre).storeResultsTo(pid);
        return pid;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// The name follows the tray item convention of process id and item number: process 4711 gives
// org.kde.StatusNotifierItem-4711-1, the process's first item.
std::string nombre_item(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

// An absent watcher gives the same empty list as a watcher with no items, which lets a polling
// caller go on waiting through both.
std::vector<std::string> items_registrados() {
    try {
        auto c = sdbus::createSessionBusConnection();
        auto p = sdbus::createProxy(*c, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
        return p->getProperty("RegisteredStatusNotifierItems").onInterface("org.kde.StatusNotifierWatcher").get<std::vector<std::string>>();
    } catch (const sdbus::Error&) {
        return {};
    }
}

// None while the item can't be read. Comparing none with a state name is false, so the polling
// loops treat it as not there yet.
std::optional<std::string> estado_item(pid_t pid) {
    try {
        auto c = sdbus::createSessionBusConnection();
        auto p = sdbus::createProxy(*c, nombre_item(pid), "/StatusNotifierItem");
        return p->getProperty("Status").onInterface("org.kde.StatusNotifierItem").get<std::string>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// Whether `pid`, a child of this process, still runs (it is not reaped).
bool sigue(pid_t pid) {
    int st = 0;
    // With WNOHANG, 0 means that the child exists and has no status to give; its own pid or -1
    // both read as no longer running.
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

// One run of the program. The environment is this process's with the
// changes given (none: unset); standard error goes to a file.
class Bandeja {
public:
    struct Opciones {
        // None removes the variable, while an empty string leaves it set but empty. The case of
        // the empty runtime folder variable depends on that difference.
        std::vector<std::pair<std::string, std::optional<std::string>>> entorno;
        std::string cwd;
        std::string procesos_grupo;  // a control group's process list to join first
    };

    explicit Bandeja(Opciones o = {}) {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v(*e);
            // Cut at the first equals sign, so an entry A=b=c has the name A.
            const std::string nombre = v.substr(0, v.find('='));
            // The inherited entry of a changed variable is left out. Otherwise the child would get
            // the name twice, and which value it read would depend on its lookup.
            const bool cambiada =
                std::any_of(o.entorno.begin(), o.entorno.end(), [&](const auto& c) { return c.first == nombre; });
            if (!cambiada) vars.push_back(v);
        }
        for (const auto& [n, v] : o.entorno)
            if (v) vars.push_back(n + "=" + *v);
        // These pointers lead into the strings of `vars`, which must not change from here to the
        // exec. The arrays are built before the fork, so the child has no memory to allocate for
        // them.
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string programa = VORLANDMERE_BANDEJA;
        char* argv[] = {const_cast<char*>(programa.c_str()), nullptr};
        // Opened before the fork, so the file exists even if the child writes nothing. This
        // descriptor closes at the exec, but the copy made on descriptor 2 doesn't carry the close
        // flag and stays open.
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) throw std::runtime_error("stderr file");
        // Taken before the fork, so measured times include starting the process.
        inicio_ = Reloj::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        // The child leaves through _exit, so it neither runs the test binary's exit handlers nor
        // flushes its copied output buffers. Statuses 125, 126 and 127 tell a failed group join,
        // folder change or exec apart from the tray's own statuses.
        if (pid_ == 0) {
            ::dup2(err, 2);
            const int nulo = ::open("/dev/null", O_RDWR);
            ::dup2(nulo, 0);
            ::dup2(nulo, 1);
            if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
            if (!o.procesos_grupo.empty()) {
                // Writing 0 moves the writing process itself into the group. This happens after
                // the fork and before the exec, so the fork isn't refused by the group's limit,
                // yet the program runs under it from its first instruction.
                const int g = ::open(o.procesos_grupo.c_str(), O_WRONLY);
                if (g < 0 || ::write(g, "0", 1) != 1) ::_exit(125);
                ::close(g);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(err);
    }
    ~Bandeja() {
        // Once a status was collected, the kernel may give the pid to another process, so it must
        // not be signalled. Otherwise the child is killed and reaped here, before the member
        // holding its folder is destroyed.
        if (!estado_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // Its exit status (128 + signal when killed) once it ended within `limite`.
    std::optional<int> fin(std::chrono::milliseconds limite) {
        // The status can be collected from the kernel once, so it is kept and later calls return
        // it at once. A tray still running at the limit gives none, which equals no expected
        // number. One killed by SIGKILL gives 128 + 9 = 137.
        hasta([&] {
            int st = 0;
            if (!estado_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
                estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                // Measured when the poll notices the end, so it can be some 10 ms late. It stays
                // zero until then.
                pasado_ = Reloj::now() - inicio_;
            }
            return estado_.has_value();
        }, limite);
        return estado_;
    }
    // From the start to the end, once it ended.
    Reloj::duration pasado() const { return pasado_; }
    Reloj::duration desde_inicio() const { return Reloj::now() - inicio_; }
    std::string err() const { return vt::read_file(err_); }
    // Waits until it owns the application identifier and its item is
    // registered with the watcher.
    bool registrada(std::chrono::milliseconds limite) {
        return hasta([&] {
            // The pid is compared, not just the presence of an owner: when another copy holds the
            // name, this one doesn't count as registered.
            if (dueno(std::string(kIdAplicacion)) != static_cast<uint32_t>(pid_)) return false;
            const auto items = items_registrados();
            return std::find(items.begin(), items.end(), nombre_item(pid_)) != items.end();
        }, limite);
    }

private:
    vt::TempDir dir_;
    // Must stay declared after the folder, because members are initialised in declaration order
    // and this path is built from it.
    std::string err_ = dir_ / "stderr";
    pid_t pid_ = -1;
    Reloj::time_point inicio_;
    std::optional<int> estado_;
    Reloj::duration pasado_{};
};

class Programa : public ::testing::Test {
protected:
    // The variables are set in the test process and reach the tray through the copied environment.
    // A fixed language keeps the English error texts comparable.
    void SetUp() override {
        ::setenv("VORLANDMERE_ANV_LANG", "en", 1);
        ::unsetenv("TMPDIR");
        bus_.emplace();
    }
    // Optional so that the table tests can replace the bus between cases, leaving no watcher or
    // name behind from the case before.
    std::optional<BusPrivado> bus_;
};

TEST_F(Programa, RegistersItsItemAndASecondCopyEndsSilently) {
    bus_->iniciar_vigilante(true);
    Bandeja primera;
    // The first copy has to own the name before the second starts; otherwise either of them could
    // win it.
    ASSERT_TRUE(primera.registrada(10s)) << primera.err();

    Bandeja segunda;
    EXPECT_EQ(segunda.fin(1s), 0) << "the name is taken: the second copy ends";
    EXPECT_EQ(segunda.err(), "");
    EXPECT_TRUE(sigue(primera.pid())) << "nobody was signalled";
    EXPECT_EQ(dueno(std::string(kIdAplicacion)), static_cast<uint32_t>(primera.pid()));
    EXPECT_EQ(primera.err(), "");
}

TEST_F(Programa, RegistrationFailureIsOneErrorLineAndStatusOne) {
    struct Caso {
        std::string nombre;
        std::optional<bool> vigilante;  // none: no watcher; else what it says of a host
        bool sin_bus;
        int estado;
        std::string contiene;  // in the one line; nothing at all when empty
    } casos[] = {
        {"no watcher", std::nullopt, false, 1, "failed to register to the StatusNotifierWatcher"},
        {"watcher without host", false, false, 1, "no StatusNotifierHost exists"},
        {"no session bus", std::nullopt, true, 0, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        bus_.reset();
        bus_.emplace();
        if (c.vigilante) bus_->iniciar_vigilante(*c.vigilante);
        Bandeja::Opciones o;
        // The address points at a socket path that nobody listens on. Having no bus is expected to
        // end the tray quietly with status 0, unlike a bus without a usable watcher, which gives
        // status 1.
        if (c.sin_bus) o.entorno.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_->ruta("nothing-here")});
        Bandeja b(o);
        EXPECT_EQ(b.fin(10s), c.estado);
        const std::string err = b.err();
        if (c.contiene.empty()) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
        // One newline in all, and that one at the end, together mean exactly one complete line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_NE(err.find(c.contiene), std::string::npos) << err;
        EXPECT_FALSE(dueno(std::string(kIdAplicacion)).has_value()) << "the name goes with the process";
    }
}

TEST_F(Programa, AThreadThatCannotStartEndsItWithStatus70) {
    // A control group that holds the program's one task and no other: the
    // first thread it starts after registering is refused.
    const std::string grupo = "/sys/fs/cgroup/pids/bandeja-prueba-" + std::to_string(::getpid());
    // The process id keeps test binaries running at the same time out of each other's group.
    if (::getuid() != 0 || ::mkdir(grupo.c_str(), 0755) != 0) GTEST_SKIP() << "needs the pids controller";
    // A control group can be removed only when no process is left in it. This object is therefore
    // declared outside the block that holds the tray, which is killed if need be and reaped before
    // the rmdir runs.
    struct Quitar {
        std::string g;
        ~Quitar() { ::rmdir(g.c_str()); }
    } quitar{grupo};
    vt::write_file(grupo + "/pids.max", "1");
    bus_->iniciar_vigilante(true);
    Bandeja::Opciones o;
    o.procesos_grupo = grupo + "/cgroup.procs";
    // The one task may start no thread, the leak check's at exit neither.
    const std::string sin_fugas = vt::asan_options_without_leak_check();
    // The helper gives a whole NAME=value entry, while the changes take name and value apart.
    // Cutting at the first equals sign keeps later ones: NAME=a=0 passes on a=0.
    o.entorno.emplace_back("ASAN_OPTIONS", sin_fugas.substr(sin_fugas.find('=') + 1));
    std::optional<int> estado;
    std::string err;
    {
        Bandeja b(o);
        estado = b.fin(10s);
        err = b.err();
    }
    EXPECT_EQ(estado, 70);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("bandeja-item"), std::string::npos) << err;
}

// A fake older copy: the installed program's path, running a copy of
// `sleep`, holding an exclusive lock on `cerrojo` through a descriptor it
// inherited, as `uid`.
class CopiaFalsa {
public:
    CopiaFalsa(const std::string& cerrojo, uid_t uid) {
        instalar();
        // Opened without O_CLOEXEC so that it outlives the exec. O_NONBLOCK lets a FIFO that has
        // no writer be opened without hanging.
        const int fd = ::open(cerrojo.c_str(), O_RDONLY | O_NONBLOCK);
        // A flock belongs to the open file, which the fork shares between both processes. When the
        // parent closes its descriptor further down, the lock stays held by the child alone and
        // ends with it.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + cerrojo);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Groups go first and the user last, as giving up root also gives up the right to
            // change the groups.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            // The copy carries the tray's name as its first argument, and 60 is how many seconds
            // `sleep` lasts.
            const char* argv[] = {"vorlandmere-bandeja", "60", nullptr};
            ::execv(std::string(kProgramaInstalado).c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fd);
        if (pid_ < 0) throw std::runtime_error("fork");
        // Until the exec has happened its executable is still this binary.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        if (!hasta([&] { return read_link(exe) == std::string(kProgramaInstalado); }, 5s))
            throw std::runtime_error("the fake copy did not start");
    }
    ~CopiaFalsa() {
        if (!senal_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The signal that ended it, 0 while it runs (looked at for `limite`).
    int senal(std::chrono::milliseconds limite) {
        hasta([&] {
            int st = 0;
            // An exit of its own accord is stored as -1, so it is mistaken neither for a signal
            // nor for still running.
            if (!senal_ && ::waitpid(pid_, &st, WNOHANG) == pid_) senal_ = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
            return senal_.has_value();
        }, limite);
        return senal_.value_or(0);
    }

    // The installed program's path, a copy of `sleep`, made anew.
    static void instalar() {
        // The old file is unlinked, not overwritten: a running copy keeps its own file, which the
        // kernel would refuse to open for writing, and copy_file fails when the target exists.
        const std::string ruta(kProgramaInstalado);
        ::unlink(ruta.c_str());
        fs::copy_file("/usr/bin/sleep", ruta);
        ::chmod(ruta.c_str(), 0755);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> senal_;
};

// Every case with a fake older copy is here, one after the other: a tray
// whose lock is held signals every copy of its user, in any test running
// beside it.
TEST_F(Programa, LockCasesWithOlderCopies) {
    if (::getuid() != 0 || !testenv::g_usr_bin_propio) GTEST_SKIP() << "needs root and a private /usr/bin";
    // The tray starts at once, starts after ending the older copy with SIGTERM, or waits for the
    // lock in vain and exits silently with 0.
    enum class Fin { Arranca, ArrancaTrasTerminar, SeRinde };
    struct Escena {
        std::string run;     // the private runtime folder (0700)
        std::string dir;     // the test's folder
        // Held by pointer so that the list can grow without copying an object whose destructor
        // kills its process.
        std::vector<std::unique_ptr<CopiaFalsa>> copias;
        std::optional<vt::Child> flock;
        Bandeja::Opciones opciones;
    };
    struct Caso {
        std::string nombre;
        std::function<void(Escena&)> preparar;
        Fin fin;
    };
    auto cerrojo = [](const std::string& d) { return d + "/" + std::string(kArchivoCerrojo); };
    const std::vector<Caso> casos = {
        {"held by flock -F from another program", [&](Escena& e) {
             vt::write_file(cerrojo(e.run), "");
             e.flock.emplace(vt::Child::spawn({"/usr/bin/flock", "-F", cerrojo(e.run), "/usr/bin/sleep", "60"}));
             // The spawned process needs a moment to take the lock. With -F it then becomes
             // `sleep` itself without forking, so the holder is a program other than the tray.
             ASSERT_TRUE(hasta([&] { return instancia_ocupada(e.run); }, 5s));
         }, Fin::SeRinde},
        {"an older copy holds the lock", [&](Escena& e) {
             vt::write_file(cerrojo(e.run), "");
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(e.run), 0));
         }, Fin::ArrancaTrasTerminar},
        {"an older copy whose program was replaced", [&](Escena& e) {
             vt::write_file(cerrojo(e.run), "");
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(e.run), 0));
             // The running copy's file is unlinked here, so the kernel now shows its executable
             // path with a deleted mark, no longer equal to the installed path. The tray is still
             // expected to end it.
             CopiaFalsa::instalar();
         }, Fin::ArrancaTrasTerminar},
        {"another user's copy holds the lock", [&](Escena& e) {
             vt::write_file(cerrojo(e.run), "");
             // The lock file is opened while still root, and the user changes afterwards, so the
             // file belongs to the tray's user but its holder doesn't.
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(e.run), kOtro));
         }, Fin::SeRinde},
        {"a FIFO at the lock path", [&](Escena& e) {
             // The tray must neither hang while opening the FIFO nor take it for a lock, although
             // the copy does hold a lock on it.
             ASSERT_EQ(::mkfifo(cerrojo(e.run).c_str(), 0600), 0);
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(e.run), 0));
         }, Fin::Arranca},
        {"a symbolic link to a held file", [&](Escena& e) {
             vt::write_file(e.run + "/real", "");
             // The lock is on the file behind the link. Following the link would find it held, so
             // an immediate start shows that it wasn't followed.
             fs::create_symlink(e.run + "/real", cerrojo(e.run));
             e.copias.push_back(std::make_unique<CopiaFalsa>(e.run + "/real", 0));
         }, Fin::Arranca},
        {"a held file of another owner", [&](Escena& e) {
             vt::write_file(cerrojo(e.run), "");
             ASSERT_EQ(::chown(cerrojo(e.run).c_str(), kOtro, kOtro), 0);
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(e.run), 0));
         }, Fin::Arranca},
        {"an empty runtime folder variable", [&](Escena& e) {
             // Taken as it is, the lock would be looked for in the folder the
             // tray was started in.
             const std::string aqui = e.dir + "/aqui";
             fs::create_directory(aqui);
             ::chmod(aqui.c_str(), 0700);
             vt::write_file(cerrojo(aqui), "");
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(aqui), 0));
             // The folder is private and its lock is held, so it would pass as a runtime folder;
             // the empty variable is what must keep the tray from using it.
             e.opciones.entorno.push_back({"XDG_RUNTIME_DIR", ""});
             e.opciones.cwd = aqui;
         }, Fin::Arranca},
        {"a runtime folder others can read", [&](Escena& e) {
             // Apart from its mode of 0755 this matches a folder whose held lock would count.
             const std::string abierta = e.dir + "/abierta";
             fs::create_directory(abierta);
             ::chmod(abierta.c_str(), 0755);
             vt::write_file(cerrojo(abierta), "");
             e.copias.push_back(std::make_unique<CopiaFalsa>(cerrojo(abierta), 0));
             e.opciones.entorno.push_back({"XDG_RUNTIME_DIR", abierta});
         }, Fin::Arranca},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        bus_.reset();
        bus_.emplace();
        bus_->iniciar_vigilante(true);
        Escena e{bus_->ruta("run"), bus_->dir(), {}, {}, {}};
        c.preparar(e);
        // A failed ASSERT inside `preparar` returns from that lambda alone, so the test has to
        // stop here by itself.
        if (::testing::Test::HasFatalFailure()) return;

        Bandeja b(e.opciones);
        switch (c.fin) {
            case Fin::Arranca:
                // One second is well under the roughly three that a held lock is waited for, so
                // registering in time shows there was no wait.
                EXPECT_TRUE(b.registrada(1s)) << "no wait: " << b.err();
                break;
            case Fin::ArrancaTrasTerminar:
                // `sleep` doesn't handle SIGTERM, so the signal ends it. That closes its
                // descriptor and frees the lock, and then the tray can go on.
                EXPECT_EQ(e.copias.at(0)->senal(3s), SIGTERM);
                EXPECT_TRUE(b.registrada(5s)) << b.err();
                break;
            case Fin::SeRinde: {
                EXPECT_EQ(b.fin(6s), 0);
                // The two bounds frame the wait: an end after 0.2 s would mean that the lock was
                // not waited for, and one after 5.5 s would satisfy the 6 s limit above but fail
                // the next check.
                EXPECT_GE(b.pasado(), 2900ms) << "the lock is waited for";
                EXPECT_LT(b.pasado(), 5s);
                EXPECT_EQ(b.err(), "");
                EXPECT_FALSE(dueno(std::string(kIdAplicacion)).has_value());
                break;
            }
        }
        if (c.fin != Fin::ArrancaTrasTerminar) {
            for (auto& copia : e.copias) {
                // A copy that runs on uses up the full 100 ms, which leaves a late signal time to
                // show.
                EXPECT_EQ(copia->senal(100ms), 0) << "signalled";
            }
        }
        if (e.flock) {
            EXPECT_TRUE(sigue(e.flock->pid())) << "the other program was signalled";
        }
    }
}

std::string status_json(bool realtime) {
    return std::string(R"({"version":"9.1.0","uptime_secs":1,"realtime_enabled":)") + (realtime ? "true" : "false") +
           R"(,"watched_filesystems":1,"hash_signatures":5,"rules":12,"bundles":[],"warnings":[],"quarantine_items":3,)"
           R"("quarantine_bytes":0,"rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,)"
           R"("sensor_alerts":0,"firewall_active":false})";
}

// Ties a reply to one command, so the script for status and the one for events don't use up each
// other's replies.
ct::ScriptedReply para(std::string cmd, std::string bytes) {
    return ct::ScriptedReply::reply(std::move(bytes)).for_cmd(std::move(cmd));
}

// The notification server of python-dbusmock on the private bus.
class Notificaciones {
public:
    Notificaciones()
        : hijo_(vt::Child::spawn({vt::python3(), "-m", "dbusmock", "--session", "--template", "notification_daemon"})) {
        // The mock takes its name some time after being spawned, and a tray started earlier would
        // find no notification server.
        if (!esperar_nombre("org.freedesktop.Notifications")) throw std::runtime_error("no notification mock");
        conexion_ = sdbus::createSessionBusConnection();
        proxy_ = sdbus::createProxy(*conexion_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    }
    // The arguments of every Notify call so far.
    std::vector<std::vector<sdbus::Variant>> llamadas() {
        // The mock returns a timestamp with each call's arguments; the timestamp is dropped below.
        std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> c;
        proxy_->callMethod("GetMethodCalls").onInterface(kMock).withArguments(std::string("Notify")).storeResultsTo(c);
        std::vector<std::vector<sdbus::Variant>> out;
        for (auto& l : c) out.push_back(std::get<1>(l));
        return out;
    }
    void accion(uint32_t id, const std::string& clave) {
        // The arguments travel as variants and must match the signature us given below: an
        // unsigned number, then a string.
        const std::vector<sdbus::Variant> args{sdbus::Variant(id), sdbus::Variant(clave)};
        proxy_->callMethod("EmitSignal")
            .onInterface(kMock)
            .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"), args);
    }

private:
    static constexpr const char* kMock = "org.freedesktop.DBus.Mock";
    // Declared first and so destroyed last: the proxy and the connection are gone before the mock
    // process ends.
    vt::Child hijo_;
    std::unique_ptr<sdbus::IConnection> conexion_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

TEST_F(Programa, FollowsTheServiceAndNotifiesAQuarantinedEvent) {
    if (::getuid() != 0 || !testenv::g_run_privado) GTEST_SKIP() << "needs root and a private /run";
    bus_->iniciar_vigilante(true);
    Notificaciones avisos;
    ::unlink(client::kSocketPath);
    Bandeja b;
    ASSERT_TRUE(b.registrada(10s)) << b.err();
    EXPECT_EQ(estado_item(b.pid()), "NeedsAttention") << "no service yet";

    const std::string evento =
        R"({"seq":1,"event":{"time":"2026-01-01T00:00:00Z","source":"realtime","path":"/home/u/x.sh","sha256":null,)"
        R"("pid":12,"exe":"/bin/sh","detections":[{"name":"A","kind":"rule","severity":"high","category":"c",)"
        R"("location":[]}],"action":"quarantined","id":"q1"}})";
    // Event replies go from an empty list with last 0, to the event numbered 1, to empty lists
    // with last 1, so the event is handed out once. The status reply repeats and stays the same
    // throughout.
    ct::FakeService servicio({client::kSocketPath,
                              {para("status", ct::ok_reply(status_json(true))).repeated(),
                               para("recent_events", ct::ok_reply(R"({"last":0,"events":[]})")),
                               para("recent_events", ct::ok_reply(R"({"last":1,"events":[)" + evento + "]}")),
                               para("recent_events", ct::ok_reply(R"({"last":1,"events":[]})")).repeated()},
                              0});
    // The tray asks again after each pause: the first cycle that reaches
    // the service shows it protected. (The bounds are for a stuck tray; a
    // busy machine only makes the cycles late.)
    EXPECT_TRUE(hasta([&] { return estado_item(b.pid()) == "Active"; }, 60s)) << "protected once the service answers";

    // The next cycle brings the event: one notification whose action opens
    // the quarantine page.
    std::vector<std::vector<sdbus::Variant>> llamadas;
    ASSERT_TRUE(hasta([&] {
        llamadas = avisos.llamadas();
        // Index 5 of a Notify call holds its actions, after the application name, replaced id,
        // icon, summary and body.
        return !llamadas.empty() && !llamadas.back()[5].get<std::vector<std::string>>().empty();
    }, 60s)) << "no notification with an action";
    EXPECT_TRUE(hasta([&] { return estado_item(b.pid()) == "NeedsAttention"; }, 60s)) << "a threat was quarantined";
    // The number of calls serves as the id of the latest notification, which fits ids counted from
    // 1 with one per call: after two calls, the id is 2.
    avisos.accion(static_cast<uint32_t>(llamadas.size()), "default");
    // The whole list is compared, so a second window or a different page would fail as well.
    EXPECT_TRUE(hasta([&] { return bus_->ventanas() == std::vector<std::string>{"--pagina cuarentena"}; }, 60s));
    EXPECT_EQ(estado_item(b.pid()), "NeedsAttention") << "a threat was quarantined";
    EXPECT_EQ(b.err(), "");
}

}  // namespace
}  // namespace vorlandmere::bandeja::prueba
