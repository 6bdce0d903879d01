// The program's tests run the tray in a mount namespace of their own, entered
// before any thread: a fresh /run for the fake service at its fixed socket
// path, and an overlay on /usr/bin where fake older copies of the installed
// program can be put without touching the host's.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "programa_env.hpp"

namespace vorlandmere::bandeja::testenv {
bool g_run_privado = false;
bool g_usr_bin_propio = false;
}  // namespace vorlandmere::bandeja::testenv

int main(int argc, char** argv) {
    namespace te = vorlandmere::bandeja::testenv;
    std::string capa;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        te::g_run_privado = ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                            ::mkdir("/run/vorlandmere-anv", 0755) == 0;
        char plantilla[] = "/tmp/bandeja-usr-bin-XXXXXX";
        if (::mkdtemp(plantilla) != nullptr) {
            capa = plantilla;
            ::mkdir((capa + "/arriba").c_str(), 0755);
            ::mkdir((capa + "/trabajo").c_str(), 0755);
            const std::string opciones = "lowerdir=/usr/bin,upperdir=" + capa + "/arriba,workdir=" + capa + "/trabajo";
            te::g_usr_bin_propio = ::mount("overlay", "/usr/bin", "overlay", 0, opciones.c_str()) == 0;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (te::g_usr_bin_propio) ::umount2("/usr/bin", MNT_DETACH);
    if (!capa.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(capa, ec);
    }
    return rc;
}
