// How many processors this process may really use: its affinity mask, cut
// further by a CPU quota of its control group (v1 or v2).
#pragma once

#include <optional>
#include <string>

namespace vorlandmere {

// The quota in processors, rounded up (a quota of 1.5 processors gives 2),
// read under `cgroup_root` (normally /sys/fs/cgroup) for the groups named
// in `self_cgroup` (the text of /proc/self/cgroup). Nothing when no group
// on the way sets a quota. The tightest quota of the group and its parents
// wins.
std::optional<unsigned> cgroup_cpu_quota(const std::string& cgroup_root, const std::string& self_cgroup);

// The affinity count, cut by the quota; nothing when the affinity cannot
// be read.
std::optional<unsigned> usable_processors();

}  // namespace vorlandmere
