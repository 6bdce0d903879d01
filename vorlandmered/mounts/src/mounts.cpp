/*
 * Turns the text of a mount table into entries and decides which of them are to be watched.
 * parse_mountinfo cuts the text into lines and hands each to parse_line, which rejects a line by
 * returning nothing and passes the mount point through decode_mount_field. should_watch_mount then
 * works on one finished entry, first by type and then by path.
 */
#include "vorlandmere/mounts/mounts.hpp"

#include <array>
#include <limits>
#include <optional>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::mounts {

namespace {

// The extent must match the list: with fewer names the spare elements would be empty views, and an
// entry with an empty type would count as pseudo.
constexpr std::array<std::string_view, 22> kPseudoTypes{
    "bpf",    "proc",     "nsfs",     "sysfs",     "ramfs",     "cgroup",     "devpts",     "pstore",
    "mqueue", "autofs",   "cgroup2",  "debugfs",   "tracefs",   "fusectl",    "configfs",   "efivarfs",
    "devtmpfs", "hugetlbfs", "selinuxfs", "securityfs", "rpc_pipefs", "binfmt_misc"};

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<uint32_t> parse_mount_id(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit value cannot wrap, however long the number.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::optional<MountEntry> parse_line(std::string_view line) {
    const auto sep = line.find(" - ");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view head = line.substr(0, sep);
    std::string_view tail = line.substr(sep + 3);

    std::vector<std::string_view> fields;
    std::size_t at = 0;
    for (;;) {
        const auto sp = head.find(' ', at);
        fields.push_back(head.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
        if (sp == std::string_view::npos) break;
        at = sp + 1;
    }
    if (fields.size() < 5) return std::nullopt;
    const auto id = parse_mount_id(fields[0]);
    if (!id) return std::nullopt;

    MountEntry e;
    e.mount_id = *id;
    e.device = std::string(fields[2]);
    e.mount_point = decode_mount_field(fields[4]);
    e.fs_type = std::string(tail.substr(0, tail.find(' ')));
    return e;
}

bool skipped_type(std::string_view type, const std::vector<std::string>& skip) {
    for (const auto& s : skip) {
        if (!s.empty() && s.back() == '*') {
            // "fuse.*" is compared as "fuse.", so it takes fuse.sshfs but not fuse; a lone "*"
            // leaves an empty prefix, which every type starts with.
            if (type.starts_with(std::string_view(s).substr(0, s.size() - 1))) return true;
        } else if (type == s) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            // Three bits per digit: \040 gives 0<<6 | 4<<3 | 0 = 32, a space.
            bytes.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            bytes.push_back(field[i]);
        }
    }
    // Replacement waits until all bytes are joined, since one character may come from several
    // escapes: \303\251 is é only as a pair.
    return utf8::decode_lossy(bytes);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // A type that ends its line, with no fields after it, would otherwise keep the \r.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto e = parse_line(line)) out.push_back(std::move(*e));
    }
    return out;
}

std::span<const std::string_view> pseudo_fs_types() { return kPseudoTypes; }

bool should_watch_mount(const MountEntry& entry, const std::vector<std::string>& skip_fs_types,
                        const std::vector<std::string>& excluded) {
    for (auto t : kPseudoTypes)
        if (entry.fs_type == t) return false;
    if (skipped_type(entry.fs_type, skip_fs_types)) return false;
    for (const auto& x : excluded)
        if (path_starts_with(entry.mount_point, x)) return false;
    return true;
}

}  // namespace vorlandmere::mounts
