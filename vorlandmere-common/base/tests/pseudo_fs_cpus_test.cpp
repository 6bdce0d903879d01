// File system types a scan walk does not enter, and the processor count
// cut by a control group's quota.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/fsutil.hpp"

namespace vorlandmere {
namespace {

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/vl-cpus-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const char* rel) const { return path + "/" + rel; }
};

void put(const std::string& path, std::string_view text) { ASSERT_TRUE(write_file_atomic(path, text).is_ok()) << path; }

TEST(PseudoFs, RealMountsByType) {
    struct Case {
        const char* path;
        bool pseudo;
    };
    // /dev/shm and /tmp are tmpfs or disk: user files can hide there.
    const Case cases[] = {{"/proc", true},       {"/proc/self", true}, {"/sys", true},  {"/sys/kernel/security", true},
                          {"/dev/shm", false},   {"/", false},         {"/tmp", false}, {"/dev", false}};
    for (const auto& c : cases) {
        UniqueFd fd(::open(c.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) continue;  // not mounted on this machine
        EXPECT_EQ(on_pseudo_fs(fd.get()), c.pseudo) << c.path;
    }
    // A tmpfs magic is not among them, a truncated signed proc magic is.
    EXPECT_FALSE(is_pseudo_fs_type(0x01021994));
    EXPECT_TRUE(is_pseudo_fs_type(static_cast<int64_t>(static_cast<int32_t>(0xcafe4a11))));
    EXPECT_FALSE(on_pseudo_fs(-1));
}

TEST(CgroupQuota, V1AndV2Files) {
    Folder root;
    ::mkdir((root / "a").c_str(), 0755);
    ::mkdir((root / "a/b").c_str(), 0755);
    ::mkdir((root / "cpu,cpuacct").c_str(), 0755);
    ::mkdir((root / "cpu,cpuacct/svc").c_str(), 0755);

    // v2 without a quota anywhere.
    put(root / "a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "0::/a/b\n"), std::nullopt);
    // 2.5 processors rounds up to 3; a parent's tighter quota wins.
    put(root / "a/b/cpu.max", "250000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "0::/a/b\n"), 3u);
    put(root / "a/cpu.max", "100000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "0::/a/b\n"), 1u);
    // A tiny quota is still one processor; junk is ignored.
    put(root / "a/cpu.max", "1000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "0::/a/b\n"), 1u);
    put(root / "a/cpu.max", "x 100000\n");
    put(root / "a/b/cpu.max", "nonsense\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "0::/a/b\n"), std::nullopt);

    // v1: -1 is no quota; only the line naming the cpu controller counts.
    put(root / "cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n");
    put(root / "cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "4:cpu,cpuacct:/svc\n"), std::nullopt);
    put(root / "cpu,cpuacct/svc/cpu.cfs_quota_us", "400000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path, "4:cpu,cpuacct:/svc\n"), 4u);
    EXPECT_EQ(cgroup_cpu_quota(root.path, "5:memory:/svc\n"), std::nullopt);

    const auto n = usable_processors();
    ASSERT_TRUE(n.has_value());
    EXPECT_GE(*n, 1u);
}

}  // namespace
}  // namespace vorlandmere
