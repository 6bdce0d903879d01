// The package-integrity check: detection of the package manager, the child
// process and its output, and the parsers of the managers' report formats.
#include "vorlandmere/rootkit/integrity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

constexpr std::string_view kCheckId = "integridad_paquetes";

constexpr std::array<std::string_view, 9> kSystemPrefixes = {
    "/bin/", "/sbin/", "/lib/", "/lib64/", "/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/lib64/", "/usr/libexec/"};

// Files whose presence shows that a manager's database exists. A manager's
// program without its database (rpm installed on a Debian system) would
// report every file as clean.
const std::vector<std::string_view>& database_paths(PackageManager m) {
    static const std::array<std::vector<std::string_view>, 4> paths = {{
        {"var/lib/rpm/rpmdb.sqlite", "var/lib/rpm/Packages", "var/lib/rpm/Packages.db",
         "usr/lib/sysimage/rpm/rpmdb.sqlite", "usr/lib/sysimage/rpm/Packages", "usr/lib/sysimage/rpm/Packages.db"},
        {"var/lib/dpkg/status"},
        {"var/lib/pacman/local/ALPM_DB_VERSION"},
        {"lib/apk/db/installed"},
    }};
    return paths[static_cast<std::size_t>(m)];
}

void sort_entries(std::vector<IntegrityEntry>& e) {
    std::sort(e.begin(), e.end(), [](const IntegrityEntry& a, const IntegrityEntry& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.missing < b.missing;
    });
    e.erase(std::unique(e.begin(), e.end()), e.end());
}

// Splits at the first white-space code point: (before, after) or nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_first_space(std::string_view s) {
    utf8::CodePoints cps(s);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
        if (utf8::is_white_space(*it)) return std::pair{s.substr(0, it.offset()), s.substr(it.offset() + it.cur.len)};
    }
    return std::nullopt;
}

std::string_view first_word(std::string_view s) {
    const auto split = split_first_space(s);
    return split ? split->first : s;
}

// The third character of the flags token is the digest column.
bool digest_flag(std::string_view flags) {
    int i = 0;
    for (char32_t cp : utf8::CodePoints(flags)) {
        if (i++ == 2) return cp == U'5';
    }
    return false;
}

enum class VerifyDialect { RpmDpkg, Apk };

ParsedOutput parse_verify_lines(std::string_view text, VerifyDialect dialect) {
    ParsedOutput out;
    for (std::string_view raw : text_lines(text)) {
        const std::string_view line = utf8::trim_end(raw);
        const auto split = split_first_space(line);
        if (!split) continue;
        const std::string_view flags = split->first;
        std::string_view rest = utf8::trim_start(split->second);

        const std::string_view marker = first_word(rest);
        if (marker.size() == 1 && ((marker[0] >= 'a' && marker[0] <= 'z') || (marker[0] >= 'A' && marker[0] <= 'Z'))) {
            if (marker == "c" || marker == "d") {
                ++out.lines_read;  // configuration or documentation file
                continue;
            }
            rest = utf8::trim_start(rest.substr(1));
        }
        if (rest.empty()) continue;
        std::string path;
        if (rest[0] == '/') {
            path = rest;
        } else if (dialect == VerifyDialect::Apk) {
            path = "/" + std::string(rest);
        } else {
            continue;
        }
        ++out.lines_read;

        const bool missing = line.find("missing") != std::string_view::npos;
        const bool changed = digest_flag(flags) || (dialect == VerifyDialect::Apk && flags == "U");
        if ((missing || changed) && is_system_binary_path(path)) out.entries.push_back({std::move(path), missing});
    }
    sort_entries(out.entries);
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string quoted_command(const ManagerCommand& c) {
    std::string s = "\"" + std::string(c.program) + "\"";
    for (auto a : c.args) s += " \"" + std::string(a) + "\"";
    return s;
}

// Kept of each stream; a verification report of a whole system lists only
// the files that differ, far below this.
constexpr std::size_t kOutputLimit = std::size_t{64} << 20;

// Runs the manager found on PATH, standard input the null device. At the
// limit the manager and whatever it started are killed and reaped.
Result<RunOutput, std::string> run_manager(const ManagerCommand& cmd, std::chrono::nanoseconds limit) {
    std::vector<std::string> argv{std::string(cmd.program)};
    for (auto a : cmd.args) argv.emplace_back(a);
    RunOptions options;
    options.search_path = true;
    options.time_limit = limit;
    options.stdout_limit = kOutputLimit;
    options.stderr_limit = kOutputLimit;
    auto run = run_process(argv, options);
    if (run.is_err()) {
        const ProcessError& e = run.error();
        if (e.stage == ProcessError::Stage::Start)
            return err(t("rk.integrity.spawn_failed", {{"cmd", quoted_command(cmd)}, {"error", os_error_text(e.code)}}));
        return err(os_error_text(e.code));
    }
    if (run->timed_out) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return err(t("rk.integrity.timeout", {{"secs", std::to_string(secs)}}));
    }
    return std::move(run).value();
}

}  // namespace

bool is_system_binary_path(std::string_view path) {
    for (auto p : kSystemPrefixes) {
        if (path.substr(0, p.size()) == p) return true;
    }
    return false;
}

const ManagerCommand& manager_command(PackageManager m) {
    static const std::array<ManagerCommand, 4> commands = {{
        {"rpm", {"-Va", "--nomtime", "--nordev", "--nouser", "--nogroup"}},
        {"dpkg", {"--verify"}},
        {"pacman", {"-Qkk"}},
        {"apk", {"audit", "--system"}},
    }};
    return commands[static_cast<std::size_t>(m)];
}

ParsedOutput parse_verify_output(std::string_view text) { return parse_verify_lines(text, VerifyDialect::RpmDpkg); }
ParsedOutput parse_apk_output(std::string_view text) { return parse_verify_lines(text, VerifyDialect::Apk); }

ParsedOutput parse_pacman_output(std::string_view text) {
    ParsedOutput out;
    for (std::string_view line : text_lines(text)) {
        const auto at = line.find(": /");
        if (at == std::string_view::npos) continue;
        ++out.lines_read;
        std::string_view tail = line.substr(at + 3);
        tail = tail.substr(0, tail.find(" ("));
        std::string path = "/" + std::string(utf8::trim(tail));

        const std::string low = lower(line);
        const bool missing = low.find("no existe") != std::string::npos || low.find("no such file") != std::string::npos;
        const bool digest = low.find("digest") != std::string::npos || low.find("md5") != std::string::npos ||
                            low.find("sha256") != std::string::npos;
        if ((digest || missing) && is_system_binary_path(path)) out.entries.push_back({std::move(path), missing});
    }
    sort_entries(out.entries);
    return out;
}

std::optional<PackageManager> detect_package_manager(const std::string& root) {
    for (PackageManager m : {PackageManager::Rpm, PackageManager::Dpkg, PackageManager::Pacman, PackageManager::Apk}) {
        if (!find_program(manager_command(m).program)) continue;
        for (auto db : database_paths(m)) {
            struct stat st;
            if (::stat(join_path(root, db).c_str(), &st) == 0) return m;
        }
    }
    return std::nullopt;
}

Result<std::vector<Finding>, std::string> run_integrity_check(std::chrono::nanoseconds limit, const std::string& root) {
    const auto manager = detect_package_manager(root);
    if (!manager) return err(t("rk.integrity.no_manager"));
    const ManagerCommand& cmd = manager_command(*manager);

    VL_TRY(RunOutput child, run_manager(cmd, limit));
    const std::string& out = child.out;
    if (!utf8::is_valid(out)) return err(std::string("stream did not contain valid UTF-8"));

    ParsedOutput parsed;
    switch (*manager) {
        case PackageManager::Pacman:
            // pacman reports each altered file as a warning on standard error.
            if (!utf8::is_valid(child.err)) return err(std::string("stream did not contain valid UTF-8"));
            parsed = parse_pacman_output(out + "\n" + child.err);
            break;
        case PackageManager::Apk:
            parsed = parse_apk_output(out);
            break;
        default:
            parsed = parse_verify_output(out);
            break;
    }

    // rpm and pacman end non-zero whenever anything differs, so a non-zero
    // status only fails the check when nothing of a report came out.
    if (child.status() != 0 && parsed.lines_read == 0) {
        std::string text = t("rk.integrity.exit_failed", {{"cmd", quoted_command(cmd)}, {"status", std::to_string(child.status())}});
        const std::string err_output = utf8::decode_lossy(child.err);
        const std::string_view err_text = utf8::trim(err_output);
        if (!err_text.empty()) {
            text += ": ";
            text += utf8::truncate_bytes(err_text, 4096);
        }
        return err(std::move(text));
    }

    std::vector<std::string> modified, missing;
    for (auto& e : parsed.entries) (e.missing ? missing : modified).push_back(std::move(e.path));
    std::vector<Finding> findings;
    if (!modified.empty()) {
        const auto n = static_cast<int64_t>(modified.size());
        findings.push_back(new_finding(kCheckId, records::Severity::Critical, t_plural("rk.integrity.modified.title", n),
                                       t("rk.integrity.modified.detail"), std::move(modified)));
    }
    if (!missing.empty()) {
        const auto n = static_cast<int64_t>(missing.size());
        findings.push_back(new_finding(kCheckId, records::Severity::High, t_plural("rk.integrity.missing.title", n),
                                       t("rk.integrity.missing.detail"), std::move(missing)));
    }
    return findings;
}

}  // namespace vorlandmere::rootkit
