// Libraries forced into programs ahead of their own: the system-wide preload
// list and LD_PRELOAD in the environment of every process. A preloaded
// library that the process really maps from a trusted system folder, through
// a file and folder only their owner may write, is accepted.
#include <sys/stat.h>

#include <array>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

// Compared as text, not as path components.
constexpr std::array<std::string_view, 6> kTrustedPrefixes = {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/opt/", "/app/"};
// The "=" belongs to the match, so a variable whose name merely begins with LD_PRELOAD is not
// taken.
constexpr std::string_view kPreloadVar = "LD_PRELOAD=";

// substr stops at the end of s, so a string shorter than a prefix simply compares unequal.
bool starts_with_any(std::string_view s, const auto& prefixes) {
    for (auto p : prefixes) {
        if (s.substr(0, p.size()) == p) return true;
    }
    return false;
}

// "/usr//lib/./x/../libfoo.so" -> "/usr/lib/libfoo.so"; names without a
// leading "/" are left as they are.
std::string normalize(std::string_view name) {
    if (name.empty() || name[0] != '/') return std::string(name);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes name.size() so that the piece after the last slash is handled too; start
    // then becomes size + 1 and ends the loop.
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const auto part = name.substr(start, slash - start);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped: "/../lib/a.so" gives
            // "/lib/a.so". Only text is worked on, so symbolic links are not resolved.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// A path that cannot be examined counts as writable, which makes suspicious() report the library.
// The mask covers the write bits of group and others: 0755 passes, 0775 does not.
bool writable_by_others(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || (st.st_mode & 022) != 0;
}

// Returns false only when every step succeeds: the library is found in the process's maps, lies
// under a trusted prefix, and neither its file nor its folder is writable by others.
bool suspicious(const RootkitOptions& o, int32_t pid, std::string_view raw_name) {
    const std::string base = join_path(o.proc_root, std::to_string(pid));
    auto maps = read_optional_text(base + "/maps");
    if (maps.is_err() || !*maps) return true;

    const std::string name = normalize(raw_name);
    const bool has_slash = name.find('/') != std::string::npos;
    std::optional<std::string_view> mapped;
    for (std::string_view line : text_lines(**maps)) {
        const auto fields = utf8::split_whitespace(line);
        // A mapping with a path has six fields, the path being the sixth; anonymous mappings have
        // fewer and are skipped.
        if (fields.size() < 6) continue;
        const std::string_view path = fields[5];
        bool match;
        if (has_slash) {
            match = path == name;
        } else {
            // A name without a slash is looked up by the loader in its search folders, so only the
            // last path component can be compared: "libfoo.so" matches "/usr/lib/libfoo.so".
            const auto slash = path.rfind('/');
            match = (slash == std::string_view::npos ? path : path.substr(slash + 1)) == name;
        }
        if (match) {
            mapped = path;
            break;
        }
    }
    if (!mapped) return true;  // named but not loaded
    if (!starts_with_any(*mapped, kTrustedPrefixes)) return true;

    // The file as the process sees it, through its own root.
    std::string_view rel = *mapped;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // With proc_root "/proc" and pid 42, "/usr/lib/libfoo.so" becomes
    // "/proc/42/root/usr/lib/libfoo.so". A process in a container or chroot may have a different
    // file at the same path.
    const std::string file = join_path(base + "/root", rel);
    if (writable_by_others(file)) return true;
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return true;
    // The folder matters as well as the file, since write access to it can be enough to put
    // another file under the same name.
    return writable_by_others(slash == 0 ? std::string("/") : file.substr(0, slash));
}

// The library names of one LD_PRELOAD value, split at ":" and " ".
std::vector<std::string_view> library_names(std::string_view value) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        // The end of the value acts as a last separator, and empty pieces are dropped: "a.so:
        // b.so" gives two names. The views point into value, which must outlive them.
        if (i == value.size() || value[i] == ':' || value[i] == ' ') {
            if (i > start) names.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    return names;
}

}  // namespace

CheckResult check_ld_preload(const RootkitOptions& o) {
    std::vector<Finding> findings;
    VL_TRY(auto file, read_text(join_path(o.etc_root, "ld.so.preload")));
    if (file) {
        // Entries of this file are reported as they stand, without the test suspicious() makes for
        // LD_PRELOAD.
        auto entries = trimmed_lines(*file);
        if (!entries.empty()) {
            findings.push_back(new_finding("ld_preload", records::Severity::High, t("rk.ld_preload.file.title"),
                                           t("rk.ld_preload.file.detail"), std::move(entries)));
        }
    }

    VL_TRY(auto pids, list_pids(o));
    std::vector<std::string> evidence;
    for (int32_t pid : pids) {
        auto environ = read_file(join_path(o.proc_root, std::to_string(pid) + "/environ"));
        // A process may end after it was listed, or its environment may be unreadable; it is
        // skipped and the scan goes on.
        if (environ.is_err()) continue;
        std::string_view rest = *environ;
        while (!rest.empty()) {
            const auto nul = rest.find('\0');
            const std::string_view piece = rest.substr(0, nul);
            // The last variable may lack its closing NUL; then the whole remainder is consumed, so
            // the loop ends.
            rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
            // The "<=" also passes over a variable set to nothing, which names no library.
            if (piece.size() <= kPreloadVar.size() || piece.substr(0, kPreloadVar.size()) != kPreloadVar) continue;
            const std::string value = utf8::decode_lossy(piece.substr(kPreloadVar.size()));
            for (std::string_view lib : library_names(value)) {
                if (suspicious(o, pid, lib)) {
                    // One suspicious library is enough: the evidence shows the whole value, so
                    // going on would only repeat it for the same variable.
                    evidence.push_back(pid_evidence(o.proc_root, pid, value));
                    break;
                }
            }
        }
    }
    if (!evidence.empty()) {
        const auto n = static_cast<int64_t>(evidence.size());
        findings.push_back(new_finding("ld_preload", records::Severity::Medium, t_plural("rk.ld_preload.env.title", n),
                                       t("rk.ld_preload.env.detail"), std::move(evidence)));
    }
    return findings;
}

}  // namespace vorlandmere::rootkit
