// Things a kernel rootkit hides from one view of the system but not from
// another: processes that answer signals yet are missing from the /proc
// listing, and modules present in only one of the two module lists.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

// Whether a suspect that answered signal 0 is really hidden. Thread ids
// answer signals too but are never listed; their status names another Tgid.
bool really_hidden(const RootkitOptions& o, int32_t pid, const std::unordered_set<int32_t>& second) {
    if (second.count(pid)) return false;                   // started between the listings
    if (!o.probe.pid_alive(pid)) return false;             // ended meanwhile
    if (!o.probe.proc_entry_exists(o.proc_root, pid)) return false;
    auto status = read_optional_text(join_path(o.proc_root, std::to_string(pid) + "/status"));
    if (status.is_err() || !*status) return true;
    for (std::string_view line : text_lines(**status)) {
        if (line.substr(0, 5) != "Tgid:") continue;
        const auto tgid = parse_i32(utf8::trim(line.substr(5)));
        return !tgid || *tgid == pid;
    }
    return true;
}

}  // namespace

CheckResult check_procesos_ocultos(const RootkitOptions& o) {
    VL_TRY(auto listed, list_pids(o));
    const std::unordered_set<int32_t> first(listed.begin(), listed.end());
    const int32_t n = read_pid_max(o);
    if (n <= 0) return std::vector<Finding>{};

    std::vector<int32_t> suspects;
    for (int32_t pid = 1; pid <= n; ++pid) {
        if (!first.count(pid) && o.probe.pid_alive(pid)) suspects.push_back(pid);
        if (pid == INT32_MAX) break;
    }
    if (suspects.empty()) return std::vector<Finding>{};

    VL_TRY(auto relisted, list_pids(o));
    const std::unordered_set<int32_t> second(relisted.begin(), relisted.end());
    std::vector<std::string> evidence;
    for (int32_t pid : suspects) {
        if (really_hidden(o, pid, second)) evidence.push_back(pid_evidence(o.proc_root, pid));
    }
    if (evidence.empty()) return std::vector<Finding>{};
    const auto count = static_cast<int64_t>(evidence.size());
    return std::vector<Finding>{new_finding("procesos_ocultos", records::Severity::Critical,
                                            t_plural("rk.hidden_processes.title", count),
                                            t("rk.hidden_processes.detail"), std::move(evidence))};
}

CheckResult check_modulos_ocultos(const RootkitOptions& o) {
    VL_TRY(auto text, read_text(join_path(o.proc_root, "modules")));
    if (!text) return std::vector<Finding>{};

    std::unordered_set<std::string> kernel;
    for (std::string_view line : text_lines(*text)) {
        const auto words = utf8::split_whitespace(line);
        if (!words.empty()) kernel.emplace(words.front());
    }

    // Built-in parts of the kernel have a folder here but no initstate.
    std::unordered_set<std::string> loaded;
    const std::string module_dir = join_path(o.sys_root, "module");
    if (auto names = list_dir_names(module_dir); names.is_ok()) {
        for (auto& name : *names) {
            struct stat st;
            if (::stat(join_path(module_dir, name + "/initstate").c_str(), &st) == 0) loaded.insert(std::move(name));
        }
    }

    std::vector<std::string> sys_only, proc_only;
    for (const auto& name : loaded) {
        if (!kernel.count(name)) sys_only.push_back(name);
    }
    for (const auto& name : kernel) {
        if (!loaded.count(name)) proc_only.push_back(name);
    }

    // The sets have no order; sorted names read better and compare in tests.
    std::sort(sys_only.begin(), sys_only.end());
    std::sort(proc_only.begin(), proc_only.end());
    std::vector<Finding> findings;
    if (!sys_only.empty()) {
        const auto n = static_cast<int64_t>(sys_only.size());
        findings.push_back(new_finding("modulos_ocultos", records::Severity::Critical,
                                       t_plural("rk.hidden_modules.sys_only.title", n),
                                       t("rk.hidden_modules.sys_only.detail"), std::move(sys_only)));
    }
    if (!proc_only.empty()) {
        const auto n = static_cast<int64_t>(proc_only.size());
        findings.push_back(new_finding("modulos_ocultos", records::Severity::High,
                                       t_plural("rk.hidden_modules.proc_only.title", n),
                                       t("rk.hidden_modules.proc_only.detail"), std::move(proc_only)));
    }
    return findings;
}

}  // namespace vorlandmere::rootkit
