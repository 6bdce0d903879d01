// The SHA-256 signature table: hash lists parsed in place into a compact,
// sorted digest table with shared records (names and categories kept once,
// in one arena), looked up by binary search.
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
    // A name and a category, each at an offset of `text_`, and a severity.
    struct Record {
        uint32_t name;
        uint32_t category;
        records::Severity severity;
    };
    std::string_view text_at(uint32_t at) const;
    uint32_t intern_record(std::string_view name, std::string_view category, records::Severity severity);

    std::vector<Entry> entries_;
    std::vector<Record> records_;
    std::string text_;  // length-prefixed texts
    // Loading only: open-addressed record indexes plus one (0 is empty), and
    // the categories by text.
    std::vector<uint32_t> slots_;
    std::map<std::string, uint32_t, std::less<>> categories_;
};

}  // namespace vorlandmere::core
