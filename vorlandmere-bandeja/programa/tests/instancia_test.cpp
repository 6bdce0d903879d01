// The lock probe and the search for older copies, in-process: the probe
// against real files and locks in private folders, the search against a
// fixture /proc whose entries name real child processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "vorlandmere/bandeja/instancia.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace vt = vorlandmere::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Differs from root's id, under which the tests using it run, so whatever it owns belongs to
// somebody else.
constexpr uid_t kOtro = 65534;

TEST(DirectorioRuntime, EmptyRuntimeFolderCountsAsUnset) {
    struct Caso {
        std::optional<std::string> xdg, tmp;
        std::string esperado;
    } casos[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000"},
        {std::nullopt, "/var/tmp", "/var/tmp"},
        {std::nullopt, std::nullopt, "/tmp"},
        {"", "/var/tmp", "/var/tmp"},
        {"", std::nullopt, "/tmp"},
    };
    for (const Caso& c : casos) {
        // Unset and empty print differently here, because the last two rows depend on exactly that
        // difference: an empty runtime folder falls through to TMPDIR, then to /tmp.
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " / " + c.tmp.value_or("(unset)"));
        EXPECT_EQ(directorio_runtime({c.xdg, c.tmp}), c.esperado);
    }
}

// Holds an exclusive lock on `ruta` through an open file description of its
// own, as another process would.
UniqueFd cerrar_con_llave(const std::string& ruta) {
    // A flock belongs to the open file description, so the probe's own open conflicts with this
    // one even within one process. Without O_NONBLOCK, opening the FIFO case for reading would
    // wait for a writer.
    UniqueFd fd(::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd) << ruta;
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << ruta;
    // The lock lasts as long as the returned descriptor: a caller that drops it frees the lock.
    return fd;
}

TEST(InstanciaOcupada, OnlyAHeldRegularFileOfTheUserInAPrivateFolderCounts) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Caso {
        std::string nombre;
        // Prepares the folder and returns the folder to probe; the lock
        // holders it opens stay in `llaves`.
        std::function<std::string(const std::string& dir, std::vector<UniqueFd>& llaves)> preparar;
        bool ocupada;
    };
    // The preparation steps below capture this by reference, so it has to outlive the table.
    auto cerrojo = [](const std::string& d) { return d + "/" + std::string(kArchivoCerrojo); };
    const std::vector<Caso> casos = {
        {"held lock", [&](const std::string& d, auto& ll) {
             vt::write_file(cerrojo(d), "");
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             return d;
         }, true},
        {"free lock", [&](const std::string& d, auto&) {
             vt::write_file(cerrojo(d), "");
             return d;
         }, false},
        {"no file", [](const std::string& d, auto&) { return d; }, false},
        {"no folder", [](const std::string& d, auto&) { return d + "/nothing"; }, false},
        {"folder open to others", [&](const std::string& d, auto& ll) {
             // The lock is really held, so only the folder's mode can make the answer false: 0755
             // & 077 leaves 055, which is not zero.
             vt::write_file(cerrojo(d), "");
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             ::chmod(d.c_str(), 0755);
             return d;
         }, false},
        {"folder open to the group", [&](const std::string& d, auto& ll) {
             // Search permission for the group alone is enough to refuse the folder: 0710 & 077
             // leaves 010.
             vt::write_file(cerrojo(d), "");
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             ::chmod(d.c_str(), 0710);
             return d;
         }, false},
        {"folder of another user", [&](const std::string& d, auto& ll) {
             vt::write_file(cerrojo(d), "");
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             EXPECT_EQ(::chown(d.c_str(), kOtro, kOtro), 0);
             return d;
         }, false},
        {"file of another user", [&](const std::string& d, auto& ll) {
             vt::write_file(cerrojo(d), "");
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             // Changing the owner leaves the lock in place, so the refusal must come from the
             // file's owner, in a folder that passes its own checks.
             EXPECT_EQ(::chown(cerrojo(d).c_str(), kOtro, kOtro), 0);
             return d;
         }, false},
        {"symbolic link to a held file", [&](const std::string& d, auto& ll) {
             // The lock sits on the link's target: a probe that followed the link would find it
             // held and answer true.
             vt::write_file(d + "/real", "");
             ll.push_back(cerrar_con_llave(d + "/real"));
             fs::create_symlink(d + "/real", cerrojo(d));
             return d;
         }, false},
        {"held FIFO", [&](const std::string& d, auto& ll) {
             // No writer ever opens this FIFO, so a probe opening it in blocking mode would hang.
             // It opens without blocking and is then refused for not being a regular file.
             EXPECT_EQ(::mkfifo(cerrojo(d).c_str(), 0600), 0);
             ll.push_back(cerrar_con_llave(cerrojo(d)));
             return d;
         }, false},
        {"folder at the lock's name", [&](const std::string& d, auto&) {
             // A directory can be opened read-only, so it is the file type check that has to
             // reject it.
             fs::create_directory(cerrojo(d));
             return d;
         }, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        vt::TempDir tmp;
        const std::string d = tmp / "run";
        // The mode is set in a separate step because the one a new folder gets depends on the
        // umask; 0700 is the private state each case starts from.
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
        // Declared inside the loop and after the temporary folder, so a case's locks are released
        // before its folder goes and never reach the next case.
        std::vector<UniqueFd> llaves;
        const std::string probar = c.preparar(d, llaves);
        const auto antes = std::chrono::steady_clock::now();
        EXPECT_EQ(instancia_ocupada(probar), c.ocupada);
        EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s) << "the probe never waits";
        // The probe lets go of a lock it obtained, and leaves a held one held.
        if (fs::is_regular_file(cerrojo(d)) && !fs::is_symlink(cerrojo(d)) && llaves.empty()) {
            // Only the free lock case gets here: the others have a holder in the list or no
            // regular file at that name.
            const UniqueFd fd(::open(cerrojo(d).c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        }
    }
}

TEST(InstanciaOcupada, WaitGivesUpAfterThreeSecondsAndSeesALockLetGo) {
    vt::TempDir tmp;
    const std::string d = tmp / "run";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0700);
    const std::string ruta = d + "/" + std::string(kArchivoCerrojo);
    vt::write_file(ruta, "");
    {
        UniqueFd llave = cerrar_con_llave(ruta);
        const auto antes = std::chrono::steady_clock::now();
        // The wait checks its 3 s limit before each 100 ms sleep, so it gives up at about 3.0 to
        // 3.1 s; the upper bound below leaves room for a slow machine.
        EXPECT_FALSE(esperar_cerrojo(d));
        const auto pasado = std::chrono::steady_clock::now() - antes;
        EXPECT_GE(pasado, 3s);
        EXPECT_LT(pasado, 4s);
    }
    {
        // The first block's lock ended with its scope, or this non-blocking one would be refused.
        // The optional lets the other thread release it while this thread waits.
        auto llave = std::make_optional(cerrar_con_llave(ruta));
        std::thread soltar([&] {
            std::this_thread::sleep_for(400ms);
            llave.reset();
        });
        const auto antes = std::chrono::steady_clock::now();
        EXPECT_TRUE(esperar_cerrojo(d));
        // Released after 400 ms and probed every 100 ms, the lock should be seen free at about 500
        // ms, well before the 3 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);
        soltar.join();
    }
}

// A real process that waits to be signalled, and a fixture /proc entry for it.
class Dormido {
public:
    Dormido() : hijo_(vt::Child::spawn({"/usr/bin/sleep", "30"})) {}
    pid_t pid() const { return hijo_.pid(); }
    // The signal that ended it, 0 while it still runs (looked at for a while).
    int senal(std::chrono::milliseconds espera) {
        // A child can be reaped only once; without the stored result, a second call would see
        // waitpid fail and report the process as still running.
        if (fin_) return *fin_;
        const auto limite = std::chrono::steady_clock::now() + espera;
        do {
            int st = 0;
            if (::waitpid(pid(), &st, WNOHANG) == pid()) {
                // An ordinary exit is stored as -1, distinct from both a signal number and the 0
                // that means still running.
                fin_ = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
                return *fin_;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < limite);
        return 0;
    }

private:
    vt::Child hijo_;
    std::optional<int> fin_;
};

TEST(CopiasAnteriores, OnlyTheUsersInstalledProgramOtherThanItselfIsTerminated) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    struct Caso {
        std::string nombre;
        std::string exe;
        uid_t dueno;
        bool propio;  // the entry is this process's own
        bool senalado;
    } casos[] = {
        {"installed program", "/usr/bin/vorlandmere-bandeja", 0, false, true},
        {"replaced while running", "/usr/bin/vorlandmere-bandeja (deleted)", 0, false, true},
        {"another user's copy", "/usr/bin/vorlandmere-bandeja", kOtro, false, false},
        {"the tray itself", "/usr/bin/vorlandmere-bandeja", 0, true, false},
        {"a copy elsewhere", "/opt/usr/bin/vorlandmere-bandeja", 0, false, false},
        {"a longer name", "/usr/bin/vorlandmere-bandeja2", 0, false, false},
        {"deleted twice", "/usr/bin/vorlandmere-bandeja (deleted) (deleted)", 0, false, false},
        {"another program", "/usr/bin/sleep", 0, false, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        vt::TempDir proc;
        Dormido dormido;
        // In the case of the tray itself the entry carries this test's own id, and the sleeper,
        // having no entry, must survive.
        const pid_t pid = c.propio ? ::getpid() : dormido.pid();
        const std::string entrada = proc / std::to_string(pid);
        fs::create_directory(entrada);
        // The link may dangle, as the deleted forms do: the search compares its text with the
        // installed path.
        fs::create_symlink(c.exe, entrada + "/exe");
        // The search takes a process's owner from its folder, so this alone makes the entry look
        // like another user's.
        ASSERT_EQ(::lchown(entrada.c_str(), c.dueno, c.dueno), 0);
        // Names that are no process number are passed over.
        fs::create_directory(proc / "self");
        // Owner and path both match here, so nothing but the folder's name keeps this entry out of
        // the result.
        fs::create_symlink("/usr/bin/vorlandmere-bandeja", proc / "self/exe");

        // Owner and executable are read from the fixture, but the pidfd is opened on the real
        // process with that number, so a match really terminates the sleeper.
        const std::vector<pid_t> senalados = terminar_copias_anteriores(proc.path());
        EXPECT_EQ(senalados, c.senalado ? std::vector<pid_t>{pid} : std::vector<pid_t>{});
        // The 5 s is only an upper limit, as the call returns once the process ends; the 100 ms is
        // spent in full to see that no signal arrives.
        EXPECT_EQ(dormido.senal(c.senalado ? 5000ms : 100ms), c.senalado ? SIGTERM : 0);
    }
    {
        SCOPED_TRACE("an entry without an executable link, and a process that has gone");
        vt::TempDir proc;
        Dormido dormido;
        fs::create_directory(proc / std::to_string(dormido.pid()));
        // The number fits a process id but lies above the kernel's limit for them. The entry
        // passes the owner and path checks, then opening the pidfd fails and it is skipped.
        fs::create_directory(proc / "2147483646");
        fs::create_symlink("/usr/bin/vorlandmere-bandeja", proc / "2147483646/exe");
        EXPECT_TRUE(terminar_copias_anteriores(proc.path()).empty());
        EXPECT_EQ(dormido.senal(100ms), 0);
    }
    // A process folder that cannot be listed gives an empty result, not an error.
    EXPECT_TRUE(terminar_copias_anteriores("/nonexistent-proc").empty());
}

}  // namespace
}  // namespace vorlandmere::bandeja
