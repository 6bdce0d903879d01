// The real-time tests place fanotify marks: the program enters a mount
// namespace of its own, with private propagation, before any thread starts,
// so the tmpfs it marks is seen nowhere else; it refuses to run otherwise.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNS)");
        return 1;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount private");
        return 1;
    }
    // Messages are compared in Spanish, the catalog's base language.
    setenv("VORLANDMERE_ANV_LANG", "es", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
