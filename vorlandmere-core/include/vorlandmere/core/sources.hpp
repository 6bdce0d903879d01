// Gathering the signature texts an engine is built from: the vendor's signed
// bundles (and, when allowed, plain files) in the signature folder, and the
// administrator's own rules in the custom rules folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/core/bundle.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

struct RuleSource {
    std::string name;  // origin: file name, "<bundle>:<entry>" or "local:<file>"
    std::string text;  // valid UTF-8
    bool operator==(const RuleSource&) const = default;
};

// A loaded signature bundle as the status shows it.
struct BundleStatus {
    std::string file;
    uint32_t serial = 0;
    uint64_t created = 0;
    bool operator==(const BundleStatus&) const = default;
};

struct RuleSources {
    std::vector<RuleSource> hash_lists;
    std::vector<RuleSource> rules;        // vendor rule sources
    std::vector<RuleSource> local_rules;  // custom rules folder
    std::vector<BundleStatus> bundles;
    std::vector<std::string> warnings;  // translated, in the order met
    std::vector<std::string> rejected;  // file names of refused bundles
    std::optional<std::string> dir_error;
};

// The extension of a path's last component ("hdb", "yar", ...), or empty
// when it has none or it is not valid UTF-8.
std::string_view path_extension(std::string_view path);

// Files a text by extension: "hdb" to hash lists, "yar"/"yara" to the local
// or vendor rules; anything else is dropped.
void classify_source(RuleSources& out, std::string name, std::string_view extension, std::string text, bool local);

// The folder's entries as full paths, sorted by name; entries that fail while
// listing are skipped.
Result<std::vector<std::string>, OsError> list_dir_sorted(const std::string& dir);

// Reads `signatures_dir`, `local_rules_dir` and `allow_unsigned_signatures`
// of the engine settings; never fails.
RuleSources collect_rule_sources(const config::Engine& settings, std::span<const Ed25519PublicKey> keys);
RuleSources collect_rule_sources(const config::Engine& settings);

}  // namespace vorlandmere::core
