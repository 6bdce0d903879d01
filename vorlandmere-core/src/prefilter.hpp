// The literal prefilter's plan: which rules can be left out of the rule
// pass on a buffer that holds none of their required literals.
//
// The rule sources are read a second time here, conservatively: a rule is
// gated only when its condition cannot be true unless one of its strings
// matched, and every such string has a fixed literal every match contains.
// Anything this reader does not understand leaves the rule ungated; a
// source it cannot read leaves all its rules ungated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlandmere::core {

// A byte sequence every match of some string contains.
struct PrefilterLiteral {
    std::string bytes;
    bool caseless = false;  // ASCII letters only, as the rule engine's nocase
    bool operator==(const PrefilterLiteral&) const = default;
    auto operator<=>(const PrefilterLiteral&) const = default;
};

// Bytes a buffer must hold at an offset for a rule to have any chance,
// read from a file-type test of its condition ("uint16(0) == 0x5A4D").
struct PrefilterMagic {
    uint32_t offset = 0;
    std::string bytes;
    bool operator==(const PrefilterMagic&) const = default;
    auto operator<=>(const PrefilterMagic&) const = default;
    bool in(std::string_view buffer) const {
        return buffer.size() >= offset + bytes.size() && buffer.compare(offset, bytes.size(), bytes) == 0;
    }
};

// A rule's name in the compiled set.
struct PrefilterRuleName {
    std::string ns, identifier;
    bool operator==(const PrefilterRuleName&) const = default;
    auto operator<=>(const PrefilterRuleName&) const = default;
};

// Gated rules compiled apart from the rest. A group runs over a buffer
// only when the buffer holds its magic (when it has one) and, when it has
// literals, one of them; without literals the magic alone decides.
struct PrefilterGroup {
    std::optional<PrefilterMagic> magic;
    std::vector<PrefilterLiteral> literals;
    // The sources it compiles: its members, and what they need to be
    // evaluated as in the whole set (their namespaces' imports and global
    // rules, the rules their conditions name).
    std::vector<std::pair<std::string, std::string>> sources;
    // The rules reported from this group; any other rule of it is a copy
    // made for evaluation, reported where it lives.
    std::vector<PrefilterRuleName> members;
};

struct PrefilterPlan {
    std::vector<PrefilterGroup> groups;
    // The sources with each gated rule blanked out (line numbers kept):
    // what runs on every buffer.
    std::vector<std::pair<std::string, std::string>> reduced_sources;
    // Every rule of the sources in the order the whole set compiles them,
    // for the sources this reader understood; nothing for the others,
    // whose rules all stay in the reduced sources, in their own order.
    std::vector<std::optional<std::vector<std::string>>> rule_names;
    std::size_t gated_rules = 0;
};

// Literals shorter than this hit too often to pay for the second pass.
inline constexpr std::size_t kMinPrefilterLiteral = 4;
// Plans the groups, at most `max_groups` literal groups per magic (and for
// the rules without one): fewer groups run more rules per literal hit, more
// groups run more rule passes over a buffer that hits many. Nothing is
// gated when two sources share a namespace (their rules could name one
// another across sources).
PrefilterPlan plan_prefilter(const std::vector<std::pair<std::string, std::string>>& sources,
                             std::size_t max_groups);

}  // namespace vorlandmere::core
