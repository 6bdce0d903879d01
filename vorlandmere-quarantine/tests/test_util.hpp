// Shared helpers of the quarantine tests: files with given bytes, open
// descriptors, the language of error texts, inode flags.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::testing {

inline UniqueFd open_read(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

inline struct stat lstat_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Sets or clears inode flags as chattr does.
inline bool set_inode_flags(const std::string& path, int add, int remove) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = (flags | add) & ~remove;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A tmpfs of `size` (a mount option such as "1m") of the test's own, for the
// cases of a full disk: in a mount namespace of this test process when it
// can have one, unmounted at the end in any case.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size) {
        if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        mounted_ = ::mount("tmpfs", tmp_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(tmp_.path().c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    std::string operator/(std::string_view name) const { return tmp_ / name; }

private:
    TempDir tmp_;
    bool mounted_ = false;
};

}  // namespace vorlandmere::testing
