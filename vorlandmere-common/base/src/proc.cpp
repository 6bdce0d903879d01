/*
 * Reads facts about processes from a proc tree whose root the caller names, next to the directory,
 * link and text helpers this needs. Several readers are split in two: one function fetches the
 * file or link and another, such as parent_pid_from_stat or socket_inode, parses the text it was
 * given. No state is kept between calls, so two calls can see different moments of the same
 * process. A process may end at any point, and most single-process lookups then give an empty
 * value or a placeholder rather than an error.
 */
#include "vorlandmere/base/proc.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere {

namespace {

// A name that is no decimal number gives no value, which is how list_pids passes over entries such
// as "self".
std::optional<int32_t> parse_pid(std::string_view s) {
    return parse_decimal<int32_t>(s, {.plus = true, .minus = true});
}

}  // namespace

Result<std::vector<std::string>, std::string> list_dir_names(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return err(path + ": " + os_error_text(errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A name with invalid bytes comes back with U+FFFD in it and then no longer matches the
        // entry on disk.
        names.push_back(utf8::decode_lossy(name));
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes the result repeatable. The order is by bytes:
    // "10" comes before "9".
    std::sort(names.begin(), names.end());
    return names;
}

// The ids keep the text order of their names, for example 1, 10, 2; a caller that needs them
// ascending has to sort.
Result<std::vector<int32_t>, std::string> list_pids(const std::string& proc_root) {
    VL_TRY(auto names, list_dir_names(proc_root));
    std::vector<int32_t> pids;
    for (const auto& n : names) {
        if (auto pid = parse_pid(n)) pids.push_back(*pid);
    }
    return pids;
}

// Three outcomes: the text, an empty optional when the file does not exist, or an error. Code 0 in
// the error means the bytes are not UTF-8, as there is no errno for that.
Result<std::optional<std::string>, TextReadError> read_optional_text(const std::string& path) {
    auto r = read_file(path);
    if (r.is_err()) {
        if (r.error().code == ENOENT) return std::optional<std::string>();
        return err(TextReadError{path, r.error().code});
    }
    if (!utf8::is_valid(*r)) return err(TextReadError{path, 0});
    return std::optional<std::string>(std::move(*r));
}

int32_t read_pid_max(const std::string& proc_root) {
    // The kernel allows at most 4,194,304 (PID_MAX_LIMIT on 64-bit): ids up to
    // the real limit are probed, so a process hidden above a lower cap is found.
    constexpr int32_t kDefault = 32768, kCap = 4194304;
    auto text = read_optional_text(join_path(proc_root, "sys/kernel/pid_max"));
    // The error test must come first: only a successful result holds an optional to look into.
    if (text.is_err() || !*text) return kDefault;
    const auto v = parse_pid(utf8::trim(**text));
    if (!v) return kDefault;
    return std::min(*v, kCap);
}

// Gives "?" when the name cannot be read, whether the process is gone or access failed. Trimming
// takes off the newline the kernel puts after the name.
std::string process_name(const std::string& proc_root, int32_t pid) {
    auto text = read_optional_text(join_path(proc_root, std::to_string(pid) + "/comm"));
    if (text.is_err() || !*text) return "?";
    return std::string(utf8::trim(**text));
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither ends the text with a NUL nor reports truncation, so a full buffer may
        // hold a cut target. Only a count below the size proves it whole: a 300-byte target fills
        // the first 256 bytes and is read again with 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        // Sizes double from 256 to 65536; a target that fills even the last one is given up.
        if (buf.size() >= (1u << 16)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> read_link_lossy(const std::string& path) {
    auto target = read_link(path);
    if (!target) return std::nullopt;
    return utf8::decode_lossy(*target);
}

std::optional<uint64_t> socket_inode(std::string_view link_target) {
    constexpr std::string_view kPrefix = "socket:[";
    // The two extra bytes are the closing bracket and at least one character before it. In
    // "socket:[4711]", 13 bytes less the 8 of the prefix and the bracket leave the 4 of "4711".
    if (link_target.size() < kPrefix.size() + 2 || link_target.substr(0, kPrefix.size()) != kPrefix ||
        link_target.back() != ']')
        return std::nullopt;
    return parse_decimal<uint64_t>(link_target.substr(kPrefix.size(), link_target.size() - kPrefix.size() - 1),
                                   {.plus = true});
}

// An unreadable directory gives an empty list, the same as a process without sockets. Two
// descriptors of one socket give its inode twice.
std::vector<uint64_t> socket_inodes(const std::string& fd_dir) {
    std::vector<uint64_t> inodes;
    auto names = list_dir_names(fd_dir);
    if (names.is_err()) return inodes;
    for (const auto& name : *names) {
        const auto target = read_link_lossy(join_path(fd_dir, name));
        // A descriptor can be closed between the listing and this read, so a missing link is
        // passed over.
        if (!target) continue;
        if (auto inode = socket_inode(*target)) inodes.push_back(*inode);
    }
    return inodes;
}

// The kernel adds this mark to the exe link of a running program whose file was unlinked. The
// result is a view into the argument and lives no longer than its text.
std::string_view strip_deleted_suffix(std::string_view exe) {
    constexpr std::string_view kDeleted = " (deleted)";
    while (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    return exe;
}

std::vector<std::string> split_nul_args(std::string_view bytes) {
    // Just one NUL is taken as the end of the last argument, so an empty last argument survives:
    // "a\0\0" gives "a" and "".
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    std::vector<std::string> out;
    if (bytes.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = bytes.find('\0', start);
        out.push_back(utf8::decode_lossy(bytes.substr(start, nul == std::string_view::npos ? nul : nul - start)));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return out;
}

std::optional<uint32_t> parent_pid_from_stat(std::string_view stat) {
    // The name stands in parentheses and may itself hold blanks and parentheses, so the last one
    // ends it: "42 (a) b) S 7" leaves " S 7" and the parent is 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // The fields after the name are ASCII; the state comes first.
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Each call consumes what it returns, so the state has to be taken before the parent id. An
    // empty field means the text has run out.
    auto next_field = [&]() -> std::string_view {
        std::size_t i = 0;
        while (i < rest.size() && is_blank(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !is_blank(rest[j])) ++j;
        const std::string_view f = rest.substr(i, j - i);
        rest.remove_prefix(j);
        return f;
    };
    if (next_field().empty()) return std::nullopt;
    const std::string_view ppid = next_field();
    if (ppid.empty()) return std::nullopt;
    return parse_decimal<uint32_t>(ppid, {.plus = true});
}

std::optional<uint32_t> read_parent_pid(const std::string& proc_root, uint32_t pid) {
    // Read as raw bytes, since a process name that is not UTF-8 would make read_optional_text
    // fail.
    auto text = read_file(join_path(proc_root, std::to_string(pid) + "/stat"));
    if (text.is_err()) return std::nullopt;
    return parent_pid_from_stat(*text);
}

// Fields count from 0, and a missing one gives no value.
std::optional<uint32_t> u32_field(std::string_view text, std::size_t index) {
    for (std::size_t field = 0;; ++field) {
        // The searches return npos when nothing matches; min turns that into the text's length, as
        // remove_prefix must not go past the end.
        text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\n")));
        const std::size_t end = std::min(text.size(), text.find_first_of(" \t\n"));
        if (end == 0) return std::nullopt;
        if (field == index) {
            uint32_t value = 0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
            // The number has to fill the whole field: "12x", "-1" and values above 32 bits are
            // refused.
            if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
            return value;
        }
        text.remove_prefix(end);
    }
}

std::optional<uint32_t> read_fs_uid(const std::string& proc_root, uint32_t pid) {
    auto text = read_file(join_path(proc_root, std::to_string(pid) + "/status"));
    if (text.is_err()) return std::nullopt;
    std::string_view rest = *text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // real, effective, saved, file system
        if (line.starts_with("Uid:")) return u32_field(line.substr(4), 3);
        if (nl == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(nl + 1);
    }
}

// On failure errno is left as the system call set it; run_process reports it.
UniqueFd open_pidfd(int pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace vorlandmere
