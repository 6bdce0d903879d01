// Rootkit checks: eight independent looks at the running system through
// /proc, /sys and /etc, and a runner that gathers their findings into one
// Report. The checks only read, keep no state and run on the caller's thread;
// their texts come translated in the process language.
//
// The three roots are options so that tests can point them at fixture trees.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/rootkit_report.hpp"

namespace vorlandmere::rootkit {

// The records a run produces, shared with the control socket and its clients.
using records::Finding;
using records::Report;

// Answers about single processes for the hidden-process check.
struct ProcessProbe {
    // Does the id exist for the kernel (signal 0 succeeds or is refused)?
    std::function<bool(int32_t pid)> pid_alive;
    // Can <proc_root>/<pid> be looked up by name?
    std::function<bool(const std::string& proc_root, int32_t pid)> proc_entry_exists;
};

// The live system: kill(pid, 0) and stat(2).
ProcessProbe system_process_probe();

struct RootkitOptions {
    std::string proc_root = "/proc";
    std::string sys_root = "/sys";
    std::string etc_root = "/etc";
    std::optional<std::vector<int32_t>> pid_list;  // used instead of listing proc_root
    ProcessProbe probe = system_process_probe();
    int32_t pid_max = 0;  // above 0: used instead of the system's highest id
};

// A check: findings, or an error text ("<path>: <description>").
using CheckResult = Result<std::vector<Finding>, std::string>;
using CheckFn = CheckResult (*)(const RootkitOptions&);

struct CheckEntry {
    std::string_view id;
    std::string_view description_key;
    CheckFn run;
};

// The eight checks, in the order they run and are reported.
const std::vector<CheckEntry>& rootkit_checks();

// Runs the checks of the table whose ids are requested (unknown ids ignored,
// repeats run once, order of the request irrelevant).
Report run_checks(const RootkitOptions& options, const std::vector<std::string>& ids);
Report run_all_checks(const RootkitOptions& options);

using records::finding_to_json;
using records::findings_to_json;
using records::report_to_json;

// The checks.
CheckResult check_procesos_ocultos(const RootkitOptions& o);
CheckResult check_modulos_ocultos(const RootkitOptions& o);
CheckResult check_kernel_alterado(const RootkitOptions& o);
CheckResult check_ld_preload(const RootkitOptions& o);
CheckResult check_procesos_sin_archivo(const RootkitOptions& o);
CheckResult check_mapeos_sospechosos(const RootkitOptions& o);
CheckResult check_sockets_sin_duenio(const RootkitOptions& o);
CheckResult check_interfaces_promiscuas(const RootkitOptions& o);

// Helpers the checks share; the generic readers of /proc, folders and lines
// come from base (vorlandmere/base/proc.hpp, lines.hpp, path.hpp).

// `pid_list` when set, else list_pids of proc_root.
Result<std::vector<int32_t>, std::string> list_pids(const RootkitOptions& o);
// read_optional_text with its failure worded as a check's error text
// ("<path>: <description>").
Result<std::optional<std::string>, std::string> read_text(const std::string& path);
// `pid_max` when above 0; else read_pid_max of proc_root.
int32_t read_pid_max(const RootkitOptions& o);
Finding new_finding(std::string_view check, records::Severity severity, std::string title, std::string detail,
                    std::vector<std::string> evidence);

// Signed 32-bit decimal: an optional single "+" or "-", digits, no overflow.
std::optional<int32_t> parse_i32(std::string_view s);
// Unsigned 64-bit decimal: an optional "+", digits, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s);
// "pid <pid> (<name>)" and, with a value, ": <value>" after it.
std::string format_pid_line(int32_t pid, std::string_view name, std::optional<std::string_view> value = {});
// The same with the name from process_name.
std::string pid_evidence(const std::string& proc_root, int32_t pid, std::optional<std::string_view> value = {});

}  // namespace vorlandmere::rootkit
