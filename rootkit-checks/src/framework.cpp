// The check table, the runner, the JSON form of reports and the helpers that
// several checks share.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    T v = 0;
    constexpr T max = std::numeric_limits<T>::max();
    constexpr T min = std::numeric_limits<T>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T d = static_cast<T>(c - '0');
        if (negative) {
            if (v < (min + d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 - d);
        } else {
            if (v > (max - d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 + d);
        }
    }
    return v;
}

}  // namespace

std::optional<int32_t> parse_i32(std::string_view s) { return parse_decimal<int32_t>(s, true); }
std::optional<uint64_t> parse_u64(std::string_view s) { return parse_decimal<uint64_t>(s, false); }

std::string join_path(std::string_view root, std::string_view rel) {
    std::string p(root);
    if (p.empty() || p.back() != '/') p += '/';
    p += rel;
    return p;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const Lines all(text);
    for (auto it = all.begin(); it != all.end(); ++it) {
        // The empty piece after a final LF (or of an empty text) is no line.
        if (it.offset() == text.size()) break;
        std::string_view line = *it;
        // A CR is dropped only before an LF: the last, unterminated line
        // keeps one that ends the text.
        const std::size_t end = it.offset() + line.size();
        if (end + 1 == text.size() && text[end] == '\r') line = text.substr(it.offset());
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : Lines(text)) {
        const auto piece = utf8::trim(line);
        if (!piece.empty()) out.emplace_back(piece);
    }
    return out;
}

Result<std::vector<std::string>, std::string> list_dir_names(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return err(path + ": " + os_error_text(errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(utf8::decode_lossy(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::vector<int32_t>, std::string> list_pids(const RootkitOptions& o) {
    if (o.pid_list) return *o.pid_list;
    VL_TRY(auto names, list_dir_names(o.proc_root));
    std::vector<int32_t> pids;
    for (const auto& n : names) {
        if (auto pid = parse_i32(n)) pids.push_back(*pid);
    }
    return pids;
}

Result<std::optional<std::string>, std::string> read_optional_text(const std::string& path) {
    auto r = read_file(path);
    if (r.is_err()) {
        if (r.error().code == ENOENT) return std::optional<std::string>();
        return err(path + ": " + os_error_text(r.error().code));
    }
    if (!utf8::is_valid(*r)) return err(path + ": " + std::string(kInvalidUtf8));
    return std::optional<std::string>(std::move(*r));
}

int32_t read_pid_max(const RootkitOptions& o) {
    if (o.pid_max > 0) return o.pid_max;
    constexpr int32_t kDefault = 32768, kCap = 262144;
    auto text = read_optional_text(join_path(o.proc_root, "sys/kernel/pid_max"));
    if (text.is_err() || !*text) return kDefault;
    const auto v = parse_i32(utf8::trim(**text));
    if (!v) return kDefault;
    return std::min(*v, kCap);
}

std::string process_name(const std::string& proc_root, int32_t pid) {
    auto text = read_optional_text(join_path(proc_root, std::to_string(pid) + "/comm"));
    if (text.is_err() || !*text) return "?";
    return std::string(utf8::trim(**text));
}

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

std::string pid_evidence(const std::string& proc_root, int32_t pid, std::optional<std::string_view> value) {
    return format_pid_line(pid, process_name(proc_root, pid), value);
}

Finding new_finding(std::string_view check, records::Severity severity, std::string title, std::string detail,
                    std::vector<std::string> evidence) {
    return Finding{std::string(check), severity, std::move(title), std::move(detail), std::move(evidence)};
}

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
    for (const auto& check : rootkit_checks()) {
        if (std::find(ids.begin(), ids.end(), check.id) == ids.end()) continue;
        report.checks_run.emplace_back(check.id);
        auto r = check.run(options);
        if (r.is_ok()) {
            for (auto& f : *r) report.findings.push_back(std::move(f));
        } else {
            report.errors.push_back(std::string(check.id) + ": " + r.error());
        }
    }
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    report.duration_ms = elapsed.count() > 0
                             ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                             : 0;
    return report;
}

Report run_all_checks(const RootkitOptions& options) {
    std::vector<std::string> ids;
    for (const auto& c : rootkit_checks()) ids.emplace_back(c.id);
    return run_checks(options, ids);
}

nlohmann::ordered_json finding_to_json(const Finding& f) {
    nlohmann::ordered_json j;
    j["check"] = f.check;
    j["severity"] = std::string(severity_name(f.severity));
    j["title"] = f.title;
    j["detail"] = f.detail;
    j["evidence"] = f.evidence;
    return j;
}

nlohmann::ordered_json findings_to_json(const std::vector<Finding>& fs) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& f : fs) arr.push_back(finding_to_json(f));
    return arr;
}

nlohmann::ordered_json report_to_json(const Report& r) {
    nlohmann::ordered_json j;
    j["findings"] = findings_to_json(r.findings);
    j["checks_run"] = r.checks_run;
    j["errors"] = r.errors;
    j["duration_ms"] = r.duration_ms;
    return j;
}

}  // namespace vorlandmere::rootkit
