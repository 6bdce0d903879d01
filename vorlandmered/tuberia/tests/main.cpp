// Some of these tests load the real BPF programs: the binary enters a mount
// namespace of its own before any thread exists.
#include <gtest/gtest.h>

#include "sensors_fixture.hpp"

namespace vorlandmere::sensors::testenv {
bool g_private_mounts = false;
}

int main(int argc, char** argv) {
    vorlandmere::sensors::testenv::enter_private_mounts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
