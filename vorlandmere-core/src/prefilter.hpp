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

struct PrefilterPlan {
    // The literals of every gated rule; a buffer holding none of them can
    // only match the reduced sources' rules.
    std::vector<PrefilterLiteral> literals;
    // The sources with each gated rule blanked out (line numbers kept).
    std::vector<std::pair<std::string, std::string>> reduced_sources;
    std::size_t gated_rules = 0;
};

// Literals shorter than this hit too often to pay for the second pass.
inline constexpr std::size_t kMinPrefilterLiteral = 4;

PrefilterPlan plan_prefilter(const std::vector<std::pair<std::string, std::string>>& sources);

}  // namespace vorlandmere::core
