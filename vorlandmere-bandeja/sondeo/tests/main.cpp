// The polling tests put fake services at the service's fixed socket path.
// That path must never be the host's: the binary enters a mount namespace of
// its own, with private propagation and a fresh /run, before any thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "sondeo_env.hpp"

namespace vorlandmere::bandeja::testenv {
bool g_run_privado = false;
}

int main(int argc, char** argv) {
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
        ::mkdir("/run/vorlandmere-anv", 0755) == 0)
        vorlandmere::bandeja::testenv::g_run_privado = true;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
