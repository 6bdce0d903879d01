// Moves an installation of the older single-folder layout into the current
// one: configuration file (or the copy a package manager left), its old
// paths and administrator group, factory copies, the previous default update
// address, the rules folder, the state folders and the event logs. Every
// path on disk is the root prefix joined with a fixed path, so it can run
// under a test folder. Never fails as a whole: each failure is an entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::config {

struct MigrationReport {
    std::vector<std::string> migrated;      // what was done, in order
    std::vector<std::string> not_migrated;  // what failed or was refused; it stays in place
    bool operator==(const MigrationReport&) const = default;
};

// SHA-256 (lowercase hex) of the previous default update address, which a
// configuration still carrying it is recognised by.
inline constexpr std::string_view kPreviousUpdatesUrlSha256 =
    "cbb053b04855f59acad704e995fe002fd719628d56e5f55b981704a99b78ef87";

MigrationReport migrate_layout(const std::string& root);

// Brings `src` to `dst` (a rename, a merge of folders, or the newer of two
// files); true when nothing of the source is left to migrate.
bool merge_dir_into(const std::string& src, const std::string& dst, uint32_t folder_mode, MigrationReport& report);

// Old paths to new ones, and the old administrator group to the new name,
// as plain text (comments and strings alike).
std::string rewrite_config_paths(std::string_view text);
std::string rename_admin_group(std::string_view line, bool& in_block);

}  // namespace vorlandmere::config
