// Code running from places where programs do not live: executables that
// exist only in memory or were deleted from a public folder after start, and
// executable mappings of files in public folders.
#include <unistd.h>

#include <algorithm>
#include <array>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

// The trailing "/" is part of each prefix: /tmp itself or /tmpfoo never match.
constexpr std::array<std::string_view, 4> kPublicPrefixes = {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/"};
constexpr std::string_view kDeletedMark = " (deleted)";

bool in_public_folder(std::string_view path) {
    for (auto p : kPublicPrefixes) {
        if (path.substr(0, p.size()) == p) return true;
    }
    return false;
}

}  // namespace

CheckResult check_procesos_sin_archivo(const RootkitOptions& o) {
    VL_TRY(auto pids, list_pids(o));
    std::vector<std::string> memory, deleted;
    for (int32_t pid : pids) {
        // Kernel threads and ended processes have no readable link.
        const auto target = read_link_lossy(join_path(o.proc_root, std::to_string(pid) + "/exe"));
        if (!target) continue;
        if (target->find("memfd:") != std::string::npos) {
            memory.push_back(pid_evidence(o.proc_root, pid, *target));
        } else if (target->size() >= kDeletedMark.size() &&
                   std::string_view(*target).substr(target->size() - kDeletedMark.size()) == kDeletedMark &&
                   in_public_folder(*target)) {
            deleted.push_back(pid_evidence(o.proc_root, pid, *target));
        }
    }
    std::vector<Finding> findings;
    if (!memory.empty()) {
        const auto n = static_cast<int64_t>(memory.size());
        findings.push_back(new_finding("procesos_sin_archivo", records::Severity::High, t_plural("rk.deleted_exe.memory.title", n),
                                       t("rk.deleted_exe.memory.detail"), std::move(memory)));
    }
    if (!deleted.empty()) {
        const auto n = static_cast<int64_t>(deleted.size());
        findings.push_back(new_finding("procesos_sin_archivo", records::Severity::High, t_plural("rk.deleted_exe.deleted.title", n),
                                       t("rk.deleted_exe.deleted.detail"), std::move(deleted)));
    }
    return findings;
}

CheckResult check_mapeos_sospechosos(const RootkitOptions& o) {
    VL_TRY(auto pids, list_pids(o));
    std::vector<std::string> lines;
    for (int32_t pid : pids) {
        auto maps = read_optional_text(join_path(o.proc_root, std::to_string(pid) + "/maps"));
        if (maps.is_err() || !*maps) continue;
        std::optional<std::string> name;
        for (std::string_view line : text_lines(**maps)) {
            const auto fields = utf8::split_whitespace(line);
            if (fields.size() < 2) continue;
            // The path runs from the first "/" to the end of the line, so it
            // keeps spaces in names and the " (deleted)" mark.
            const auto slash = line.find('/');
            if (slash == std::string_view::npos) continue;
            const std::string_view path = line.substr(slash);
            if (fields[1].find('x') == std::string_view::npos || !in_public_folder(path)) continue;
            if (!name) name = process_name(o.proc_root, pid);
            lines.push_back(format_pid_line(pid, *name, path));
        }
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    if (lines.empty()) return std::vector<Finding>{};
    const auto n = static_cast<int64_t>(lines.size());
    return std::vector<Finding>{new_finding("mapeos_sospechosos", records::Severity::Medium, t_plural("rk.suspicious_maps.title", n),
                                            t("rk.suspicious_maps.detail"), std::move(lines))};
}

}  // namespace vorlandmere::rootkit
