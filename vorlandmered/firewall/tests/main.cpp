// The firewall tests run nft: each test program enters a network namespace
// of its own before any thread starts, so the host's rule set is never
// touched, and refuses to run when it cannot.
#include <sched.h>
#include <stdlib.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 1;
    }
    // Messages are compared in Spanish, the catalog's base language.
    setenv("VORLANDMERE_ANV_LANG", "es", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
