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
    // `bytes` holds a regular expression of the literal search (a hex
    // string with wildcards and jumps) every match of the string matches.
    bool pattern = false;
    uint32_t bits = 0;  // of a pattern: how many bits of a match it fixes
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

// A gate that one literal hit does not open: at least `threshold` of the
// members (each a string's forms, one of which every match of it holds)
// must be in the buffer ("3 of them", "$a and $b"), and the buffer must be
// shorter than `max_size` when that is not 0 ("filesize < 200KB").
struct PrefilterNeed {
    uint32_t threshold = 1;
    uint64_t max_size = 0;
    std::vector<std::vector<PrefilterLiteral>> members;
    bool operator==(const PrefilterNeed&) const = default;
};

// Where one source's pieces of text lie, for writing a piece of the set.
struct PrefilterSourceLayout {
    struct Span {
        std::size_t begin = 0, end = 0;
        bool operator==(const Span&) const = default;
    };
    std::vector<Span> rules;  // in the order the compiler reads them
    struct Import {
        Span span;
        std::string module;
        bool operator==(const Import&) const = default;
    };
    std::vector<Import> imports;
    // Per rule, the imports (by index) its condition names.
    std::vector<std::vector<std::size_t>> imports_used;
    bool operator==(const PrefilterSourceLayout&) const = default;
};

// Per source, which of its rules a piece holds (by their order in it).
using PrefilterKept = std::vector<std::vector<uint8_t>>;

// One literal-gated rule of a group and what opens its own gate: one of
// its literals, or what one of its needs asks for.
struct PrefilterMember {
    uint32_t source = 0, rule = 0;
    std::vector<PrefilterLiteral> literals;
    std::vector<PrefilterNeed> needs;
    bool operator==(const PrefilterMember&) const = default;
};

// Gated rules compiled apart from the rest. A group is selected for a
// buffer only when the buffer holds its magic (when it has one) and, when
// it has literals or needs, one of the literals or what one need asks for;
// without either the magic alone decides.
struct PrefilterGroup {
    std::optional<PrefilterMagic> magic;
    std::vector<PrefilterLiteral> literals;
    std::vector<PrefilterNeed> needs;
    std::size_t members = 0;  // the gated rules it holds
    // A literal group that also holds the rules its magic alone gates (the
    // group before it with the same magic and no literals).
    bool with_magic_only = false;
    // The rules it needs: its members, the rules their conditions name (and
    // theirs), and their namespaces' global rules.
    PrefilterKept kept;
    // Its gated rules but those its magic alone gates.
    std::vector<PrefilterMember> gates;
    bool operator==(const PrefilterGroup&) const = default;
};

struct PrefilterPlan {
    std::vector<PrefilterGroup> groups;
    // What runs on every buffer: the rules no gate covers, with what they
    // need (as a group's kept rules). A source this reader did not
    // understand (no layout) runs whole in every piece.
    PrefilterKept always;
    std::vector<std::optional<PrefilterSourceLayout>> layout;
    // The rules left out of the always rules: those in a group, and those
    // that can never match (in no piece of their own).
    std::size_t gated_rules = 0;
    // Whether the always rules must run on every buffer: one of them has
    // no gate at all (or the plan gates nothing). Otherwise each has
    // literals one of which it cannot match without, too common to gate a
    // group but not in random bytes, and a buffer that selects no group
    // runs them only when it holds one of these.
    bool always_on_every_buffer = true;
    std::vector<PrefilterLiteral> always_literals;
    // Per source its rules read (none when not understood): the earlier
    // rules each one's condition names, and whether it is global.
    std::vector<std::vector<std::vector<uint32_t>>> names;
    std::vector<std::vector<uint8_t>> global;
    bool operator==(const PrefilterPlan&) const = default;
};

// Literals shorter than this hit too often to pay for the second pass.
inline constexpr std::size_t kMinPrefilterLiteral = 5;
// A longer literal gates by a window of this many of its bytes, itself
// rare: as selective, and the literal search takes a fraction of the
// memory to build that whole long literals take.
inline constexpr std::size_t kMaxPrefilterLiteral = 32;

// Whether a literal is rare enough in ordinary files to gate a rule: not a
// short run, not a short word of the kind text and binaries are full of
// ("format", "http://", "return"), not a short run of zero or 0xFF bytes,
// not a few bytes repeated ("----------"); white space around it counts
// for nothing.
// A rule whose strings have only such literals runs on every buffer.
bool prefilter_literal_is_strong(std::string_view bytes);

// Whether a literal, too common to gate a group, may still decide whether
// the always rules run: long enough that random bytes seldom hold it (a
// byte counts 8 bits, a letter of a caseless literal 7). Four bytes are in
// a buffer of some MiB of random bytes only now and then; a rule without
// such a literal would run on every buffer.
bool prefilter_literal_is_specific(const PrefilterLiteral& literal);
inline constexpr std::size_t kMinSpecificBits = 32;

// Plans the groups, at most `max_groups` literal groups per magic (and for
// the rules without one): fewer groups run more rules per literal hit, more
// groups select more of them for a buffer. Nothing is gated when two
// sources share a namespace (their rules could name one another across
// sources). The sources are read on up to `threads` threads at once; the
// plan is the same however many.
inline constexpr std::size_t kPlanThreads = 4;
PrefilterPlan plan_prefilter(const std::vector<std::pair<std::string, std::string>>& sources,
                             std::size_t max_groups, std::size_t threads = kPlanThreads);

// Adds to `kept` what its rules need: the rules they name (and theirs),
// and their namespaces' global rules.
void prefilter_close(const PrefilterPlan& plan, PrefilterKept& kept);

// Adds to `kept` the rules `other` holds (both of one plan's sources).
void prefilter_add(PrefilterKept& kept, const PrefilterKept& other);

// One rule as the reader reads it, for what reads its condition further.
struct PrefilterRuleText {
    std::string name;
    bool is_private = false, global = false;
    // The condition's tokens (a quoted text is `"`, its bytes in the
    // source) and where each lies in the source.
    std::vector<std::string> condition;
    std::vector<PrefilterSourceLayout::Span> spans;
};

// Over condition tokens [b, e): the index of the parenthesis closing the
// one at `open` (`e` when none does), and the parts the operator `op`
// joins outside parentheses.
std::size_t prefilter_closing(const std::vector<std::string>& tokens, std::size_t open, std::size_t e);
std::vector<std::pair<std::size_t, std::size_t>> prefilter_split(const std::vector<std::string>& tokens, std::size_t b,
                                                                 std::size_t e, std::string_view op);

// The rules of one source and the modules it imports; nothing when the
// reader does not understand the source.
std::optional<std::vector<PrefilterRuleText>> prefilter_read_rules(std::string_view source,
                                                                   std::vector<std::string>& imports);

// The sources of a piece: each source with only the rules `kept` names
// (every other rule blanked, line numbers kept) and only the imports those
// rules use; a source with no rule kept is left out, one without a layout
// goes whole.
std::vector<std::pair<std::string, std::string>> prefilter_piece_sources(
    const PrefilterPlan& plan, const std::vector<std::pair<std::string, std::string>>& sources, const PrefilterKept& kept);

}  // namespace vorlandmere::core
