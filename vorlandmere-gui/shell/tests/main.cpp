// The worker's tests start the real service, whose firewall apply runs nft:
// the test program enters a network namespace of its own before any thread
// starts, so the host's rule set is never touched. Without the right to do
// so, the tests that need it skip.
#include <sched.h>

#include <gtest/gtest.h>

#include "netns.hpp"

namespace vorlandmere::gui::testing {
bool own_network_namespace = false;
}

int main(int argc, char** argv) {
    vorlandmere::gui::testing::own_network_namespace = ::unshare(CLONE_NEWNET) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
