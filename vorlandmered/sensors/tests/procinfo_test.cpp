// The /proc readers the rules share, on a fixture tree and on this process.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "sensors_fixture.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/sensors/procinfo.hpp"

namespace vorlandmere::sensors {
namespace {

using vorlandmere::testing::write_file;

TEST(ProcInfo, LinksCmdlineAndPipes) {
    vorlandmere::testing::TempDir proc;
    const std::string dir = proc / "42";
    std::filesystem::create_directories(dir + "/fd");
    std::filesystem::create_symlink("/tmp/x (deleted)", dir + "/exe");
    write_file(dir + "/cmdline", std::string("sh\0-c\0\0echo\0", 12));
    std::filesystem::create_symlink("pipe:[123456]", dir + "/fd/0");
    std::filesystem::create_symlink("pipe:", dir + "/fd/1");
    std::filesystem::create_symlink("/dev/null", dir + "/fd/2");

    EXPECT_EQ(exe_of(42, proc.path()), "/tmp/x");
    EXPECT_EQ(exe_link_of(42, proc.path()), "/tmp/x (deleted)");
    EXPECT_EQ(cmdline_of(42, proc.path()), (std::vector<std::string>{"sh", "-c", "", "echo"}));
    EXPECT_EQ(pipe_of(42, 0, proc.path()), "pipe:[123456]");
    EXPECT_EQ(pipe_of(42, 1, proc.path()), "pipe:");  // five bytes are enough
    EXPECT_EQ(pipe_of(42, 2, proc.path()), std::nullopt);
    // A process that is gone: nothing, and an empty command line.
    EXPECT_EQ(exe_of(43, proc.path()), std::nullopt);
    EXPECT_TRUE(cmdline_of(43, proc.path()).empty());
    EXPECT_EQ(pipe_of(43, 0, proc.path()), std::nullopt);
    // The real tree.
    EXPECT_EQ(exe_of(static_cast<uint32_t>(::getpid())), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ProcInfo, DigestOfADescriptor) {
    vorlandmere::testing::TempDir tmp;
    write_file(tmp / "f", "hello");
    EXPECT_EQ(sha256_of_fd(UniqueFd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC))), sha256("hello"));
    EXPECT_EQ(sha256_of_fd(UniqueFd()), std::nullopt);
    // A read error (a folder) gives nothing.
    EXPECT_EQ(sha256_of_fd(UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))), std::nullopt);
    // Bytes past the cap are not read: an endless source ends there.
    Sha256 zeros;
    const std::string block(65536, '\0');
    for (uint64_t n = 0; n < kHashCap; n += block.size()) zeros.update(block);
    EXPECT_EQ(sha256_of_fd(UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC))), zeros.finish());
}

}  // namespace
}  // namespace vorlandmere::sensors
