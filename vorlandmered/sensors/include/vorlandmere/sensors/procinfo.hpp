// What the sensor rules read of a running process. Every function takes the
// /proc root it reads (tests point it at a fixture tree), answers nothing or
// an empty result on any error, and never logs.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::sensors {

// The executable link as text (invalid UTF-8 replaced), without a trailing
// " (deleted)".
std::optional<std::string> exe_of(uint32_t pid, const std::string& proc_root = "/proc");
// The link's raw target, unchanged.
std::optional<std::string> exe_link_of(uint32_t pid, const std::string& proc_root = "/proc");
// The whole cmdline split at NULs; empty when it cannot be read.
std::vector<std::string> cmdline_of(uint32_t pid, const std::string& proc_root = "/proc");
// The target of descriptor 0 or 1 when it is a pipe ("pipe:[123456]").
std::optional<std::string> pipe_of(uint32_t pid, int fd, const std::string& proc_root = "/proc");

// Most bytes a digest reads of one file.
inline constexpr uint64_t kHashCap = 268'435'456;
// SHA-256 of what the descriptor holds, up to kHashCap bytes; nothing on a
// read error. The descriptor is closed in every case.
std::optional<Sha256Digest> sha256_of_fd(UniqueFd fd);

// The name of a memory file from an executable path: leading "/" removed,
// then every leading "memfd:", then a trailing " (deleted)".
std::string memfd_name(std::string_view path);
// Installed programs a memory file's name may be a copy of: for each piece
// of the name (words of ASCII letters, digits, "-" and "_", cut at "_",
// pieces of 2 bytes or more) and each folder of `dirs` in order, the path
// when it is a root-owned regular file that neither group nor others may
// write.
std::vector<std::string> installed_program_candidates(std::string_view name, const std::vector<std::string>& dirs);

}  // namespace vorlandmere::sensors
