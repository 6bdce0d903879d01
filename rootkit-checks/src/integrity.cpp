// The package-integrity check: detection of the package manager, the child
// process and its output, and the parsers of the managers' report formats.
#include "vorlandmere/rootkit/integrity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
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

std::string timeout_text(std::chrono::nanoseconds limit) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return t("rk.integrity.timeout", {{"secs", std::to_string(secs)}});
}

std::string quoted_command(const ManagerCommand& c) {
    std::string s = "\"" + std::string(c.program) + "\"";
    for (auto a : c.args) s += " \"" + std::string(a) + "\"";
    return s;
}

// Kept of each stream; a verification report of a whole system lists only
// the files that differ, far below this.
constexpr std::size_t kOutputLimit = std::size_t{64} << 20;

// Runs a program (a bare name is found on PATH), standard input the null
// device, for at most `limit`. At the limit the program and whatever it
// started are killed and reaped; `limit_text` is the limit the caller was
// given, which the error names. `shown` is the command an error names.
Result<RunOutput, std::string> run_child(const std::vector<std::string>& argv, const ManagerCommand& shown,
                                         std::chrono::nanoseconds limit, std::chrono::nanoseconds limit_text) {
    if (limit <= std::chrono::nanoseconds::zero()) return err(timeout_text(limit_text));
    RunOptions options;
    options.search_path = true;
    options.time_limit = limit;
    options.stdout_limit = kOutputLimit;
    options.stderr_limit = kOutputLimit;
    auto run = run_process(argv, options);
    if (run.is_err()) {
        const ProcessError& e = run.error();
        if (e.stage == ProcessError::Stage::Start)
            return err(t("rk.integrity.spawn_failed", {{"cmd", quoted_command(shown)}, {"error", os_error_text(e.code)}}));
        return err(os_error_text(e.code));
    }
    if (run->timed_out) return err(timeout_text(limit_text));
    return std::move(run).value();
}

std::vector<std::string> argv_of(const ManagerCommand& cmd) {
    std::vector<std::string> argv{std::string(cmd.program)};
    for (auto a : cmd.args) argv.emplace_back(a);
    return argv;
}

// The listing program as it is run: dpkg's listing is dpkg-query, taken
// from the folder dpkg was found in so that both read the same database.
std::optional<std::string> list_program(PackageManager m, const ManagerCommand& list) {
    if (m != PackageManager::Dpkg) return std::string(list.program);
    const auto dpkg = find_program(manager_command(m).program);
    if (!dpkg) return std::nullopt;
    const auto slash = dpkg->rfind('/');
    const std::string query = (slash == std::string::npos ? std::string() : dpkg->substr(0, slash + 1)) + std::string(list.program);
    struct stat st;
    if (::stat(query.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return query;
}

// The installed packages, or none when the manager cannot verify by package
// or the listing cannot be had; the check then verifies the whole system in
// one run, as it would without a listing. Only running out of time fails.
Result<std::optional<std::vector<std::string>>, std::string> list_packages(PackageManager m, std::chrono::nanoseconds limit,
                                                                          std::chrono::nanoseconds limit_text) {
    using Listed = std::optional<std::vector<std::string>>;
    const auto list = package_list_command(m);
    if (!list) return Listed{};
    const auto program = list_program(m, *list);
    if (!program) return Listed{};
    std::vector<std::string> argv = argv_of(*list);
    argv[0] = *program;
    auto run = run_child(argv, *list, limit, limit_text);
    if (run.is_err()) {
        if (run.error() == timeout_text(limit_text)) return err(std::move(run).error());
        return Listed{};
    }
    if (run->status() != 0 || run->out_cut || !utf8::is_valid(run->out)) return Listed{};
    auto names = parse_package_list(m, run->out);
    if (names && names->empty()) return Listed{};
    return names;
}

// One verification run's output as its parser reads it.
std::string report_text(PackageManager m, const RunOutput& child) {
    // pacman reports each altered file as a warning on standard error.
    if (m == PackageManager::Pacman) return child.out + "\n" + child.err;
    return child.out;
}

ParsedOutput parse_report(PackageManager m, std::string_view text) {
    switch (m) {
        case PackageManager::Pacman: return parse_pacman_output(text);
        case PackageManager::Apk: return parse_apk_output(text);
        default: return parse_verify_output(text);
    }
}

bool is_package_name(std::string_view s) {
    if (s.empty() || s.front() == '-') return false;
    for (unsigned char c : s) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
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

std::optional<ManagerCommand> package_list_command(PackageManager m) {
    static const std::array<std::optional<ManagerCommand>, 4> commands = {{
        ManagerCommand{"rpm", {"-qa"}},
        ManagerCommand{"dpkg-query", {"--show", "--showformat=${binary:Package}\\t${Status}\\n"}},
        ManagerCommand{"pacman", {"-Qq"}},
        std::nullopt,
    }};
    return commands[static_cast<std::size_t>(m)];
}

std::optional<std::vector<std::string>> parse_package_list(PackageManager m, std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view raw : text_lines(text)) {
        std::string_view line = utf8::trim_end(raw);
        if (line.empty()) continue;
        if (m == PackageManager::Dpkg) {
            // "<name>\t<want> <error> <status>": a package dpkg only knows of
            // has no files to verify, and naming it fails the run.
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) return std::nullopt;
            const std::string_view status = line.substr(tab + 1);
            line = line.substr(0, tab);
            if (status.ends_with(" not-installed")) continue;
        }
        if (!is_package_name(line)) return std::nullopt;
        names.emplace_back(line);
    }
    return names;
}

std::size_t packages_per_run(std::size_t total) { return std::max<std::size_t>(16, (total + 39) / 40); }

Result<std::vector<Finding>, std::string> run_integrity_check(std::chrono::nanoseconds limit, const std::string& root,
                                                              const IntegrityProgress& progress) {
    const auto manager = detect_package_manager(root);
    if (!manager) return err(t("rk.integrity.no_manager"));
    const ManagerCommand& cmd = manager_command(*manager);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] { return deadline - std::chrono::steady_clock::now(); };

    VL_TRY(std::optional<std::vector<std::string>> packages, list_packages(*manager, limit, limit));
    // Either one run over the whole system, or one run a group of packages,
    // each name one argument.
    std::vector<std::vector<std::string>> runs;
    if (!packages) {
        runs.push_back(argv_of(cmd));
    } else {
        const std::size_t per_run = packages_per_run(packages->size());
        for (std::size_t at = 0; at < packages->size(); at += per_run) {
            std::vector<std::string> argv = argv_of(cmd);
            const auto end = std::min(packages->size(), at + per_run);
            argv.insert(argv.end(), packages->begin() + static_cast<std::ptrdiff_t>(at),
                        packages->begin() + static_cast<std::ptrdiff_t>(end));
            runs.push_back(std::move(argv));
        }
        if (progress) progress(0, packages->size());
    }

    ParsedOutput parsed;
    std::optional<RunOutput> failed;  // the first run that ended non-zero
    std::size_t done = 0;
    for (const auto& argv : runs) {
        VL_TRY(RunOutput child, run_child(argv, cmd, left(), limit));
        if (!utf8::is_valid(child.out) || (*manager == PackageManager::Pacman && !utf8::is_valid(child.err)))
            return err(t("rk.integrity.output_not_utf8", {{"cmd", quoted_command(cmd)}}));
        ParsedOutput part = parse_report(*manager, report_text(*manager, child));
        parsed.lines_read += part.lines_read;
        parsed.entries.insert(parsed.entries.end(), std::make_move_iterator(part.entries.begin()),
                              std::make_move_iterator(part.entries.end()));
        if (child.status() != 0 && !failed) failed = std::move(child);
        if (packages && progress) {
            done += argv.size() - 1 - cmd.args.size();
            progress(done, packages->size());
        }
    }
    sort_entries(parsed.entries);

    // rpm and pacman end non-zero whenever anything differs, so a non-zero
    // status only fails the check when nothing of a report came out.
    if (failed && parsed.lines_read == 0) {
        std::string text = t("rk.integrity.exit_failed", {{"cmd", quoted_command(cmd)}, {"status", std::to_string(failed->status())}});
        const std::string err_output = utf8::decode_lossy(failed->err);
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

std::map<std::string, std::string> parse_owner_lines(std::string_view text, const std::vector<std::string>& paths) {
    const std::set<std::string_view> asked(paths.begin(), paths.end());
    std::map<std::string, std::string> owners;
    for (std::string_view line : text_lines(text)) {
        const auto at = line.find(": /");
        if (at == std::string_view::npos) continue;
        // "a, b: /path"; "diversion by a from: /path" has words, not names.
        const std::string_view who = line.substr(0, at);
        bool names = !who.empty();
        for (std::size_t i = 0; names && i < who.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(who[i]);
            if (c == ' ') names = i > 0 && who[i - 1] == ',';
            else if (c < ' ' || c == 0x7f) names = false;
        }
        if (!names) continue;
        const std::string_view path = utf8::trim_end(line.substr(at + 2));
        if (asked.contains(path)) owners.emplace(std::string(path), std::string(who));
    }
    return owners;
}

Result<std::map<std::string, std::string>, std::string> package_owners(const std::vector<std::string>& paths,
                                                                       std::chrono::nanoseconds limit,
                                                                       const std::string& root) {
    std::map<std::string, std::string> none;
    if (paths.empty() || detect_package_manager(root) != PackageManager::Dpkg) return none;
    const ManagerCommand shown{"dpkg", {"-S"}};
    std::vector<std::string> argv = argv_of(shown);
    // Every path is absolute, so none is taken for an option.
    for (const auto& p : paths) {
        if (p.empty() || p.front() != '/') return none;
        argv.push_back(p);
    }
    VL_TRY(RunOutput child, run_child(argv, shown, limit, limit));
    // dpkg ends with status 1 when a path has no owner; the others are still
    // listed.
    if (!utf8::is_valid(child.out)) return err(t("rk.integrity.output_not_utf8", {{"cmd", quoted_command(shown)}}));
    return parse_owner_lines(child.out, paths);
}

}  // namespace vorlandmere::rootkit
