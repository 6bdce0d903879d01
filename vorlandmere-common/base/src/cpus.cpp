/*
 * Works out how many processors the process may use: the count in its affinity mask, lowered to
 * the CPU quota of its control groups. The quota search goes through the lines of
 * /proc/self/cgroup, chooses v2 or v1 files by the controllers field, and climbs from the group to
 * the mount, keeping the smallest limit. A quota file that cannot be read or parsed counts as no
 * limit, so it never hides the affinity count.
 */
#include "vorlandmere/base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere {

namespace {

// The whole trimmed text has to be one number: the newline ending a kernel file is dropped, while
// "12x" or a value beyond 64 bits gives nothing.
std::optional<int64_t> parse_int(std::string_view text) {
    text = utf8::trim(text);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<unsigned> quota_to_cpus(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up, so a part of a processor counts as one: 150000 over 100000 is 249999 / 100000,
    // which gives 2.
    return static_cast<unsigned>(std::max<int64_t>(1, (quota + period - 1) / period));
}

// v2: "max 100000" means no quota; "150000 100000" is 1.5 processors.
std::optional<unsigned> read_v2(const std::string& dir) {
    auto text = read_file(join_path(dir, "cpu.max"));
    if (!text) return std::nullopt;
    const auto words = utf8::split_whitespace(*text);
    if (words.size() != 2 || words[0] == "max") return std::nullopt;
    auto q = parse_int(words[0]);
    auto p = parse_int(words[1]);
    if (!q || !p) return std::nullopt;
    return quota_to_cpus(*q, *p);
}

// v1: cpu.cfs_quota_us is -1 without a quota.
std::optional<unsigned> read_v1(const std::string& dir) {
    auto q = read_file(join_path(dir, "cpu.cfs_quota_us"));
    auto p = read_file(join_path(dir, "cpu.cfs_period_us"));
    if (!q || !p) return std::nullopt;
    auto qv = parse_int(*q);
    auto pv = parse_int(*p);
    if (!qv || !pv) return std::nullopt;
    return quota_to_cpus(*qv, *pv);
}

void keep_lower(std::optional<unsigned>& best, std::optional<unsigned> v) {
    if (v && (!best || *v < *best)) best = v;
}

// The group folder and each parent up to the mount's root.
template <class F>
void for_group_and_parents(const std::string& mount, std::string_view group, F&& read) {
    // For "/a/b" this reads mount/a/b, mount/a and then the mount itself. Parents matter because a
    // group's limit also binds the groups below it.
    std::string g(group);
    while (true) {
        read(g.empty() || g == "/" ? mount : join_path(mount, g.substr(g.front() == '/' ? 1 : 0)));
        if (g.empty() || g == "/") break;
        const auto slash = g.rfind('/');
        g = slash == std::string::npos || slash == 0 ? std::string() : g.substr(0, slash);
    }
}

}  // namespace

std::optional<unsigned> cgroup_cpu_quota(const std::string& cgroup_root, const std::string& self_cgroup) {
    std::optional<unsigned> best;
    for (std::string_view line : text_lines(self_cgroup)) {
        // "hierarchy-id:controllers:path"
        const auto a = line.find(':');
        if (a == std::string_view::npos) continue;
        const auto b = line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string_view group = line.substr(b + 1);
        // An empty controllers field, as in "0::/user.slice", marks the v2 hierarchy.
        if (controllers.empty()) {
            for_group_and_parents(cgroup_root, group, [&](const std::string& d) { keep_lower(best, read_v2(d)); });
            continue;
        }
        bool has_cpu = false;
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            // Compares whole names, so "cpuset" or "cpuacct" alone does not count as "cpu".
            if (rest.substr(0, comma) == "cpu") has_cpu = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!has_cpu) continue;
        // The v1 controller may be mounted under different folder names. Those that do not exist
        // yield no quota and leave best unchanged.
        for (const char* mount : {"cpu,cpuacct", "cpu", "cpuacct,cpu"}) {
            const std::string m = join_path(cgroup_root, mount);
            for_group_and_parents(m, group, [&](const std::string& d) { keep_lower(best, read_v1(d)); });
        }
    }
    return best;
}

std::optional<unsigned> usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A cpu_set_t has room for 1024 processors; the call fails if the kernel's mask is larger, and
    // the caller gets nothing.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    unsigned n = static_cast<unsigned>(count);
    if (auto self = read_file("/proc/self/cgroup")) {
        // The quota can only lower the count: 8 processors in the mask with a quota of 2 give 2.
        if (auto q = cgroup_cpu_quota("/sys/fs/cgroup", *self)) n = std::min(n, *q);
    }
    return n;
}

}  // namespace vorlandmere
