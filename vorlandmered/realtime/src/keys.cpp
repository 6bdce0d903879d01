/*
 * Records key files already on disk by device and inode, so that a later open under another name
 * is still recognised. The realtime start passes in the homes, drops those whose filesystem gets
 * no mark, and walks three fixed folders under each of the rest. It does so before the reader
 * thread exists, so the first event already meets a filled table.
 */
#include "vorlandmere/realtime/keys.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/procesos/secretos.hpp"

namespace vorlandmere::realtime {

namespace {

// Deep enough for GnuPG's folder and the signing folders; a deeper tree in
// a key folder is no key store.
constexpr int kMaxDepth = 8;

// A missing folder sets `ec`, so the loop is not entered and the count is 0. An error while
// advancing ends the walk but keeps what was recorded before it.
std::size_t remember_under(KeyInodes& keys, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    std::size_t found = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries directly in `folder` have depth 0, so a directory at depth 8 is still seen but
        // not entered.
        if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
        const std::string path = it->path().native();
        struct stat st {};
        // lstat does not follow links: a symbolic link is skipped instead of recording its target.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto kind = procesos::key_kind_of_path(path);
        if (kind == procesos::KeyKind::None) continue;
        keys.remember(st, kind);
        ++found;
        // At the limit `remember` drops new files, so walking on would add nothing.
        if (keys.size() >= KeyInodes::kMaxKeys) break;
    }
    return found;
}

}  // namespace

std::vector<std::string> user_homes() {
    std::vector<std::string> homes;
    std::set<std::string> seen;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        if (!pw->pw_dir || pw->pw_dir[0] != '/') continue;
        // Accounts sharing a home yield it once, at its first place in the user database.
        if (seen.insert(pw->pw_dir).second) homes.emplace_back(pw->pw_dir);
    }
    ::endpwent();
    return homes;
}

std::vector<std::string> homes_on_watched_filesystems(const std::vector<std::string>& homes,
                                                      const std::vector<mounts::MountEntry>& table,
                                                      const std::vector<std::string>& skip_fs_types,
                                                      const std::vector<std::string>& excluded) {
    std::vector<std::string> out;
    for (const auto& home : homes) {
        // The deepest mount holding the home; of several on one point, the
        // last, which hides the others.
        const mounts::MountEntry* holder = nullptr;
        for (const auto& e : table)
            if (path_starts_with(home, e.mount_point) &&
                (!holder || path_components(e.mount_point).size() >= path_components(holder->mount_point).size()))
                holder = &e;
        if (holder && mounts::should_watch_mount(*holder, skip_fs_types, excluded)) out.push_back(home);
    }
    return out;
}

std::size_t remember_existing_keys(KeyInodes& keys, const std::vector<std::string>& homes) {
    std::size_t found = 0;
    for (const auto& home : homes)
        for (const char* folder : {".ssh", ".gnupg/private-keys-v1.d", ".config/vorlandmere"})
            found += remember_under(keys, join_path(home, folder));
    return found;
}

}  // namespace vorlandmere::realtime
