// Single instance ("instancia"): the probe of the lock file that an older
// copy of the tray may still hold, and the replacement of such copies.
//
// The tray never creates or holds the lock itself; among current copies the
// well-known bus name keeps one. The probe only looks in a runtime folder
// that is private to the user, and only at a regular file the user owns, so
// that nobody else can make a new copy wait or terminate the user's copies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::bandeja {

inline constexpr std::string_view kArchivoCerrojo = "vorlandmere-bandeja.lock";
inline constexpr std::string_view kProgramaInstalado = "/usr/bin/vorlandmere-bandeja";
// How long a new copy waits for older copies to let the lock go, and how
// often it looks.
inline constexpr std::chrono::seconds kEsperaCerrojo{3};
inline constexpr std::chrono::milliseconds kIntervaloCerrojo{100};

struct EntornoInstancia {
    std::optional<std::string> xdg_runtime_dir;
    std::optional<std::string> tmpdir;

    static EntornoInstancia del_proceso();
};

// XDG_RUNTIME_DIR when set and not empty, else TMPDIR when set, else /tmp.
std::string directorio_runtime(const EntornoInstancia& entorno);

// True only when the lock file in `dir` opens and an exclusive non-blocking
// lock on it is refused. Every other outcome counts as free: a folder that is
// not a directory owned by the real user with no group or other permission
// bits (no probe at all), a missing file, one that is not a regular file
// owned by the real user, a symbolic link, an open error.
bool instancia_ocupada(const std::string& dir);

// Sends SIGTERM to every process of the real user, other than this one,
// whose executable is the installed program (or its replaced copy). Each
// candidate is pinned with a pidfd and checked again through it before the
// signal, so a process id reused in between is never signalled. Returns the
// processes signalled; an unreadable `proc_root` signals nobody.
std::vector<pid_t> terminar_copias_anteriores(const std::string& proc_root = "/proc");

// Probes every kIntervaloCerrojo until the lock is free or kEsperaCerrojo
// has passed on the monotonic clock, then once more: true when free.
bool esperar_cerrojo(const std::string& dir);

}  // namespace vorlandmere::bandeja
