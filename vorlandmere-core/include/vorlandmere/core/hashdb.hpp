// The SHA-256 signature table: hash lists parsed into a compact, sorted
// digest table with shared records, looked up by binary search.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {

// Reads a severity word of hash lists and rule metadata ("high", "alta",
// "crítica", ...): trimmed, ASCII letters lower-cased. Nothing for an empty
// word or one outside the table; callers then use high.
std::optional<records::Severity> parse_severity(std::string_view word);

struct HashRecord {
    std::string name;
    std::string category;
    records::Severity severity = records::Severity::High;
    auto operator<=>(const HashRecord&) const = default;
};

class HashDb {
public:
    HashDb() = default;

    // Adds every valid line of one hash list; returns how many lines were
    // invalid (comments and blank lines are neither stored nor counted).
    uint64_t add_list(std::string_view text);
    // Seals the table: sorts, keeps the first entry of a repeated digest and
    // drops the loading-only index. Called once after the last list.
    void finish();
    // Valid after finish(); allocates nothing unless there is a hit.
    std::optional<records::Detection> lookup(const Sha256Digest& digest) const;

    // Number of distinct digests (after finish()).
    std::size_t size() const { return entries_.size(); }
    std::size_t record_count() const { return records_.size(); }

private:
    struct Entry {
        Sha256Digest digest;
        uint32_t record;
    };
    std::vector<Entry> entries_;
    std::vector<HashRecord> records_;
    std::map<HashRecord, uint32_t> record_index_;
};

}  // namespace vorlandmere::core
