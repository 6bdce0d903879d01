// The service's unit file as the package installs it, checked by the
// service manager's own verifier against this build's program.
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vorlandmere/testing/testsupport.hpp"

namespace {

namespace vt = vorlandmere::testing;

// The programs the unit names, as installed and in this build.
const std::pair<const char*, const char*> kPrograms[] = {{"/usr/sbin/vorlandmere-dova", VORLANDMERE_DOVA},
                                                         {"/usr/bin/vorlandmere-zivize", VORLANDMERE_ZIVIZE}};

std::string unit_text() { return vt::read_file(VORLANDMERE_DOVA_UNIT); }

TEST(DovaUnit, Verifies) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
    vt::TempDir d;
    std::string unit = unit_text();
    for (const auto& [installed, built] : kPrograms)
        for (std::size_t at; (at = unit.find(installed)) != std::string::npos;)
            unit.replace(at, std::strlen(installed), built);
    vt::write_file(d / "vorlandmere-dova.service", unit);
    // Unknown values and missing programs show on the output even when the
    // status is 0.
    const vt::RunResult r = vt::run_program({"/usr/bin/systemd-analyze", "verify", d / "vorlandmere-dova.service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(DovaUnit, GivesNoMountNamespace) {
    // Each of these gives the service a mount namespace or a narrowed view
    // of the file system, and the service would then scan and watch that
    // view instead of the system.
    const std::string unit = unit_text();
    for (const char* option : {"ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts",
                               "ReadOnlyPaths", "ReadWritePaths", "InaccessiblePaths", "TemporaryFileSystem",
                               "BindPaths", "BindReadOnlyPaths", "RootDirectory", "RootImage", "MountFlags",
                               "ProtectKernelModules", "ProtectKernelTunables", "ProtectControlGroups"}) {
        EXPECT_EQ(unit.find(std::string("\n") + option + "="), std::string::npos) << option;
    }
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
}

}  // namespace
