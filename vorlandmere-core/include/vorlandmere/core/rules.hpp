// YARA rules: the compiled rule set an engine shares between threads, and
// matching one buffer into detections with a per-thread scanner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/core/digests.hpp"

namespace vorlandmere::core {

// A rule's metadata value as typed by the compiler.
using MetaValue = std::variant<bool, int64_t, std::string>;

struct CompiledRule {
    std::string identifier;
    bool is_private = false;
    std::vector<std::pair<std::string, MetaValue>> meta;
};

// A compiled, read-only rule set. Shared by reference; per-thread scanners
// keep it alive for as long as they refer to it.
//
// Built with the prefilter, the set is also held as pieces: the rules that
// run on every buffer, and the same with the gated rules of the groups a
// buffer selects; a group is selected for a buffer that holds one of its
// literals and its file-type magic. Every buffer gets at most one pass of
// the rule engine: over the rules that run on every buffer when no group is
// selected, over those and the selected groups' when that selection has
// its piece, and over the whole set otherwise (or when the selection is too
// large a share of the set to be held apart). Matches are the same as the
// whole set's, in the whole set's order.
class RuleSet {
public:
    ~RuleSet();
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;

    std::size_t rule_count() const;
    // Every compiled rule with its metadata, in compilation order.
    std::vector<CompiledRule> list_rules() const;
    // Rules left out of the pass over a buffer that holds none of their
    // required literals or not their magic (0 without a prefilter).
    std::size_t gated_rule_count() const;
    // Groups of gated rules (0 without a prefilter).
    std::size_t group_count() const;
    // The most selection pieces that were ever being compiled at once (for
    // tests and benchmarks).
    std::size_t most_pieces_compiling() const;
    // The digests (DigestKind) a scan reads for the rules that compare a
    // whole buffer's digest with constants: those are answered beside the
    // rule engine, from the digests a scan computes once per buffer.
    unsigned digest_kinds() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    friend class RuleCompiler;
    explicit RuleSet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Compiles sources, each in its own namespace.
class RuleCompiler {
public:
    RuleCompiler();
    ~RuleCompiler();
    RuleCompiler(const RuleCompiler&) = delete;
    RuleCompiler& operator=(const RuleCompiler&) = delete;

    // Adds one source under the namespace `name`, compiled by build().
    void add_source(std::string_view name, std::string_view text);
    // Builds the rule set (once, after the sources), by default with the
    // prefilter in `groups` literal groups; the matches are the same either
    // way. The piece of a selection (the groups a buffer selects) is made
    // once that selection has been made `piece_after` times, or by buffers
    // of as many times 32 KiB (until then the whole set runs; a piece costs
    // a compile, and pays for it over a few hundred buffers or one large
    // one), for at most `max_pieces` selections (each piece holds the always
    // rules again, and each thread that runs it a scanner of its own), two
    // compiling at once; large buffers whose selections find no room left
    // earn a couple of covering pieces, for the groups they select most. The error is the first fault of the sources in
    // their order, as the compiler words it ("<origin>(<line>): <message>").
    static constexpr uint32_t kPieceAfter = 256;
    static constexpr uint32_t kMaxPieces = 4;
    Result<std::shared_ptr<const RuleSet>, std::string> build(bool with_prefilter = true, std::size_t groups = 16,
                                                              uint32_t piece_after = kPieceAfter,
                                                              uint32_t max_pieces = kMaxPieces);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Matches the rule set over `bytes` within `time_limit`. Detections are of
// kind rule, sorted by name; "pua" rules only with `detect_pua`; rules named
// by a matching rule's `deriva_de` are dropped. The error is the scanner's
// display text (the time-out among them). The buffer's digests come from
// `digests` when given (it must be of `bytes`), else are computed here
// when the set needs them.
Result<std::vector<records::Detection>, std::string> rule_scan(const std::shared_ptr<const RuleSet>& rules,
                                                      std::string_view bytes,
                                                      std::chrono::nanoseconds time_limit, bool detect_pua,
                                                      BufferDigester* digests = nullptr);

// The rule engine's passes over buffers and the scanners made for them, on
// the calling thread since it started (for tests and benchmarks).
struct RulePassCounts {
    uint64_t passes = 0;        // every pass, over any piece of a set
    uint64_t whole_passes = 0;  // passes over a whole set
    uint64_t group_passes = 0;  // passes over the always rules and the selected groups'
    uint64_t lone_rules = 0;    // the rules of the pieces made for one buffer's pass alone
    uint64_t scanners_made = 0;
};
RulePassCounts rule_pass_counts();

// The text a YARA error code is shown with.
std::string yara_error_text(int code);

}  // namespace vorlandmere::core
