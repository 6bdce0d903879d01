#include "vorlandmere/base/pseudo_fs.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <array>

namespace vorlandmere {

namespace {

// Written out where an older kernel header lacks the constant.
constexpr int64_t kTracefsMagic = 0x74726163;
constexpr int64_t kConfigfsMagic = 0x62656570;
constexpr int64_t kEfivarfsMagic = 0xde5e81e4;
constexpr int64_t kBpfMagic = 0xcafe4a11;

constexpr std::array<int64_t, 11> kPseudo{
    PROC_SUPER_MAGIC, SYSFS_MAGIC,     DEBUGFS_MAGIC, kTracefsMagic,  CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    SECURITYFS_MAGIC, PSTOREFS_MAGIC,  kBpfMagic,     kConfigfsMagic, kEfivarfsMagic};

}  // namespace

bool is_pseudo_fs_type(int64_t statfs_type) {
    // f_type is a signed word on some architectures: compare the low 32 bits.
    const auto low = static_cast<uint32_t>(statfs_type);
    for (int64_t m : kPseudo)
        if (static_cast<uint32_t>(m) == low) return true;
    return false;
}

std::optional<int64_t> fs_type_of(int fd) {
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.f_type);
}

bool on_pseudo_fs(int fd) {
    const auto t = fs_type_of(fd);
    return t && is_pseudo_fs_type(*t);
}

}  // namespace vorlandmere
