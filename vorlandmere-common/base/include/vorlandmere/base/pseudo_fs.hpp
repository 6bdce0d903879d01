// Kernel pseudo file systems that a walk for files to scan must not enter:
// their "files" are views of kernel state, reading some of them blocks or
// has side effects, and none of them can hold a file a user put there.
// Tested by file system type, not by path, so a proc mounted elsewhere is
// skipped too and /dev/shm or /run/user (tmpfs) are not.
#pragma once

#include <cstdint>
#include <optional>

namespace vorlandmere {

// True for the magic numbers of proc, sysfs, debugfs, tracefs, cgroup,
// cgroup2, securityfs, pstore, bpf, configfs and efivarfs.
bool is_pseudo_fs_type(int64_t statfs_type);

// The file system type of an open descriptor; nothing when fstatfs fails.
std::optional<int64_t> fs_type_of(int fd);

// True when the descriptor lies on one of those file systems; false when
// its type cannot be read.
bool on_pseudo_fs(int fd);

}  // namespace vorlandmere
