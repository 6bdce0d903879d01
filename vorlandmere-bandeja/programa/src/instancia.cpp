#include "vorlandmere/bandeja/instancia.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {

namespace {

std::optional<std::string> variable(const char* nombre) {
    const char* v = std::getenv(nombre);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The owner of /proc/<pid> and its executable link, when both can be read.
struct Proceso {
    uid_t dueno = 0;
    std::string exe;
};

std::optional<Proceso> leer_proceso(const std::string& proc_root, pid_t pid) {
    const std::string dir = proc_root + "/" + std::to_string(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    auto exe = read_link(dir + "/exe");
    if (!exe) return std::nullopt;
    return Proceso{st.st_uid, std::move(*exe)};
}

// Through the system calls themselves: this C library's header for them
// lacks C linkage.
int abrir_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
bool senalar_pidfd(int pidfd, int senal) { return ::syscall(SYS_pidfd_send_signal, pidfd, senal, nullptr, 0U) == 0; }

bool es_copia(const std::optional<Proceso>& p, uid_t uid) {
    if (!p || p->dueno != uid) return false;
    // Exactly the installed path, or the kernel's form of it once the file
    // was replaced or removed; never a copy elsewhere.
    static const std::string borrado = std::string(kProgramaInstalado) + " (deleted)";
    return p->exe == kProgramaInstalado || p->exe == borrado;
}

}  // namespace

EntornoInstancia EntornoInstancia::del_proceso() { return {variable("XDG_RUNTIME_DIR"), variable("TMPDIR")}; }

std::string directorio_runtime(const EntornoInstancia& entorno) {
    // An empty value would make the lock a path relative to wherever the
    // tray was started: it counts as unset.
    if (entorno.xdg_runtime_dir && !entorno.xdg_runtime_dir->empty()) return *entorno.xdg_runtime_dir;
    if (entorno.tmpdir) return *entorno.tmpdir;
    return "/tmp";
}

bool instancia_ocupada(const std::string& dir) {
    const uid_t uid = ::getuid();
    const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return false;
    struct stat st {};
    // In a folder others can write, anyone could put a held lock there and
    // have the user's copies terminated or a new one give up.
    if (::fstat(dfd.get(), &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0) return false;
    // Without following links, and without waiting for a writer should the
    // name be a FIFO.
    const std::string nombre(kArchivoCerrojo);
    const UniqueFd fd(::openat(dfd.get(), nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        if (::flock(fd.get(), LOCK_UN) != 0) {
            // A lock this process cannot let go of would keep every later
            // copy out: nothing sensible is left to do.
            const std::string linea =
                i18n::t("trayerr.lock_release_failed", {{"path", dir + "/" + nombre}, {"error", std::strerror(errno)}}) +
                "\n";
            std::fwrite(linea.data(), 1, linea.size(), stderr);
            std::abort();
        }
        return false;
    }
    return errno == EWOULDBLOCK;
}

std::vector<pid_t> terminar_copias_anteriores(const std::string& proc_root) {
    std::vector<pid_t> senalados;
    auto pids = list_pids(proc_root);
    if (pids.is_err()) return senalados;
    const uid_t uid = ::getuid();
    const pid_t propio = ::getpid();
    for (const int32_t pid : *pids) {
        if (pid <= 0 || pid == propio) continue;
        if (!es_copia(leer_proceso(proc_root, pid), uid)) continue;
        // The id may have been reused since it was read: pin the process,
        // read it again, and signal what was pinned. Were the pinned process
        // gone by then, the signal fails rather than reach another one.
        const UniqueFd pidfd(abrir_pidfd(pid));
        if (!pidfd) continue;
        if (!es_copia(leer_proceso(proc_root, pid), uid)) continue;
        if (senalar_pidfd(pidfd.get(), SIGTERM)) senalados.push_back(pid);
    }
    return senalados;
}

bool esperar_cerrojo(const std::string& dir) {
    const auto limite = std::chrono::steady_clock::now() + kEsperaCerrojo;
    for (;;) {
        if (!instancia_ocupada(dir)) break;
        if (std::chrono::steady_clock::now() >= limite) break;
        std::this_thread::sleep_for(kIntervaloCerrojo);
    }
    return !instancia_ocupada(dir);
}

}  // namespace vorlandmere::bandeja
