// The notification tests expect the Spanish texts: the process language is
// fixed before the first lookup.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("VORLANDMERE_ANV_LANG", "es", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
