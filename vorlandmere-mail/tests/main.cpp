// The program tests mount a tmpfs over /run/vorlandmere-anv, the folder the
// stale-socket clean-up works in. That mount must never reach the host: the
// binary enters a mount namespace of its own, with private propagation,
// before any thread exists.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "mail_test_support.hpp"

namespace vorlandmere::mail::testenv {
bool g_private_mounts = false;
}

int main(int argc, char** argv) {
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        vorlandmere::mail::testenv::g_private_mounts = true;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
