// The check table, the runner and the helpers that several checks share.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"

namespace vorlandmere::rootkit {

std::optional<int32_t> parse_i32(std::string_view s) { return parse_decimal<int32_t>(s, {.plus = true, .minus = true}); }
std::optional<uint64_t> parse_u64(std::string_view s) { return parse_decimal<uint64_t>(s, {.plus = true}); }

// With pid_list set, both listings of check_procesos_ocultos are identical, so its test for
// processes started in between filters out nothing.
Result<std::vector<int32_t>, std::string> list_pids(const RootkitOptions& o) {
    if (o.pid_list) return *o.pid_list;
    return vorlandmere::list_pids(o.proc_root);
}

Result<std::optional<std::string>, std::string> read_text(const std::string& path) {
    auto r = read_optional_text(path);
    if (r.is_ok()) return std::move(r).value();
    const TextReadError& e = r.error();
    // A code of 0 means the system reported no error, and the failure is then worded as text that
    // is not UTF-8.
    if (e.code != 0) return err(e.path + ": " + os_error_text(e.code));
    return err(i18n::t("rk.file_not_utf8", {{"archivo", e.path}}));
}

int32_t read_pid_max(const RootkitOptions& o) {
    if (o.pid_max > 0) return o.pid_max;
    return vorlandmere::read_pid_max(o.proc_root);
}

// For example "pid 42 (name): /tmp/x". A value that is present but empty still adds the ": ".
std::string format_pid_line(int32_t pid, std::string_view name, std::optional<std::string_view> value) {
    std::string line = "pid " + std::to_string(pid) + " (";
    line += name;
    line += ')';
    if (value) {
        line += ": ";
        line += *value;
    }
    return line;
}

// Looks the name up on each call; check_mapeos_sospechosos calls format_pid_line directly so that
// it reads the name once for a process with many lines.
std::string pid_evidence(const std::string& proc_root, int32_t pid, std::optional<std::string_view> value) {
    return format_pid_line(pid, process_name(proc_root, pid), value);
}

// The evidence is moved into the finding, so callers take its size for the title before they hand
// it over.
Finding new_finding(std::string_view check, records::Severity severity, std::string title, std::string detail,
                    std::vector<std::string> evidence) {
    return Finding{std::string(check), severity, std::move(title), std::move(detail), std::move(evidence)};
}

// Signal 0 delivers nothing and just tests the id. EPERM counts as alive because the process
// exists but belongs to another user. The id must be positive, since kill gives 0 and negative
// values a group meaning; check_procesos_ocultos starts at 1.
ProcessProbe system_process_probe() {
    return ProcessProbe{
        [](int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; },
        [](const std::string& proc_root, int32_t pid) {
            struct stat st;
            return ::stat(join_path(proc_root, std::to_string(pid)).c_str(), &st) == 0;
        },
    };
}

const std::vector<CheckEntry>& rootkit_checks() {
    // The ids are compared byte for byte with the requested ones, so the "ñ" must arrive as the
    // same two UTF-8 bytes.
    static const std::vector<CheckEntry> table = {
        {"procesos_ocultos", "rk.check.procesos_ocultos", check_procesos_ocultos},
        {"modulos_ocultos", "rk.check.modulos_ocultos", check_modulos_ocultos},
        {"kernel_alterado", "rk.check.kernel_alterado", check_kernel_alterado},
        {"ld_preload", "rk.check.ld_preload", check_ld_preload},
        {"procesos_sin_archivo", "rk.check.procesos_sin_archivo", check_procesos_sin_archivo},
        {"mapeos_sospechosos", "rk.check.mapeos_sospechosos", check_mapeos_sospechosos},
        {"sockets_sin_due\xc3\xb1o", "rk.check.sockets_sin_duenio", check_sockets_sin_duenio},
        {"interfaces_promiscuas", "rk.check.interfaces_promiscuas", check_interfaces_promiscuas},
    };
    return table;
}

Report run_checks(const RootkitOptions& options, const std::vector<std::string>& ids) {
    const auto start = std::chrono::steady_clock::now();
    Report report;
    // Walking the table instead of ids is what fixes the order and makes repeats and unknown ids
    // harmless.
    for (const auto& check : rootkit_checks()) {
        if (std::find(ids.begin(), ids.end(), check.id) == ids.end()) continue;
        // Recorded before the run, so a check that fails appears both here and in errors, and the
        // remaining checks still run.
        report.checks_run.emplace_back(check.id);
        auto r = check.run(options);
        if (r.is_ok()) {
            for (auto& f : *r) report.findings.push_back(std::move(f));
        } else {
            report.errors.push_back(std::string(check.id) + ": " + r.error());
        }
    }
    // The stable sort puts higher severity values first and keeps table order among equals: two
    // High findings from modulos_ocultos and procesos_sin_archivo stay in that order.
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Whole milliseconds, rounded down: 1.9 ms gives 1. The test keeps a negative count from
    // becoming a huge unsigned number.
    report.duration_ms = elapsed.count() > 0
                             ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                             : 0;
    return report;
}

// Takes the ids from the table itself, so a check added there is run without a change here.
Report run_all_checks(const RootkitOptions& options) {
    std::vector<std::string> ids;
    for (const auto& c : rootkit_checks()) ids.emplace_back(c.id);
    return run_checks(options, ids);
}

}  // namespace vorlandmere::rootkit
