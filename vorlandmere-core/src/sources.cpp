/*
 * Gathers rule and hash sources from two folders into one RuleSources: first the signatures
 * folder, with signed bundles and, when the settings allow it, plain files, then the local rules
 * folder. Plain files go through an ownership check tied to the opened file; bundles are parsed
 * with the given keys and merged by entry name. Both routes end in classify_source, which sorts
 * texts by extension. A file that cannot be used becomes a warning and the reading goes on, so
 * callers look in the result for problems.
 */
#include "vorlandmere/core/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::core {

namespace {

std::string last_component(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// File names and paths in messages: invalid UTF-8 replaced.
std::string shown(std::string_view path) { return utf8::decode_lossy(path); }

enum class Trusted { Yes, Unsafe, Error };

// Owned by root, not writable by group or others, not a symbolic link.
bool safe_status(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0 && !S_ISLNK(st.st_mode); }

// Opens a file without following a symbolic link in its last component,
// checks the opened file itself (so it cannot be swapped between the check
// and the read) and reads it as UTF-8 text.
struct CheckedRead {
    Trusted trust = Trusted::Error;
    int error = 0;
    std::string text;
};

// The default trust is Error, so a failing step only has to set the errno value; Unsafe is set
// where the owner, the mode or a link is the reason. The text is filled in only together with Yes.
CheckedRead read_checked(const std::string& path) {
    CheckedRead r;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 || !safe_status(lst)) {
        r.trust = Trusted::Unsafe;
        return r;
    }
    // O_NOFOLLOW makes a link put in place after the lstat fail with ELOOP, and O_NONBLOCK keeps
    // the open of a FIFO without a writer from hanging.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f) {
        r.trust = errno == ELOOP ? Trusted::Unsafe : Trusted::Error;
        r.error = errno;
        return r;
    }
    struct stat st;
    if (::fstat(f.get(), &st) != 0) {
        r.error = errno;
        return r;
    }
    // Matching device and inode show that the opened file is the one lstat saw. A replacement is
    // refused even when root owns it too.
    if (!safe_status(st) || st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) {
        r.trust = Trusted::Unsafe;
        return r;
    }
    // A directory can be opened read-only without error, so it is sorted out here before any
    // reading.
    if (S_ISDIR(st.st_mode)) {
        r.error = EISDIR;
        return r;
    }
    auto text = read_all(f.get());
    if (text.is_err()) {
        r.error = text.error();
        return r;
    }
    // Bad UTF-8 has no errno of its own; EILSEQ lets the caller format it like any other system
    // error.
    if (!utf8::is_valid(*text)) {
        r.error = EILSEQ;
        return r;
    }
    r.trust = Trusted::Yes;
    r.text = std::move(text).value();
    return r;
}

void warn(RuleSources& out, std::string_view key, i18n::Args args) { out.warnings.push_back(i18n::t(key, args)); }

// Reads one plain rule or hash file that must pass the ownership checks; on
// success files it under `name`.
void take_checked_file(RuleSources& out, const std::string& path, std::string name, std::string_view ext, bool local) {
    CheckedRead r = read_checked(path);
    if (r.trust == Trusted::Unsafe) {
        warn(out, "engine.sources.unsafe_owner", {{"path", shown(path)}});
        return;
    }
    if (r.trust == Trusted::Error) {
        warn(out, "engine.sources.unreadable_file", {{"path", shown(path)}, {"error", os_error_text(r.error)}});
        return;
    }
    classify_source(out, std::move(name), ext, std::move(r.text), local);
}

struct KeptBundle {
    std::string file;
    Bundle bundle;
};

// Works in two passes: all bundles are read into `kept` first, then merged. `kept` must not grow
// during the merge, because `merged` and `index` hold pointers and views into it.
void read_signature_dir(RuleSources& out, const config::Engine& settings, std::span<const Ed25519PublicKey> keys) {
    auto listing = list_dir_sorted(settings.signatures_dir);
    if (listing.is_err()) {
        out.dir_error = os_error_text(listing.error().code);
        return;
    }
    std::vector<KeptBundle> kept;
    for (const std::string& path : *listing) {
        std::string_view ext = path_extension(path);
        std::string file = shown(last_component(path));
        if (ext == "hdb" || ext == "yar" || ext == "yara") {
            if (!settings.allow_unsigned_signatures) {
                warn(out, "engine.sources.unsigned_ignored", {{"path", shown(path)}});
                continue;
            }
            // Rules run as root: a plain file must be as well guarded as
            // the custom rules folder.
            take_checked_file(out, path, file, ext, false);
        } else if (ext == "esig") {
            auto data = read_file(path);
            if (data.is_err()) {
                out.rejected.push_back(file);
                warn(out, "engine.sources.rejected", {{"path", shown(path)}, {"error", os_error_text(data.error().code)}});
                continue;
            }
            auto bundle = parse_bundle(*data, keys);
            if (bundle.is_err()) {
                out.rejected.push_back(file);
                warn(out, "engine.sources.rejected", {{"path", shown(path)}, {"error", bundle_error_text(bundle.error())}});
                continue;
            }
            // Serial and date are copied before the next statement moves the bundle away; the two
            // lines cannot change places.
            out.bundles.push_back(BundleStatus{file, bundle->serial, bundle->created});
            kept.push_back(KeptBundle{file, std::move(bundle).value()});
        }
    }

    // Each entry name is taken from the bundle with the highest serial; on
    // equal serials from the first in folder order.
    struct Merged {
        const std::string* file;
        uint32_t serial;
        const BundleEntry* entry;
    };
    std::vector<Merged> merged;
    std::map<std::string_view, std::size_t> index;
    for (const auto& kb : kept) {
        for (const auto& e : kb.bundle.entries) {
            // A newer entry takes over the slot of the older one. With a.yar in serial 5 and then
            // in serial 7, slot 0 first points to 5 and is then overwritten with 7, while the
            // order of names stays. A name repeated within one bundle keeps its first entry, as
            // the serials are equal.
            auto it = index.find(e.name);
            if (it == index.end()) {
                index.emplace(e.name, merged.size());
                merged.push_back(Merged{&kb.file, kb.bundle.serial, &e});
            } else if (kb.bundle.serial > merged[it->second].serial) {
                merged[it->second] = Merged{&kb.file, kb.bundle.serial, &e};
            }
        }
    }
    for (const auto& m : merged) {
        std::string_view ext = path_extension(m.entry->name);
        // This check comes after the merge, so a winning entry with bad UTF-8 is dropped with a
        // warning and no older bundle's entry steps in for it.
        if (!utf8::is_valid(m.entry->data)) {
            warn(out, "engine.sources.not_utf8", {{"bundle", *m.file}, {"file", m.entry->name}});
            continue;
        }
        classify_source(out, *m.file + ":" + m.entry->name, ext, m.entry->data, false);
    }
}

void read_local_dir(RuleSources& out, const std::string& dir) {
    struct stat st;
    // stat follows links: a missing folder or a non-directory is passed over silently, while a
    // link to a folder gets past this line and is refused by the lstat below with a warning.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    struct stat lst;
    if (::lstat(dir.c_str(), &lst) != 0 || !safe_status(lst)) {
        warn(out, "engine.sources.unsafe_owner", {{"path", shown(dir)}});
        return;
    }
    auto listing = list_dir_sorted(dir);
    if (listing.is_err()) {
        warn(out, "engine.sources.unreadable_dir", {{"path", shown(dir)}, {"error", os_error_text(listing.error().code)}});
        return;
    }
    for (const std::string& path : *listing) {
        std::string_view ext = path_extension(path);
        if (ext != "yara" && ext != "hdb" && ext != "yar") continue;
        take_checked_file(out, path, "local:" + shown(last_component(path)), ext, true);
    }
}

}  // namespace

// The result is a view into `path`, so it lives only as long as the caller's string. "/a/b.tar.gz"
// gives "gz"; "/a/.hdb", "/a/b" and "/a/b." give an empty view. Case is kept, so "HDB" does not
// match "hdb" in the callers.
std::string_view path_extension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name.substr(dot + 1);
    if (!utf8::is_valid(ext)) return {};
    return ext;
}

// Texts with another extension are dropped without a warning. `local` matters for rules alone;
// hash lists from both folders share one list.
void classify_source(RuleSources& out, std::string name, std::string_view extension, std::string text, bool local) {
    if (extension == "hdb") {
        out.hash_lists.push_back(RuleSource{std::move(name), std::move(text)});
    } else if (extension == "yar" || extension == "yara") {
        (local ? out.local_rules : out.rules).push_back(RuleSource{std::move(name), std::move(text)});
    }
}

Result<std::vector<std::string>, OsError> list_dir_sorted(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err(OsError{errno, dir});
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    // Sorting makes the result independent of the order readdir gives, which the tie between
    // bundles of equal serial relies on.
    std::sort(names.begin(), names.end());
    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (auto& n : names) n = prefix + n;
    return names;
}

RuleSources collect_rule_sources(const config::Engine& settings, std::span<const Ed25519PublicKey> keys) {
    RuleSources out;
    read_signature_dir(out, settings, keys);
    read_local_dir(out, settings.local_rules_dir);
    return out;
}

RuleSources collect_rule_sources(const config::Engine& settings) {
    auto keys = trusted_keys();
    return collect_rule_sources(settings, keys);
}

}  // namespace vorlandmere::core
