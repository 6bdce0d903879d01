#include "vorlandmere/tuberia/ptrace_rule.hpp"

#include <algorithm>
#include <filesystem>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/sensors/procinfo.hpp"
#include "vorlandmere/tuberia/tree.hpp"

namespace vorlandmere::tuberia {

std::string_view ptrace_request_name(uint32_t request) {
    switch (request) {
    case 4: return "POKETEXT";
    case 5: return "POKEDATA";
    case 6: return "POKEUSR";
    case 13: return "SETREGS";
    case 16: return "ATTACH";
    case 0x4205: return "SETREGSET";
    case 0x4206: return "SEIZE";
    default: return "ptrace";
    }
}

std::optional<uint8_t> ptrace_scope(const std::string& proc_root) {
    auto text = read_file(proc_root + "/sys/kernel/yama/ptrace_scope");
    if (!text.is_ok()) return std::nullopt;
    return parse_decimal<uint8_t>(utf8::trim(*text), {.plus = true});
}

bool same_executable(uint32_t a, uint32_t b, const std::string& proc_root) {
    const auto first = sensors::exe_link_of(a, proc_root);
    const auto second = sensors::exe_link_of(b, proc_root);
    return first && second && std::filesystem::path(*first) == std::filesystem::path(*second);
}

bool allowed_debugger(uint32_t pid, const std::vector<std::string>& allowlist, const sensors::PolicySetup& setup) {
    if (allowlist.empty()) return false;
    const auto exe = sensors::exe_of(pid, setup.proc_root);
    if (!exe) return false;
    const std::string_view name = std::string_view(*exe).substr(exe->rfind('/') + 1);
    if (std::find(allowlist.begin(), allowlist.end(), name) == allowlist.end()) return false;
    return procesos::runs_installed_program(static_cast<int32_t>(pid), setup.installed_dirs, setup.proc_root);
}

void ptrace_rule(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg) {
    if (event.target_pid <= 0) return;
    // The command name is the process's to choose; the program it runs is not.
    if (allowed_debugger(event.pid, cfg.sensors.debugger_allowlist, policy.setup())) return;

    const std::string& proc_root = policy.setup().proc_root;
    const auto resolved = ptrace_target_host_pid(event, proc_root);
    bool own_child = false;
    if (resolved) {
        if (*resolved == event.pid) return;  // a process tracing itself
        if (*resolved == event.ppid) {
            // Tracing one's own parent. Yama at 1 or more already limits
            // who may do that; without it (or unreadable, like 0), a child
            // of the same program (a crash handler, say) is benign.
            const auto scope = ptrace_scope(proc_root);
            if (scope && *scope != 0) return;
            if (same_executable(event.pid, *resolved, proc_root)) return;
        }
        own_child = read_parent_pid(proc_root, *resolved) == event.pid;
    }

    const std::string inner = std::to_string(event.target_pid);
    std::string target = inner;
    if (resolved && static_cast<int64_t>(*resolved) != event.target_pid) {
        target = i18n::tr_args(policy.lang(), "svc.sens.ns_victim",
                               {{"real", std::to_string(*resolved)}, {"inner", inner}});
    } else if (!resolved) {
        // Gone: a pid of another namespace is no pid of this one.
        if (auto ns = foreign_tracer_pidns(event, proc_root))
            target = i18n::tr_args(policy.lang(), "svc.sens.ns_inner", {{"inner", inner}, {"ns", *ns}});
    }
    if (own_child) target += i18n::tr(policy.lang(), "svc.sens.own_child");
    std::string path = i18n::tr_args(policy.lang(), "svc.sens.ptrace",
                                     {{"request", std::string(ptrace_request_name(event.arg))},
                                      {"pid", std::to_string(event.pid)},
                                      {"target", target},
                                      {"comm", event.comm}});
    // One report per tracer and victim: a tracer that first tries ptrace
    // on a child of its own (as strace does) is still reported for the
    // process it goes for next. Its own children count as one victim.
    const std::string key = own_child ? "hijo" : resolved ? std::to_string(*resolved) : "ns" + inner;
    policy.report_detection(event,
                            sensors::heuristic_detection(kInjectionDetection, records::Severity::High, "behavior"),
                            false, std::move(path), key);
}

}  // namespace vorlandmere::tuberia
