// Whether a running program is one the system installed: the test that gives
// a program's name weight (private-key readers, protected processes), since
// anyone can copy a program to a name of their choice.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::procesos {

// The installed program folders, in this order.
inline constexpr std::array<std::string_view, 7> kInstalledProgramDirs = {
    "/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin"};
std::vector<std::string> installed_program_dirs();

// A regular file owned by root that neither its group nor others may write.
bool is_root_only_program(const struct stat& st);

// True when the executable of `pid` (its <proc_root>/<pid>/exe link, without
// a " (deleted)" mark) lies under one of `dirs`, whole components compared,
// and the file the process runs (stat of that link, so a program replaced
// while it runs is judged by the file it started from) is root-only.
// Anything unreadable gives false.
bool runs_installed_program(int32_t pid, const std::vector<std::string>& dirs, const std::string& proc_root = "/proc");

}  // namespace vorlandmere::procesos
