// The mount table: one entry per usable line of /proc/self/mountinfo, and
// the rule that keeps pseudo filesystems, skipped types and excluded paths
// out of real-time protection's marks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::mounts {

struct MountEntry {
    std::string device;       // major:minor, as written
    std::string mount_point;  // escapes decoded, invalid UTF-8 replaced
    std::string fs_type;
    uint32_t mount_id = 0;

    bool operator==(const MountEntry&) const = default;
};

// The entries of the whole table text in file order; lines without the
// " - " separator, with fewer than five fields before it or whose mount id
// is not an unsigned 32-bit number are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// A mount point as the kernel writes it: a backslash and three octal digits
// stand for one byte; any other backslash is kept.
std::string decode_mount_field(std::string_view field);

// The pseudo filesystem types that are never marked, whatever the settings.
std::span<const std::string_view> pseudo_fs_types();

// False for a pseudo type, a type `skip_fs_types` names (an entry ending in
// "*" matches every type starting with the text before it) and a mount
// point at or below an excluded path (whole components).
bool should_watch_mount(const MountEntry& entry, const std::vector<std::string>& skip_fs_types,
                        const std::vector<std::string>& excluded);

}  // namespace vorlandmere::mounts
