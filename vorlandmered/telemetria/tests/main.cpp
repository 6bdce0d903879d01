// The telemetry tests cover over /etc/ssl with an empty tmpfs: the test
// program enters a mount namespace of its own before any thread starts, so
// the machine's certificate files are never touched.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount namespace");
        return 1;
    }
    // Messages are compared in Spanish, the catalog's base language.
    setenv("VORLANDMERE_ANV_LANG", "es", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
