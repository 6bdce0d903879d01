// Reading the kernel's process tree: folder listings, whole small files as
// text, process ids and names. Every reader takes the /proc root it reads,
// so that tests can point it at a fixture tree. Listing errors are texts of
// the form "<path>: <description>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere {

// Entry names of a folder (without "." and ".."), lossy UTF-8, sorted by
// bytes.
Result<std::vector<std::string>, std::string> list_dir_names(const std::string& path);
// The names of proc_root that read as signed 32-bit decimal numbers (a
// single "+" or "-" allowed), in name order.
Result<std::vector<int32_t>, std::string> list_pids(const std::string& proc_root);
// Why read_optional_text failed: a system error, or bytes that are not
// UTF-8. Worded by the caller, in the catalog's words.
struct TextReadError {
    std::string path;
    int code = 0;  // the errno; 0 when the file was read but is not UTF-8
    bool operator==(const TextReadError&) const = default;
};
// The whole file as text; nothing when it does not exist; an error for
// every other failure, invalid UTF-8 included.
Result<std::optional<std::string>, TextReadError> read_optional_text(const std::string& path);
// <proc_root>/sys/kernel/pid_max: 32768 when unreadable or not a number, at
// most 4194304.
int32_t read_pid_max(const std::string& proc_root);
// Trimmed <proc_root>/<pid>/comm, or "?".
std::string process_name(const std::string& proc_root, int32_t pid);
// Target of a symbolic link, as bytes; nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path);
// The same in lossy UTF-8.
std::optional<std::string> read_link_lossy(const std::string& path);
// The inode of a descriptor link "socket:[<n>]" (n decimal); nothing for
// any other target.
std::optional<uint64_t> socket_inode(std::string_view link_target);
// The socket inodes behind the descriptor links of one descriptor folder
// ("<proc_root>/<pid>/fd"), in name order; none when it cannot be listed.
std::vector<uint64_t> socket_inodes(const std::string& fd_dir);

// An executable link's text without every trailing " (deleted)": the kernel
// appends one to the link of a program whose file was removed or replaced,
// so a program updated while it runs keeps its name.
std::string_view strip_deleted_suffix(std::string_view exe);

// Splits a NUL-separated argument block (a cmdline file, a sensor record):
// one trailing NUL is dropped, empty pieces inside are kept, invalid UTF-8
// becomes U+FFFD.
std::vector<std::string> split_nul_args(std::string_view bytes);

// The parent's id from the text of a stat file: the second field after the
// last ")" (the command name before it may hold ")" and blanks), as an
// unsigned 32-bit decimal with an optional "+". Nothing when there is no
// ")" or the field is missing or no number.
std::optional<uint32_t> parent_pid_from_stat(std::string_view stat);
// The same read from <proc_root>/<pid>/stat; nothing when it cannot be read.
std::optional<uint32_t> read_parent_pid(const std::string& proc_root, uint32_t pid);

// The field at `index` (from 0) of a text split at blanks, tabs and line
// feeds, as an unsigned 32-bit decimal; nothing when missing or no number.
std::optional<uint32_t> u32_field(std::string_view text, std::size_t index);

// The user id a process's file accesses are checked against (the fourth
// value of the "Uid:" line of <proc_root>/<pid>/status); nothing when it
// cannot be read.
std::optional<uint32_t> read_fs_uid(const std::string& proc_root, uint32_t pid);

// A pidfd for the process `pid` (close-on-exec); empty with errno set when
// the process is gone or the kernel has no pidfds. A process is signalled
// through it, never by a pid read later.
UniqueFd open_pidfd(int pid);

}  // namespace vorlandmere
