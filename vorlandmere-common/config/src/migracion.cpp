/*
 * Moves configuration, rules, state folders and event logs from the old vorlandmere paths to the
 * vorlandmere-anv ones, all below a given root. migrate_layout runs the steps in order, and
 * merge_dir_into does each move, adding what happened to one shared report. The configuration is
 * moved before its text is edited, because the edits work on the file in its new place. A failed
 * step is reported and the later ones still run. Sources that are already gone are passed over
 * silently, so the migration can be run again.
 */
#include "vorlandmere/config/migracion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::config {

namespace {

using i18n::t;

constexpr std::string_view kOldConfig = "/etc/vorlandmere/vorlandmere.toml";
constexpr std::string_view kOldRules = "/etc/vorlandmere/rules.d";
constexpr std::string_view kNewRules = "/etc/vorlandmere/vorlandmere-anv/rules.d";
constexpr std::string_view kOldState = "/var/lib/vorlandmere";
constexpr std::string_view kNewState = kStateDir;
constexpr std::string_view kOldLogs = "/var/log/vorlandmere";
// Lies inside the old log folder, which therefore can't be renamed onto it as a whole;
// migrate_layout moves the log files one by one.
constexpr std::string_view kNewLogs = "/var/log/vorlandmere/vorlandmere-anv";
constexpr std::string_view kEventsLog = "events.jsonl";

// The text of a path in a message: bytes that are not UTF-8 become U+FFFD.
std::string shown(const std::string& path) { return utf8::decode_lossy(path); }
std::string err_text(int e) { return os_error_text(e); }

// Trailing slashes of the root are dropped because the second part starts with one: "/mnt/" gives
// "/mnt/etc/...", and both "/" and an empty root give the plain absolute path.
std::string join(const std::string& root, std::string_view abs) {
    std::string r = root;
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r + std::string(abs);
}

// Follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string parent_of(const std::string& p) {
    std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Both files read completely with equal bytes (sizes compared first). Read
// in blocks: event logs can be large.
bool same_content(const std::string& a, const std::string& b, const struct stat& sa, const struct stat& sb) {
    if (sa.st_size != sb.st_size) return false;
    // With O_NOFOLLOW a path that has become a symbolic link fails to open. A file that can't be
    // opened makes the result "different", and the caller then decides by time.
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = fa >= 0 && fb >= 0;
    static constexpr std::size_t kBlock = 1 << 16;
    std::string ba(kBlock, '\0'), bb(kBlock, '\0');
    // Reads up to n bytes; -1 on error.
    auto fill = [](int fd, char* buf, std::size_t n) -> ssize_t {
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so the block is filled until n bytes or the
        // end of the file. Otherwise two equal files could yield blocks of different lengths and
        // look different.
        while (got < n) {
            ssize_t r = ::read(fd, buf + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(got);
    };
    while (same) {
        ssize_t na = fill(fa, ba.data(), kBlock);
        ssize_t nb = fill(fb, bb.data(), kBlock);
        // The error checks come first so that a -1 is not turned into a huge length for memcmp.
        if (na < 0 || nb < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            same = false;
        } else if (na == 0) {
            // Both files ended together with every block equal.
            break;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

std::string arrow(const std::string& from, const std::string& to) { return shown(from) + " → " + shown(to); }

// Replaces the configuration file through "<name>.toml.migrando": written,
// given the file's mode (0644 when it cannot be read), renamed over it.
// Returns 0 or the error of the call that failed.
int replace_config(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces the file in a single step. "x.toml" uses "x.toml.migrando", and a name without that
    // ending gets ".toml.migrando" added.
    std::string tmp = path;
    if (tmp.size() >= 4 && tmp.compare(tmp.size() - 4, 4, "toml") == 0) {
        tmp += ".migrando";
    } else {
        tmp += ".toml.migrando";
    }
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // Created with 0600 so the content is not exposed more widely than the final mode allows while
    // it is being written. O_TRUNC reuses a file left by an interrupted run.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    int e = write_all(fd, text) ? 0 : errno;
    // The data must reach the disk before the rename, or a crash could leave the configuration's
    // name on an incomplete file.
    if (!e && ::fsync(fd) != 0) e = errno;
    if (!e && ::fchmod(fd, mode) != 0) e = errno;
    // The file is closed on every path, but a close error counts only if nothing failed earlier,
    // so e keeps the first cause.
    if (::close(fd) != 0 && !e) e = errno;
    if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    // On failure the original file is still in place and only the temporary one is removed.
    if (e) ::unlink(tmp.c_str());
    return e;
}

// The configuration file as UTF-8 text, or nothing.
std::optional<std::string> read_text(const std::string& path) {
    // Text that is not valid UTF-8 gives nothing, which makes migrate_layout skip its edits and
    // leave the file as it is.
    auto r = read_file(path);
    if (r.is_err() || !utf8::is_valid(*r)) return std::nullopt;
    return std::move(r).value();
}

// Lines of the text, each with its line feed.
std::vector<std::string_view> lines_with_lf(std::string_view text) {
    // The pieces joined together give back the exact input, including a last line without a line
    // feed. replace_previous_url depends on this to leave other lines untouched.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

// Replaces every `url` line of the [updates] section that still holds the
// previous default address. Returns whether any line changed.
bool replace_previous_url(std::string_view text, std::string& out) {
    // `out` receives the complete text whether or not a line changes, so the caller needs the
    // returned flag to know if it must write.
    std::string section;
    bool changed = false;
    const std::string current = updates_default().url;
    for (std::string_view line : lines_with_lf(text)) {
        std::string_view trimmed = utf8::trim(line);
        if (trimmed.starts_with("[") && !trimmed.starts_with("[[")) {
            std::string_view name = trimmed;
            while (name.starts_with("[")) name.remove_prefix(1);
            // Cutting at the bracket drops whatever follows the header, so "[updates] # note"
            // still names the section "updates".
            name = name.substr(0, name.find(']'));
            section = std::string(utf8::trim(name));
        } else if (section == "updates") {
            std::size_t eq = trimmed.find('=');
            if (eq != std::string_view::npos && utf8::trim(trimmed.substr(0, eq)) == "url") {
                std::string_view value = utf8::trim(trimmed.substr(eq + 1));
                if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
                    std::string_view address = value.substr(1);
                    // The address runs up to the same quote character that opened it, so text
                    // after the closing quote doesn't affect the comparison.
                    address = address.substr(0, address.find(value[0]));
                    // The old address is known only by its SHA-256 digest. Any other address, such
                    // as one set by the administrator, doesn't match and its line is copied as it
                    // stands.
                    if (sha256_hex(address) == kPreviousUpdatesUrlSha256) {
                        std::string_view indent = line.substr(0, line.size() - utf8::trim_start(line).size());
                        // The line is rebuilt with its indentation and line feed kept, and always
                        // with double quotes.
                        out += std::string(indent) + "url = \"" + current + "\"" + (line.ends_with("\n") ? "\n" : "");
                        changed = true;
                        continue;
                    }
                }
            }
        }
        out += line;
    }
    return changed;
}

struct PathPair {
    std::string_view old_path;
    std::string_view new_path;
};
// The last three new paths begin with their own old path, so a plain search would also hit paths
// that are already up to date; rewrite_config_paths tests for that.
constexpr PathPair kPathPairs[] = {
    {"/etc/vorlandmere/vorlandmere.toml", "/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml"},
    {"/etc/vorlandmere/rules.d", "/etc/vorlandmere/vorlandmere-anv/rules.d"},
    {"/var/lib/vorlandmere", "/var/lib/vorlandmere/vorlandmere-anv"},
    {"/var/log/vorlandmere", "/var/log/vorlandmere/vorlandmere-anv"},
    {"/run/vorlandmere", "/run/vorlandmere-anv"},
};

// Whether an old path may end right before `rest`.
bool path_ends_before(std::string_view rest) {
    // Keeps a longer name from matching: in "/var/lib/vorlandmere-data" the old path is followed
    // by "-", so it is left alone. A slash is accepted, which lets paths below an old folder be
    // rewritten too.
    if (rest.empty()) return true;
    char c = rest[0];
    if (c == '"' || c == '\'' || c == ',' || c == '/' || c == ']') return true;
    auto d = utf8::decode_at(rest, 0);
    return d.valid && utf8::is_white_space(d.cp);
}

}  // namespace

// Works on one line at a time, with in_block carrying the state between calls because the list may
// span several lines. The caller must start with false and pass the lines in order.
std::string rename_admin_group(std::string_view line, bool& in_block) {
    if (utf8::trim_start(line).starts_with("grupos_administradores")) in_block = true;
    if (!in_block) return std::string(line);
    // Cleared for the next line only; the current one is still processed below, so a list that
    // opens and closes on one line is handled.
    if (line.find(']') != std::string_view::npos) in_block = false;
    // The quotes are part of the match, so a longer name such as "vorlandmere-anv" is not changed.
    const std::string_view old_name = "\"vorlandmere\"";
    // Taking front() requires the default group list to have at least one entry.
    const std::string new_name = "\"" + general_default().grupos_administradores.front() + "\"";
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at; (at = line.find(old_name, pos)) != std::string_view::npos; pos = at + old_name.size()) {
        out.append(line.substr(pos, at - pos));
        out += new_name;
    }
    out.append(line.substr(pos));
    return out;
}

// Works in two passes: paths are replaced across the whole text first, then the result is read
// line by line for the group name.
std::string rewrite_config_paths(std::string_view text) {
    std::string paths;
    paths.reserve(text.size() + 64);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string_view here = text.substr(pos);
        const PathPair* hit = nullptr;
        for (const PathPair& p : kPathPairs) {
            if (!here.starts_with(p.old_path)) continue;
            std::string_view rest = here.substr(p.old_path.size());
            if (!path_ends_before(rest)) continue;
            // substr throws when its offset is past the end, so a new path in the table must not
            // be shorter than its old one.
            std::string_view more = p.new_path.substr(p.old_path.size());
            // Skips a path that is already new. In "/var/lib/vorlandmere/vorlandmere-anv/x" the
            // old path matches, but what follows starts with "/vorlandmere-anv"; replacing it
            // would nest the folder once more on each run.
            if (p.new_path.starts_with(p.old_path) && rest.starts_with(more)) continue;
            hit = &p;
            break;
        }
        if (hit) {
            paths += hit->new_path;
            // Continues after the old path in the input, so the replacement itself is not scanned
            // again.
            pos += hit->old_path.size();
        } else {
            // Steps over a whole character, and at least one byte so that the loop always
            // advances.
            std::size_t len = std::max<std::size_t>(1, utf8::decode_at(text, pos).len);
            paths.append(text.substr(pos, len));
            pos += len;
        }
    }

    std::string out;
    bool in_block = false;
    std::string_view rest = paths;
    bool first = true;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A carriage return before a line feed is dropped, so CRLF line ends come out as LF and
        // count as a change.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Line feeds go before each line but the first, and a final one is restored after the
        // loop: "a\nb\n" gives "a", "\nb" and then "\n". Text with nothing to change thus comes
        // back identical, which the caller's comparison relies on.
        if (!first) out += '\n';
        first = false;
        out += rename_admin_group(line, in_block);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (!paths.empty() && paths.back() == '\n') out += '\n';
    return out;
}

// Returns true when the source was dealt with, and false when it is missing or something stays
// behind. Results go into the report, except that a source that can't be examined gives false
// without an entry. folder_mode applies to the parent folders created on the way.
bool merge_dir_into(const std::string& src, const std::string& dst, uint32_t folder_mode, MigrationReport& report) {
    struct stat ss;
    if (::lstat(src.c_str(), &ss) != 0) return false;
    // lstat sees the link itself, so a symbolic link is reported and left in place and its target
    // is not moved.
    if (S_ISLNK(ss.st_mode)) {
        report.not_migrated.push_back(t("migr.symlink_skipped", {{"path", shown(src)}}));
        return false;
    }
    std::string parent = parent_of(dst);
    if (auto made = create_directories(parent, folder_mode); made.is_err()) {
        report.not_migrated.push_back(shown(parent) + ": " + err_text(made.error().code));
        return false;
    }
    struct stat ds;
    // Nothing at the destination means a whole folder tree can move with one rename. Across file
    // systems rename fails, which is reported while the source stays where it is.
    if (::lstat(dst.c_str(), &ds) != 0) {
        if (::rename(src.c_str(), dst.c_str()) != 0) {
            report.not_migrated.push_back(
                t("migr.move_failed", {{"from", shown(src)}, {"to", shown(dst)}, {"error", err_text(errno)}}));
            return false;
        }
        report.migrated.push_back(arrow(src, dst));
        return true;
    }
    if (S_ISREG(ss.st_mode) && S_ISREG(ds.st_mode)) {
        std::string how;
        int rc;
        if (same_content(src, dst, ss, ds)) {
            // Times are compared in whole seconds and a tie keeps the destination: with 100 on
            // both sides the source is deleted, and only a source at 101 or later would replace
            // it.
            how = t("migr.same");
            rc = ::unlink(src.c_str());
        } else if (ds.st_mtim.tv_sec >= ss.st_mtim.tv_sec) {
            how = t("migr.kept_newer_dest");
            rc = ::unlink(src.c_str());
        } else {
            how = t("migr.kept_newer_source");
            rc = ::rename(src.c_str(), dst.c_str());
        }
        if (rc != 0) {
            report.not_migrated.push_back(arrow(src, dst) + ": " + err_text(errno));
            return false;
        }
        report.migrated.push_back(t("migr.file_result", {{"from", shown(src)}, {"to", shown(dst)}, {"how", how}}));
        return true;
    }
    if (S_ISDIR(ss.st_mode) && S_ISDIR(ds.st_mode)) {
        DIR* d = ::opendir(src.c_str());
        if (!d) {
            report.not_migrated.push_back(shown(src) + ": " + err_text(errno));
            return false;
        }
        // The names are collected before anything moves, because changing a folder while readdir
        // is walking it can make entries appear or vanish.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(d);
        bool all = true;
        // The recursive call stands before "&& all" so that it runs for each entry, even after an
        // earlier one has failed.
        for (const auto& name : names) all = merge_dir_into(src + "/" + name, dst + "/" + name, folder_mode, report) && all;
        if (!all) return false;
        // rmdir removes only an empty folder, so anything added to the source in the meantime is
        // not lost.
        if (::rmdir(src.c_str()) == 0) report.migrated.push_back(t("migr.merged", {{"from", shown(src)}, {"to", shown(dst)}}));
        return true;
    }
    // A file facing a folder, for example: neither side is touched.
    report.not_migrated.push_back(t("migr.types_differ", {{"from", shown(src)}, {"to", shown(dst)}}));
    return false;
}

// The root is put before each path, so a tree mounted elsewhere can be migrated as well as the
// running system.
MigrationReport migrate_layout(const std::string& root) {
    MigrationReport report;
    const std::string old_config = join(root, kOldConfig);
    const std::string new_config = join(root, kDefaultConfigPath);

    // 1. The configuration source: the old file, else a package manager's
    // saved copy of it. A saved copy only fills an empty place: once a
    // configuration is in place (moved by an earlier run or written by the
    // administrator) a stale copy must never win over it by its later time,
    // so every copy then stays where it is and is reported.
    std::string source;
    if (exists(old_config)) source = old_config;
    struct stat in_place;
    // Uses lstat, so even a dangling symbolic link counts as a configuration in place and blocks
    // the saved copies.
    const bool config_in_place = ::lstat(new_config.c_str(), &in_place) == 0;
    for (const char* suffix : {".rpmsave", ".dpkg-old"}) {
        std::string copy = old_config + suffix;
        if (!exists(copy)) continue;
        // The first suffix wins: if both copies exist and nothing else does, ".rpmsave" becomes
        // the source and ".dpkg-old" is reported as kept.
        if (source.empty() && !config_in_place) {
            source = copy;
        } else {
            report.migrated.push_back(t("migr.kept_package_copy", {{"path", shown(copy)}}));
        }
    }

    // 2, 3. Move it, then rewrite its old paths and group name.
    if (!source.empty() && merge_dir_into(source, new_config, 0755, report)) {
        // Runs only when the move in this run succeeded, so a configuration that was already in
        // place does not have its paths rewritten here.
        if (auto text = read_text(new_config)) {
            std::string rewritten = rewrite_config_paths(*text);
            // Without a difference the file is not written, and keeps its inode and time.
            if (rewritten != *text) {
                if (int e = replace_config(new_config, rewritten)) {
                    report.not_migrated.push_back(t("migr.paths_update_failed", {{"path", shown(new_config)}, {"error", err_text(e)}}));
                } else {
                    report.migrated.push_back(t("migr.paths_updated", {{"path", shown(new_config)}}));
                }
            }
        }
    }

    // 4. The old package's factory copies.
    for (const char* suffix : {".rpmnew", ".dpkg-dist", ".dpkg-new"}) {
        std::string copy = old_config + suffix;
        struct stat st;
        // Only regular files are deleted; a missing copy or a folder with that name is skipped
        // without a report.
        if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(copy.c_str()) == 0) {
            report.migrated.push_back(t("migr.removed_factory_config", {{"path", shown(copy)}}));
        } else {
            report.not_migrated.push_back(shown(copy) + ": " + err_text(errno));
        }
    }

    // 5. The previous default update address.
    if (auto text = read_text(new_config)) {
        // This step does not depend on a move in this run, so it also reaches a configuration that
        // was already in place. The file is read again to include the path edits made above.
        std::string replaced;
        if (replace_previous_url(*text, replaced)) {
            const std::string url = updates_default().url;
            if (int e = replace_config(new_config, replaced)) {
                report.not_migrated.push_back(t("migr.updates_url_failed", {{"path", shown(new_config)}, {"error", err_text(e)}}));
            } else {
                report.migrated.push_back(t("migr.updates_url", {{"path", shown(new_config)}, {"url", url}}));
            }
        }
    }

    // 6, 7. Rules and state folders.
    merge_dir_into(join(root, kOldRules), join(root, kNewRules), 0755, report);
    // Only these folders are moved, by name, since the new state folder may itself lie inside the
    // old one, as the path table shows for /var/lib/vorlandmere.
    for (const char* name : {"signatures", "quarantine", "firewall", "telemetria", "console"})
        merge_dir_into(join(root, kOldState) + "/" + name, join(root, kNewState) + "/" + name, 0755, report);

    // 8. Event logs and their rotated copies.
    const std::string logs = join(root, kOldLogs);
    // A log folder that can't be opened, or doesn't exist, skips the step.
    if (DIR* d = ::opendir(logs.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            bool take = name == kEventsLog;
            if (!take && name.starts_with(std::string(kEventsLog) + ".")) {
                take = true;
                // Rotated copies end in a number: "events.jsonl.12" is taken, "events.jsonl.gz" is
                // not.
                for (char c : name.substr(kEventsLog.size() + 1)) take = take && c >= '0' && c <= '9';
            }
            if (take) names.emplace_back(name);
        }
        ::closedir(d);
        // Moving starts only after the listing is closed, because the new log folder is created
        // inside the one that was being read. It gets 0750 if created here, tighter than the 0755
        // used for the other folders.
        for (const auto& name : names) merge_dir_into(logs + "/" + name, join(root, kNewLogs) + "/" + name, 0750, report);
    }
    return report;
}

}  // namespace vorlandmere::config
