#include "vorlandmere/tuberia/ptrace_rule.hpp"

#include <algorithm>
#include <filesystem>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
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

void ptrace_rule(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg) {
    if (event.target_pid <= 0) return;
    const auto& debuggers = cfg.sensors.debugger_allowlist;
    if (std::find(debuggers.begin(), debuggers.end(), event.comm) != debuggers.end()) return;

    const std::string& proc_root = policy.setup().proc_root;
    const auto resolved = ptrace_target_host_pid(event, proc_root);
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
    }

    // The report key counts per tracer, whatever the target.
    const std::string inner = std::to_string(event.target_pid);
    std::string target = inner;
    if (resolved && static_cast<int64_t>(*resolved) != event.target_pid)
        target = i18n::tr_args(policy.lang(), "svc.sens.ns_victim",
                               {{"real", std::to_string(*resolved)}, {"inner", inner}});
    std::string path = i18n::tr_args(policy.lang(), "svc.sens.ptrace",
                                     {{"request", std::string(ptrace_request_name(event.arg))},
                                      {"pid", std::to_string(event.pid)},
                                      {"target", target},
                                      {"comm", event.comm}});
    policy.report_detection(event,
                            sensors::heuristic_detection(kInjectionDetection, records::Severity::High, "behavior"),
                            false, std::move(path));
}

}  // namespace vorlandmere::tuberia
