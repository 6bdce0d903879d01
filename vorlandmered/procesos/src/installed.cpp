/*
 * Judges a running program by two things at once: the text of its exe link must lie in an
 * installed folder, and the file behind that link must pass is_root_only_program.
 */
#include "vorlandmere/procesos/installed.hpp"

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"

namespace vorlandmere::procesos {

std::vector<std::string> installed_program_dirs() {
    return {kInstalledProgramDirs.begin(), kInstalledProgramDirs.end()};
}

bool is_root_only_program(const struct stat& st) {
    // Mode 0755 passes; 0775 fails on the group's write bit, 0757 on the others'.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool runs_installed_program(int32_t pid, const std::vector<std::string>& dirs, const std::string& proc_root) {
    if (pid <= 0) return false;
    const std::string exe = join_path(proc_root, std::to_string(pid) + "/exe");
    const auto link = read_link(exe);
    if (!link) return false;
    const std::string_view program = strip_deleted_suffix(*link);
    bool under = false;
    for (const auto& dir : dirs) {
        // The folder itself is not a program in it.
        if (!dir.empty() && path_starts_with(program, dir) && !same_path(program, dir)) {
            under = true;
            break;
        }
    }
    if (!under) return false;
    struct stat st;
    // A failed stat ends the condition before st, still unset, is read.
    return ::stat(exe.c_str(), &st) == 0 && is_root_only_program(st);
}

}  // namespace vorlandmere::procesos
