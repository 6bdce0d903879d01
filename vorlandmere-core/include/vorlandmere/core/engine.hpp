// The scan engine: hash table, compiled rules, document-safe names and
// limits, built whole by load_engine and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vorlandmere/core/bundle.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/core/hashdb.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/core/rules.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/core/sources.hpp"

namespace vorlandmere::core {

struct ScanLimits {
    std::chrono::nanoseconds timeout = std::chrono::seconds(120);
    uint64_t max_file_size = 0;  // bytes
    uint64_t max_files = 0;      // container entries and streams per scan
    uint64_t max_extracted = 0;  // bytes extracted per scan
    uint64_t max_ratio = 0;      // largest accepted expansion factor
    uint64_t stream_cap = UINT64_MAX;  // bytes one entry or stream may yield
    uint32_t max_depth = 0;      // nesting of UPX images and containers
    bool operator==(const ScanLimits&) const = default;
};

// mb_to_bytes (megabytes to bytes, saturating) is the configuration's own,
// in vorlandmere/config.hpp.

struct ScanEngine {
    HashDb hashes;
    std::vector<std::string> warnings;
    std::vector<BundleStatus> bundles;
    std::vector<std::string> rejected;
    std::optional<std::string> dir_error;
    ScanLimits limits;
    std::shared_ptr<const RuleSet> rules;  // absent: no rule matching
    std::set<std::string, std::less<>> document_safe_names;
    bool heuristics = true;
    bool detect_pua = true;

    std::size_t hash_signatures() const { return hashes.size(); }
    std::size_t rule_count() const { return rules ? rules->rule_count() : 0; }
    // The serial of the signatures in use: the largest among the bundles.
    uint32_t installed_serial() const;
};

ScanLimits limits_from_settings(const config::Engine& s);

// The text an engine error is shown with, in the current language.
std::string engine_error_text(const records::EngineError& e);

// Builds an engine from the settings. Fails only with a Rules error: a
// vendor source that does not compile. Every warning is kept and logged.
Result<ScanEngine, records::EngineError> load_engine(const config::Engine& settings, std::span<const Ed25519PublicKey> keys);
Result<ScanEngine, records::EngineError> load_engine(const config::Engine& settings);

// Builds the engine from sources already gathered.
Result<ScanEngine, records::EngineError> build_engine(RuleSources sources, const config::Engine& settings);

}  // namespace vorlandmere::core
