#include "vorlandmere/core/rules.hpp"

#include <hs/hs.h>
#include <malloc.h>
#include <yara.h>
#include <yara/compiler.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vorlandmere/core/hashdb.hpp"
#include "digest_rules.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "prefilter.hpp"
#include "spread.hpp"

namespace vorlandmere::core {

namespace {

// One compiled rule set among a set's pieces: the whole set, or part of it.
struct Piece {
    YR_RULES* rules = nullptr;
    // Per rule of the piece (by its place in its rules table): its place in
    // the whole set.
    std::vector<uint32_t> place;
    Piece() = default;
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    ~Piece() {
        if (rules) yr_rules_destroy(rules);
    }
};

// What a matching rule of the whole set reports, read from its metadata
// once, when the set is built.
struct Reported {
    std::string name, category;
    records::Severity severity = records::Severity::High;
    bool pua = false;
    uint32_t name_rank = 0;          // of its name among the set's names
    std::vector<uint32_t> drops;     // the name ranks its deriva_de names
};

// The literals of the groups that share one magic (or have none): a search
// over a buffer with that magic names the groups selected.
struct LiteralIndex {
    std::optional<PrefilterMagic> magic;
    hs_database_t* db = nullptr;
    // What a literal stands for: entries first[id] .. first[id + 1] - 1,
    // each a group (rules sharing a literal share a group), kAlwaysRules
    // for a literal of the always rules, or kNeedMember with the member of a
    // need (see RuleSet::Impl::needs) the literal is of. Each literal is in
    // the search once, whatever it stands for.
    std::vector<uint32_t> first, entries;
    LiteralIndex() = default;
    LiteralIndex(LiteralIndex&& o) noexcept
        : magic(std::move(o.magic)), db(std::exchange(o.db, nullptr)), first(std::move(o.first)), entries(std::move(o.entries)) {}
    LiteralIndex(const LiteralIndex&) = delete;
    ~LiteralIndex() {
        if (db) hs_free_database(db);
    }
};

constexpr uint32_t kAlwaysRules = UINT32_MAX;
constexpr uint32_t kNeedMember = uint32_t(1) << 31;

}  // namespace

// A selection's piece may hold at most this share of the set's rules
// (1 / kPieceShare); a larger selection runs the whole set.
constexpr std::size_t kPieceShare = 2;
// A selection also earns its piece once the buffers that made it add up to
// as many bytes as this many per use the piece is made after: a large file
// (a library of some MiB) pays for the compile on its own.
constexpr uint64_t kPieceBytesPerUse = 32 * 1024;
// At most this many different selections are counted; past them a new one
// runs the whole set.
constexpr std::size_t kMaxSelections = 4096;
// Buffers that run the whole set because their selections can get no piece
// (the pieces were used up when they earned one) earn a cover once they add
// up to as many bytes as this many pieces are earned by: one piece for the
// groups those buffers selected most, by bytes, so that the large libraries
// a scan meets late run a fraction of the set. At most kMaxCovers
// are made; each starts the count again.
constexpr uint64_t kCoverAfterPieces = 4;
constexpr uint32_t kMaxCovers = 2;
// A group goes in a cover when the buffers that ran the whole set with it
// selected are at least this share (1 / kCoverShare) of those buffers'
// bytes: a piece that runs more rules costs every buffer that runs it.
constexpr uint64_t kCoverShare = 16;

struct RuleSet::Impl {
    std::unique_ptr<Piece> whole;  // every rule; its places are its own
    std::vector<Reported> reported;  // per rule of the whole set

    // The rules whose whole-buffer digest disjuncts are answered here (by
    // place in the whole set), and the digests they read.
    std::vector<std::pair<uint32_t, std::vector<DigestNode>>> digest_rules;
    unsigned digest_kinds = 0;

    // The prefilter; without it every buffer gets the whole set.
    bool split = false;
    std::unique_ptr<Piece> always;  // the rules every piece holds
    // Whether a buffer that selects no group runs them whatever it holds,
    // or only when it holds one of their literals.
    bool always_on_every_buffer = true;
    struct Group {
        std::optional<PrefilterMagic> magic;
        bool by_literal = false;
        std::size_t own = 0;  // the rules it adds to the always rules
        uint32_t search = 0;  // of its literals, when it has any
        // Its literal-gated rules and what opens each one's own gate, by
        // literal (its place in the group's search).
        struct Gate {
            uint32_t source = 0, rule = 0;
            std::vector<uint32_t> literals;
            struct Need {
                uint32_t threshold = 1;
                uint64_t max_size = 0;
                std::vector<std::vector<uint32_t>> members;  // each a string's forms
            };
            std::vector<Need> needs;
        };
        std::vector<Gate> gates;
    };
    std::vector<Group> groups;
    std::size_t total = 0, always_rules = 0;  // rules the reader placed, and of them the always ones

    // The groups a buffer selects, sorted, and the piece for them: the
    // always rules with every selected group's. It is made once that
    // selection has been made often enough (or by enough bytes): a scan of
    // a few files never pays for compiling it, a scan of many gets it
    // early.
    struct Selection {
        // kNoRoom: the pieces were used up when it earned one; a cover
        // may still be made for it.
        enum State : int { kNotMade, kMaking, kMade, kNever, kNoRoom };
        std::atomic<int> state{kNotMade};
        std::atomic<uint32_t> uses{0};
        std::atomic<uint64_t> bytes{0};
        std::unique_ptr<Piece> piece;
        std::size_t slot = 0;  // of its scanners in each thread
        std::size_t rules = 0;  // in its piece
    };
    uint32_t piece_after = RuleCompiler::kPieceAfter;
    // At most this many selections get one (the first made often enough).
    uint32_t max_pieces = RuleCompiler::kMaxPieces;
    mutable std::atomic<uint32_t> pieces_made{0}, covers_made{0};
    // The pieces made, covers too: each has its slot of scanners.
    mutable std::atomic<uint32_t> slots_made{0};
    // Since the last cover: the bytes of the buffers that ran the whole set
    // because their selections can get no piece, and per group those of
    // them that selected it.
    mutable std::atomic<uint64_t> uncovered{0};
    std::unique_ptr<std::atomic<uint64_t>[]> uncovered_by_group;
    // The pieces compiling now, and the most that ever did at once.
    mutable std::atomic<uint32_t> compiling{0}, most_compiling{0};
    mutable std::mutex selections_mutex;
    mutable std::map<std::vector<uint32_t>, std::unique_ptr<Selection>> selections;
    // The selections whose piece is made, by size: a selection without a
    // piece of its own runs the smallest one that holds all its groups.
    mutable std::vector<std::pair<const std::vector<uint32_t>*, const Selection*>> made;
    std::vector<uint32_t> magic_only;  // the groups their magic alone selects
    // The groups' needs: a group is also selected when a buffer holds at
    // least `threshold` of a need's members (a literal of each) and is
    // shorter than `max_size` (when not 0). Per member, its need.
    struct Need {
        uint32_t threshold = 1;
        uint64_t max_size = 0;
        uint32_t group = 0;
    };
    std::vector<Need> needs;
    std::vector<uint32_t> member_need;
    std::vector<LiteralIndex> indexes;
    LiteralIndex always_patterns;  // of the always rules, when they have any
    std::size_t gated = 0;

    // What a selection's piece is made from.
    std::vector<std::pair<std::string, std::string>> sources;
    PrefilterPlan plan;
    std::unordered_map<std::string, uint32_t> places;  // rule key -> place in the whole set

    // A thread's scanners, by slot: the whole set, the always rules, then
    // each selection's piece in the order they were made.
};

namespace {

void ensure_yara() {
    static std::once_flag once;
    // The library stays initialised for the life of the process: per-thread
    // scanners may outlive any single owner.
    std::call_once(once, [] { yr_initialize(); });
}

// The thread's scanners (one per piece, made when the piece first runs)
// and search scratch, the rule set they were made for, and the buffers a
// pass reuses.
struct ScannerCache {
    std::shared_ptr<const RuleSet> rules;
    std::vector<YR_SCANNER*> scanners;
    hs_scratch_t* scratch = nullptr;
    std::vector<uint32_t> matched, dropped, kept, selected;
    // Of a buffer large enough to take a piece of its own: every literal
    // its searches found, as search << 32 | literal.
    std::vector<uint64_t> hits;
    ~ScannerCache() { reset(); }
    void reset() {
        for (auto* s : scanners)
            if (s) yr_scanner_destroy(s);
        if (scratch) hs_free_scratch(scratch);
        scanners.clear();
        scratch = nullptr;
        rules.reset();
    }
};

thread_local ScannerCache t_cache;
thread_local RulePassCounts t_counts;

// Of the buffer a thread is choosing for: which members of the set's needs
// it holds, and how many per need. Sized for the largest set seen, and all
// zero again after each buffer (the members seen are undone one by one).
struct NeedCounts {
    std::vector<uint8_t> seen;     // per member
    std::vector<uint32_t> count;   // per need
    std::vector<uint32_t> touched;  // the members seen in this buffer
};
thread_local NeedCounts t_needs;

// The groups a buffer selects, and the rules their piece would hold at
// most: past the share a piece may hold, the search stops and the whole set
// runs.
struct Picked {
    const RuleSet::Impl* set;
    std::vector<uint32_t>* groups;
    std::size_t rules = 0;
    // No group selected, the always rules alone decide (they may not run).
    bool too_many() const { return !groups->empty() && rules * kPieceShare > set->total; }
    void add(uint32_t group) {
        if (std::find(groups->begin(), groups->end(), group) != groups->end()) return;
        groups->push_back(group);
        rules += set->groups[group].own;
    }
};

struct HitContext {
    const LiteralIndex* index;
    Picked* picked;
    bool* always;
    std::size_t size;  // of the buffer
    std::vector<uint64_t>* hits;  // when they are kept
    uint64_t search;
};

int literal_found(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
    auto* c = static_cast<HitContext*>(context);
    if (c->hits) c->hits->push_back(c->search << 32 | id);
    for (uint32_t e = c->index->first[id]; e < c->index->first[id + 1]; ++e) {
        const uint32_t group = c->index->entries[e];
        if (group == kAlwaysRules) {
            *c->always = true;
        } else if (group & kNeedMember) {
            const uint32_t member = group & ~kNeedMember;
            NeedCounts& t = t_needs;
            if (t.seen[member]) continue;  // another form of the same string
            t.seen[member] = 1;
            t.touched.push_back(member);
            const uint32_t need = c->picked->set->member_need[member];
            const RuleSet::Impl::Need& n = c->picked->set->needs[need];
            if (n.max_size != 0 && c->size >= n.max_size) continue;
            if (++t.count[need] == n.threshold) c->picked->add(n.group);
        } else {
            c->picked->add(group);
        }
    }
    return c->picked->too_many() ? 1 : 0;
}

// A compiled set written out and read back: its memory then takes only
// what its rules need, not the compiler's working buffers (megabytes per
// set, which a set held in several pieces would pay many times over, and
// which even the whole set alone adds to a scan's peak).
YR_RULES* compacted(YR_RULES* rules) {
    struct Buffer {
        std::string bytes;
        std::size_t pos = 0;
    } buffer;
    YR_STREAM out{&buffer, nullptr, [](const void* ptr, size_t size, size_t count, void* user) -> size_t {
                      static_cast<Buffer*>(user)->bytes.append(static_cast<const char*>(ptr), size * count);
                      return count;
                  }};
    if (yr_rules_save_stream(rules, &out) != ERROR_SUCCESS) return rules;
    YR_STREAM in{&buffer, [](void* ptr, size_t size, size_t count, void* user) -> size_t {
                     auto* b = static_cast<Buffer*>(user);
                     if (size == 0) return 0;
                     const std::size_t n = std::min(count, (b->bytes.size() - b->pos) / size);
                     std::memcpy(ptr, b->bytes.data() + b->pos, n * size);
                     b->pos += n * size;
                     return n;
                 },
                 nullptr};
    YR_RULES* loaded = nullptr;
    if (yr_rules_load_stream(&in, &loaded) != ERROR_SUCCESS) return rules;
    yr_rules_destroy(rules);
    return loaded;
}

// The whole set and each piece have a compiler of their own, a few at
// once, so loading takes about the time of the whole set's compiler rather
// than of all of them in turn. Each compiler at work holds some megabytes
// of working memory (a literal search with thousands of long literals,
// tens): two at once keep the load's peak near the loaded set's size.
constexpr std::size_t kCompileThreads = 2;
// The load's searches and the always rules' piece, beside the whole set's
// compiler: the largest search takes most of the whole set's time, so it
// must not wait for the others, nor they for it (three at once leave the
// load's peak where two did: the whole set's compiler holds the most).
constexpr std::size_t kSearchThreads = 3;

YR_RULES* compile_sources(const std::vector<std::pair<std::string, std::string>>& sources) {
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
    bool failed = false;
    for (const auto& [name, text] : sources)
        if (yr_compiler_add_string(compiler, text.c_str(), name.c_str()) != 0) {
            failed = true;
            break;
        }
    YR_RULES* rules = nullptr;
    if (!failed && yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) rules = nullptr;
    yr_compiler_destroy(compiler);
    return rules ? compacted(rules) : nullptr;
}

hs_database_t* compile_literals(const std::vector<PrefilterLiteral>& literals) {
    std::vector<const char*> exprs;
    std::vector<std::size_t> lens;
    std::vector<unsigned> flags, ids;
    for (const auto& l : literals) {
        exprs.push_back(l.bytes.data());
        lens.push_back(l.bytes.size());
        flags.push_back(HS_FLAG_SINGLEMATCH | (l.caseless ? HS_FLAG_CASELESS : 0u));
        ids.push_back(static_cast<unsigned>(ids.size()));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                             HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return nullptr;
    }
    return db;
}

// Patterns of bytes, each reported once.
hs_database_t* compile_patterns(const std::vector<PrefilterLiteral>& patterns) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags, ids;
    for (const auto& p : patterns) {
        exprs.push_back(p.bytes.c_str());
        flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL | (p.caseless ? HS_FLAG_CASELESS : 0u));
        ids.push_back(static_cast<unsigned>(ids.size()));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, nullptr, &db,
                         &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return nullptr;
    }
    return db;
}

// A rule's key in the maps of a build: namespace and identifier.
std::string rule_key(const YR_RULE* rule) {
    std::string key = rule->ns->name;
    key += '\0';
    key += rule->identifier;
    return key;
}

// What each rule of the whole set reports when it matches.
std::vector<Reported> read_reported(YR_RULES* whole) {
    std::vector<Reported> out;
    std::vector<std::vector<std::string>> derived;
    const YR_RULE* rule;
    yr_rules_foreach(whole, rule) {
        Reported r;
        std::optional<std::string> name;
        r.category = "malware";
        std::vector<std::string> drops;
        const YR_META* meta;
        yr_rule_metas_foreach(rule, meta) {
            if (meta->type != META_TYPE_STRING || !meta->string) continue;
            std::string_view key = meta->identifier;
            if (key == "threat") name = meta->string;
            else if (key == "category") r.category = meta->string;
            else if (key == "severity") r.severity = parse_severity(meta->string).value_or(r.severity);
            else if (key == "deriva_de") drops.emplace_back(meta->string);
        }
        r.name = name.value_or(rule->identifier);
        r.pua = r.category == "pua";
        out.push_back(std::move(r));
        derived.push_back(std::move(drops));
    }
    std::map<std::string_view, uint32_t> ranks;
    for (const auto& r : out) ranks.emplace(r.name, 0);
    uint32_t next = 0;
    for (auto& [name, rank] : ranks) rank = next++;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].name_rank = ranks.at(out[i].name);
        for (const auto& d : derived[i])
            if (auto at = ranks.find(d); at != ranks.end()) out[i].drops.push_back(at->second);
    }
    return out;
}

// Each rule of a piece's place in the whole set; false when one has none.
bool place_rules(Piece& piece, const std::unordered_map<std::string, uint32_t>& places) {
    const YR_RULE* rule;
    yr_rules_foreach(piece.rules, rule) {
        auto at = places.find(rule_key(rule));
        if (at == places.end()) return false;
        piece.place.push_back(at->second);
    }
    return true;
}

int scan_callback(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
    if (message == CALLBACK_MSG_RULE_MATCHING) {
        auto* cache = static_cast<std::pair<const Piece*, std::vector<uint32_t>*>*>(user);
        const auto* rule = static_cast<const YR_RULE*>(data);
        cache->second->push_back(cache->first->place[std::size_t(rule - cache->first->rules->rules_table)]);
    }
    return CALLBACK_CONTINUE;
}

}  // namespace

std::string yara_error_text(int code) {
    switch (code) {
        case ERROR_SCAN_TIMEOUT: return "scan timed out";
        case ERROR_INSUFFICIENT_MEMORY: return "not enough memory";
        case ERROR_TOO_MANY_MATCHES: return "too many matches";
        case ERROR_EXEC_STACK_OVERFLOW: return "rule execution stack overflow";
        case ERROR_TOO_MANY_RE_FIBERS: return "regular expression too complex to evaluate";
        case ERROR_TOO_MANY_SCAN_THREADS: return "too many scan threads";
        default: return "YARA error " + std::to_string(code);
    }
}

RuleSet::RuleSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RuleSet::~RuleSet() = default;

std::size_t RuleSet::rule_count() const { return impl_->whole->rules->num_rules; }

unsigned RuleSet::digest_kinds() const { return impl_->digest_kinds; }

std::size_t RuleSet::gated_rule_count() const { return impl_->split ? impl_->gated : 0; }

std::size_t RuleSet::group_count() const { return impl_->split ? impl_->groups.size() : 0; }

std::size_t RuleSet::most_pieces_compiling() const { return impl_->most_compiling.load(); }

std::vector<CompiledRule> RuleSet::list_rules() const {
    std::vector<CompiledRule> out;
    const YR_RULE* rule;
    yr_rules_foreach(impl_->whole->rules, rule) {
        CompiledRule r;
        r.identifier = rule->identifier;
        r.is_private = RULE_IS_PRIVATE(rule);
        const YR_META* meta;
        yr_rule_metas_foreach(rule, meta) {
            MetaValue v;
            if (meta->type == META_TYPE_BOOLEAN) v = meta->integer != 0;
            else if (meta->type == META_TYPE_STRING) v = std::string(meta->string ? meta->string : "");
            else v = static_cast<int64_t>(meta->integer);
            r.meta.emplace_back(meta->identifier, std::move(v));
        }
        out.push_back(std::move(r));
    }
    return out;
}

struct RuleCompiler::Impl {
    std::vector<std::pair<std::string, std::string>> sources;  // namespace, text
    std::string origin;
    std::string first_error;
};

namespace {
void compiler_callback(int level, const char*, int line, const YR_RULE*, const char* message, void* user) {
    if (level != YARA_ERROR_LEVEL_ERROR) return;
    auto* impl = static_cast<RuleCompiler::Impl*>(user);
    if (impl->first_error.empty())
        impl->first_error = impl->origin + "(" + std::to_string(line) + "): " + (message ? message : "");
}

// Every source in one compiler, in order: the whole set, or the first
// error, named by its source's origin and line.
Result<YR_RULES*, std::string> compile_whole(RuleCompiler::Impl& impl) {
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return err(yara_error_text(ERROR_INSUFFICIENT_MEMORY));
    std::unique_ptr<YR_COMPILER, void (*)(YR_COMPILER*)> owned(compiler, yr_compiler_destroy);
    yr_compiler_set_callback(compiler, compiler_callback, &impl);
    impl.first_error.clear();
    for (const auto& [name, text] : impl.sources) {
        impl.origin = name;
        const int errors = yr_compiler_add_string(compiler, text.c_str(), name.c_str());
        if (errors > 0 || !impl.first_error.empty()) {
            if (impl.first_error.empty()) impl.first_error = impl.origin + ": " + yara_error_text(ERROR_SYNTAX_ERROR);
            return err(impl.first_error);
        }
    }
    YR_RULES* rules = nullptr;
    const int rc = yr_compiler_get_rules(compiler, &rules);
    if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
    return rules;
}
}  // namespace

RuleCompiler::RuleCompiler() : impl_(std::make_unique<Impl>()) { ensure_yara(); }

RuleCompiler::~RuleCompiler() = default;

void RuleCompiler::add_source(std::string_view name, std::string_view text) {
    impl_->sources.emplace_back(std::string(name), std::string(text));  // the compiler wants terminated strings
}

Result<std::shared_ptr<const RuleSet>, std::string> RuleCompiler::build(bool with_prefilter, std::size_t groups,
                                                                       uint32_t piece_after, uint32_t max_pieces) {
    std::vector<DigestRule> digest_rules = take_digest_rules(impl_->sources);
    const auto& sources = impl_->sources;
    auto set = std::make_unique<RuleSet::Impl>();
    set->piece_after = std::max<uint32_t>(piece_after, 1);
    set->max_pieces = max_pieces;

    // The whole set beside the plan and what it needs first: the always
    // rules and the literal searches. The whole set's faults are the set's;
    // a piece or search that does not build leaves the set without the
    // prefilter. The groups' pieces are made when scans need them.
    Result<YR_RULES*, std::string> whole = err(std::string());
    std::optional<PrefilterPlan> plan;
    std::unique_ptr<Piece> always;
    std::vector<std::pair<std::optional<PrefilterMagic>, std::vector<PrefilterLiteral>>> literals;
    // Per search, what each literal stands for (its entries, by literal).
    std::vector<std::map<PrefilterLiteral, std::vector<uint32_t>>> entries;
    std::vector<RuleSet::Impl::Need> needs;
    std::vector<uint32_t> member_need;
    std::vector<uint32_t> group_search;  // per group with literals or needs, its search
    run_spread(with_prefilter ? 2 : 1, kCompileThreads, [&](std::size_t task) {
        if (task == 0) {
            whole = compile_whole(*impl_);
            if (whole.is_ok()) whole = compacted(*whole);
            return;
        }
        if (hs_valid_platform() != HS_SUCCESS) return;
        plan = plan_prefilter(sources, groups);
        if (plan->gated_rules == 0) return plan.reset();
        auto search_of = [&](const std::optional<PrefilterMagic>& magic) -> std::size_t {
            auto at = std::find_if(literals.begin(), literals.end(), [&](const auto& l) { return l.first == magic; });
            if (at != literals.end()) return std::size_t(at - literals.begin());
            literals.push_back({magic, {}});
            entries.emplace_back();
            return literals.size() - 1;
        };
        auto stands_for = [&](std::size_t at, const PrefilterLiteral& l, uint32_t entry) {
            auto& list = entries[at][l];
            if (list.empty()) literals[at].second.push_back(l);
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
        };
        group_search.assign(plan->groups.size(), 0);
        for (std::size_t gi = 0; gi < plan->groups.size(); ++gi) {
            const PrefilterGroup& g = plan->groups[gi];
            if (g.literals.empty() && g.needs.empty()) continue;
            const std::size_t at = search_of(g.magic);
            group_search[gi] = uint32_t(at);
            for (const auto& l : g.literals) stands_for(at, l, uint32_t(gi));
            for (const PrefilterNeed& n : g.needs) {
                needs.push_back({n.threshold, n.max_size, uint32_t(gi)});
                for (const auto& forms : n.members) {
                    for (const auto& l : forms) stands_for(at, l, kNeedMember | uint32_t(member_need.size()));
                    member_need.push_back(uint32_t(needs.size() - 1));
                }
            }
        }
        // The always rules' own literals, last in the search of buffers of
        // any kind; their patterns in a search of their own.
        std::vector<PrefilterLiteral> always_patterns;
        for (auto& l : plan->always_literals) {
            if (l.pattern) {
                always_patterns.push_back(l);
                continue;
            }
            stands_for(search_of(std::nullopt), l, kAlwaysRules);
        }

        set->indexes.resize(literals.size());
        // The longest steps first, so that the last to end is a short one:
        // the largest search, the always rules' patterns (a pattern takes
        // many times a literal's time to build), the other searches,
        // largest first, and the always rules' piece.
        constexpr std::size_t kPatterns = SIZE_MAX, kAlwaysPiece = SIZE_MAX - 1;
        std::vector<std::size_t> steps(literals.size());
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = i;
        std::stable_sort(steps.begin(), steps.end(),
                         [&](std::size_t x, std::size_t y) { return literals[x].second.size() > literals[y].second.size(); });
        if (!always_patterns.empty()) steps.insert(steps.begin() + (steps.empty() ? 0 : 1), kPatterns);
        steps.push_back(kAlwaysPiece);
        run_spread(steps.size(), kSearchThreads, [&](std::size_t i) {
            if (steps[i] == kPatterns) {
                set->always_patterns.db = compile_patterns(always_patterns);
            } else if (steps[i] == kAlwaysPiece) {
                always = std::make_unique<Piece>();
                always->rules = compile_sources(prefilter_piece_sources(*plan, sources, plan->always));
            } else {
                set->indexes[steps[i]].db = compile_literals(literals[steps[i]].second);
            }
        });
        // Without them a buffer cannot tell: the always rules run on all.
        if (!always_patterns.empty() && !set->always_patterns.db) plan->always_on_every_buffer = true;
    });
    if (whole.is_err()) return err(std::move(whole).error());
    set->whole = std::make_unique<Piece>();
    set->whole->rules = *whole;
    for (uint32_t i = 0; i < (*whole)->num_rules; ++i) set->whole->place.push_back(i);
    set->reported = read_reported(*whole);
    if (!digest_rules.empty()) {
        std::map<std::pair<std::string_view, std::string_view>, DigestRule*> by_key;
        for (auto& r : digest_rules) by_key.emplace(std::pair<std::string_view, std::string_view>(r.ns, r.identifier), &r);
        const YR_RULE* rule;
        uint32_t place = 0;
        yr_rules_foreach(set->whole->rules, rule) {
            if (auto at = by_key.find({rule->ns->name, rule->identifier}); at != by_key.end()) {
                for (const auto& d : at->second->disjuncts) set->digest_kinds |= d.kinds();
                set->digest_rules.emplace_back(place, std::move(at->second->disjuncts));
            }
            ++place;
        }
    }

    auto split = [&]() -> bool {
        if (!plan || !always || !always->rules) return false;
        for (const auto& index : set->indexes)
            if (!index.db) return false;
        const YR_RULE* rule;
        uint32_t place = 0;
        yr_rules_foreach(set->whole->rules, rule) set->places.emplace(rule_key(rule), place++);
        if (!place_rules(*always, set->places)) return false;
        for (std::size_t i = 0; i < plan->always.size(); ++i) {
            set->total += plan->always[i].size();
            set->always_rules += std::size_t(std::count(plan->always[i].begin(), plan->always[i].end(), 1));
        }
        for (std::size_t g = 0; g < plan->groups.size(); ++g) {
            const PrefilterGroup& group = plan->groups[g];
            RuleSet::Impl::Group held;
            held.magic = group.magic;
            held.by_literal = !group.literals.empty() || !group.needs.empty();
            for (std::size_t i = 0; i < group.kept.size(); ++i)
                for (std::size_t k = 0; k < group.kept[i].size(); ++k) held.own += group.kept[i][k] & !plan->always[i][k];
            if (!held.by_literal) set->magic_only.push_back(uint32_t(g));
            set->groups.push_back(std::move(held));
        }
        // Each gated rule's own literals by their place in its group's
        // search (the plan's copies of them go: the search holds them).
        {
            using Ref = std::reference_wrapper<const PrefilterLiteral>;
            std::vector<std::map<Ref, uint32_t, std::less<PrefilterLiteral>>> ids(literals.size());
            for (std::size_t i = 0; i < literals.size(); ++i)
                for (uint32_t id = 0; id < literals[i].second.size(); ++id) ids[i].emplace(literals[i].second[id], id);
            for (std::size_t g = 0; g < plan->groups.size(); ++g) {
                PrefilterGroup& group = plan->groups[g];
                RuleSet::Impl::Group& held = set->groups[g];
                if (held.by_literal) held.search = group_search[g];
                auto id_of = [&](const PrefilterLiteral& l) { return ids[held.search].at(l); };
                for (const PrefilterMember& m : group.gates) {
                    RuleSet::Impl::Group::Gate gate{m.source, m.rule, {}, {}};
                    for (const auto& l : m.literals) gate.literals.push_back(id_of(l));
                    for (const auto& n : m.needs) {
                        auto& need = gate.needs.emplace_back();
                        need.threshold = n.threshold;
                        need.max_size = n.max_size;
                        for (const auto& forms : n.members) {
                            auto& member = need.members.emplace_back();
                            for (const auto& l : forms) member.push_back(id_of(l));
                        }
                    }
                    held.gates.push_back(std::move(gate));
                }
                group.gates.clear();
                group.gates.shrink_to_fit();
            }
        }
        set->uncovered_by_group = std::make_unique<std::atomic<uint64_t>[]>(set->groups.size());
        if (member_need.size() >= kNeedMember) return false;
        for (std::size_t i = 0; i < literals.size(); ++i) {
            set->indexes[i].magic = literals[i].first;
            LiteralIndex& index = set->indexes[i];
            for (const auto& l : literals[i].second) {
                index.first.push_back(uint32_t(index.entries.size()));
                const auto& list = entries[i].at(l);
                index.entries.insert(index.entries.end(), list.begin(), list.end());
            }
            index.first.push_back(uint32_t(index.entries.size()));
        }
        set->needs = std::move(needs);
        set->member_need = std::move(member_need);
        set->always_on_every_buffer = plan->always_on_every_buffer;
        set->gated = plan->gated_rules;
        set->always = std::move(always);
        set->sources = std::move(impl_->sources);  // built once: the compiler is done with them
        set->plan = std::move(*plan);
        return true;
    };
    if (split()) {
        set->split = true;
    } else {
        set->groups.clear();
        set->magic_only.clear();
        set->needs.clear();
        set->member_need.clear();
        set->indexes.clear();
        set->places.clear();
    }
    return std::shared_ptr<const RuleSet>(new RuleSet(std::move(set)));
}

RulePassCounts rule_pass_counts() { return t_counts; }

namespace {

YR_SCANNER* new_scanner(YR_RULES* rules, int& rc) {
    YR_SCANNER* s = nullptr;
    rc = yr_scanner_create(rules, &s);
    if (rc != ERROR_SUCCESS) return nullptr;
    ++t_counts.scanners_made;
    // Every buffer scanned is the process's own memory, never a mapped
    // file that could fault: no signal handlers need setting up per scan.
    // Only matching rules are reported: no call per rule that does not.
    yr_scanner_set_flags(s, SCAN_FLAGS_NO_TRYCATCH | SCAN_FLAGS_REPORT_RULES_MATCHING);
    return s;
}

// What a buffer selects: no group (the always rules run when `always`,
// else nothing), the sorted groups in `cache.selected`, or false when the
// whole set runs (the selected groups would make too large a piece, or the
// search failed).
// A buffer of at least these bytes whose selection runs no piece gets one
// of its own (see lone_piece).
std::size_t lone_bytes(const RuleSet::Impl& set) { return kCoverAfterPieces * set.piece_after * kPieceBytesPerUse; }

bool choose(const RuleSet::Impl& set, ScannerCache& cache, std::string_view bytes, bool& always) {
    cache.selected.clear();
    NeedCounts& needs = t_needs;
    if (needs.seen.size() < set.member_need.size()) needs.seen.resize(set.member_need.size(), 0);
    if (needs.count.size() < set.needs.size()) needs.count.resize(set.needs.size(), 0);
    struct Undo {
        const RuleSet::Impl& set;
        NeedCounts& needs;
        ~Undo() {
            for (uint32_t m : needs.touched) {
                needs.seen[m] = 0;
                needs.count[set.member_need[m]] = 0;
            }
            needs.touched.clear();
        }
    } undo{set, needs};
    always = set.always_on_every_buffer;
    cache.hits.clear();
    const bool keep_hits = bytes.size() >= lone_bytes(set);
    Picked picked{&set, &cache.selected, set.always_rules};
    for (uint32_t g : set.magic_only)
        if (set.groups[g].magic->in(bytes)) picked.add(g);
    for (const auto& index : set.indexes) {
        const uint64_t search = uint64_t(&index - set.indexes.data());
        if (picked.too_many()) return false;
        if (index.magic && !index.magic->in(bytes)) continue;
        if (bytes.size() > UINT_MAX) return false;
        HitContext context{&index, &picked, &always, bytes.size(), keep_hits ? &cache.hits : nullptr, search};
        const hs_error_t hs = hs_scan(index.db, bytes.data(), static_cast<unsigned>(bytes.size()), 0, cache.scratch,
                                      literal_found, &context);
        if (hs != HS_SUCCESS && hs != HS_SCAN_TERMINATED) return false;
    }
    if (picked.too_many()) return false;
    // The always rules' patterns matter only where nothing else decided.
    if (!always && cache.selected.empty() && set.always_patterns.db) {
        if (bytes.size() > UINT_MAX) return false;
        auto found = [](unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
            *static_cast<bool*>(context) = true;
            return 1;
        };
        const hs_error_t hs = hs_scan(set.always_patterns.db, bytes.data(), static_cast<unsigned>(bytes.size()), 0, cache.scratch,
                                      found, &always);
        if (hs != HS_SUCCESS && hs != HS_SCAN_TERMINATED) return false;
    }
    std::sort(cache.selected.begin(), cache.selected.end());
    return true;
}

// A turn at compiling a piece. Pieces compile a few at a time, as the
// set's compilers do at load: a compiler's working memory is many times the
// piece it makes, and threads meeting new selections at once would each hold
// one at the scan's peak. A buffer whose piece must wait runs as if it had
// none, and its selection tries again on a later buffer.
struct CompileTurn {
    std::atomic<uint32_t>& count;
    bool got;
    explicit CompileTurn(const RuleSet::Impl& set) : count(set.compiling) {
        const uint32_t compiling = count.fetch_add(1) + 1;
        got = compiling <= kCompileThreads;
        if (!got) return;
        for (uint32_t most = set.most_compiling.load();
             most < compiling && !set.most_compiling.compare_exchange_weak(most, compiling);) {
        }
    }
    ~CompileTurn() { count.fetch_sub(1); }
};

// The piece of the always rules with those of `groups`; nothing when it
// does not build.
std::unique_ptr<Piece> compile_kept(const RuleSet::Impl& set, const PrefilterKept& kept) {
    auto piece = std::make_unique<Piece>();
    piece->rules = compile_sources(prefilter_piece_sources(set.plan, set.sources, kept));
    // The compiler's working memory, freed into this thread's arena, goes
    // back to the system now: the arena would keep it resident for the
    // rest of the scan.
    (void)::malloc_trim(0);
    if (!piece->rules || !place_rules(*piece, set.places)) return nullptr;
    return piece;
}

std::unique_ptr<Piece> compile_piece(const RuleSet::Impl& set, const std::vector<uint32_t>& groups) {
    PrefilterKept kept = set.plan.always;
    for (uint32_t g : groups) prefilter_add(kept, set.plan.groups[g].kept);
    return compile_kept(set, kept);
}

// The rules a buffer's selected groups (in `cache.selected`) can make
// true given the literals its searches found (in `cache.hits`): the
// always rules, each literal-gated rule whose own gate opened (one of its
// literals found, or what one of its needs asks for), the groups gated by
// a magic alone, and what those rules need.
PrefilterKept lone_kept(const RuleSet::Impl& set, ScannerCache& cache, std::size_t size) {
    std::sort(cache.hits.begin(), cache.hits.end());
    PrefilterKept kept = set.plan.always;
    for (uint32_t g : cache.selected) {
        const RuleSet::Impl::Group& group = set.groups[g];
        auto found = [&](uint32_t id) { return std::binary_search(cache.hits.begin(), cache.hits.end(), uint64_t(group.search) << 32 | id); };
        auto opens = [&](const RuleSet::Impl::Group::Gate::Need& n) {
            if (n.max_size != 0 && size >= n.max_size) return false;
            uint32_t held = 0;
            for (const auto& forms : n.members) held += std::any_of(forms.begin(), forms.end(), found);
            return held >= n.threshold;
        };
        for (const auto& gate : group.gates)
            if (std::any_of(gate.literals.begin(), gate.literals.end(), found) || std::any_of(gate.needs.begin(), gate.needs.end(), opens))
                kept[gate.source][gate.rule] = 1;
        // The rules a magic alone gates, selected with the literal groups
        // of that magic (their searches run only on a buffer with it).
        if (!group.by_literal) prefilter_add(kept, set.plan.groups[g].kept);
    }
    prefilter_close(set.plan, kept);
    return kept;
}

// Compiles the piece of a selection being made (its state kMaking), the
// selection's key its groups. False, and the selection never made, when it
// does not build.
bool make_piece(const RuleSet::Impl& set, RuleSet::Impl::Selection& selection, const std::vector<uint32_t>& groups) {
    using Selection = RuleSet::Impl::Selection;
    auto piece = compile_piece(set, groups);
    if (!piece) {
        selection.state.store(Selection::kNever, std::memory_order_release);
        return false;
    }
    selection.rules = piece->rules->num_rules;
    selection.piece = std::move(piece);
    selection.slot = 2 + set.slots_made.fetch_add(1);
    selection.state.store(Selection::kMade, std::memory_order_release);
    std::lock_guard lock(set.selections_mutex);
    const auto& key = set.selections.find(groups)->first;
    auto at = std::find_if(set.made.begin(), set.made.end(), [&](const auto& m) { return m.second->rules > selection.rules; });
    set.made.insert(at, {&key, &selection});
    return true;
}

// The piece of a selection, made here when the selection has been made
// often enough and no other thread is making it, or the smallest made piece
// that holds all its groups; nothing while neither is made, nor for a
// selection too large to hold apart. `no_room` says whether the selection
// can no longer get a piece of its own.
const Piece* own_piece(const RuleSet::Impl& set, const std::vector<uint32_t>& groups, std::size_t size, std::size_t& slot,
                       bool& no_room) {
    using Selection = RuleSet::Impl::Selection;
    Selection* selection = nullptr;
    const Selection* wider = nullptr;
    {
        std::lock_guard lock(set.selections_mutex);
        auto at = set.selections.find(groups);
        if (at == set.selections.end() && set.selections.size() < kMaxSelections)
            at = set.selections.emplace(groups, std::make_unique<Selection>()).first;
        if (at != set.selections.end()) selection = at->second.get();
        if (!selection || selection->state.load(std::memory_order_acquire) != Selection::kMade)
            for (const auto& [made_groups, made] : set.made)
                if (std::includes(made_groups->begin(), made_groups->end(), groups.begin(), groups.end())) {
                    wider = made;
                    break;
                }
    }
    auto run = [&](const Selection* made) {
        slot = made->slot;
        return made->piece.get();
    };
    no_room = !selection;
    if (!selection) return wider ? run(wider) : nullptr;
    const int state = selection->state.load(std::memory_order_acquire);
    if (state == Selection::kMade) return run(selection);
    no_room = state == Selection::kNoRoom;
    if (state != Selection::kNotMade) return wider ? run(wider) : nullptr;
    const uint32_t uses = selection->uses.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = selection->bytes.fetch_add(size, std::memory_order_relaxed) + size;
    if (uses < set.piece_after && bytes < uint64_t(set.piece_after) * kPieceBytesPerUse) return wider ? run(wider) : nullptr;
    const CompileTurn turn(set);
    if (!turn.got) return wider ? run(wider) : nullptr;
    int expected = Selection::kNotMade;
    if (!selection->state.compare_exchange_strong(expected, Selection::kMaking)) return wider ? run(wider) : nullptr;
    if (set.pieces_made.fetch_add(1) >= set.max_pieces) {
        selection->state.store(Selection::kNoRoom, std::memory_order_release);
        no_room = true;
        return wider ? run(wider) : nullptr;
    }
    if (!make_piece(set, *selection, groups)) return wider ? run(wider) : nullptr;
    return run(selection);
}

// For a buffer about to run the whole set because its selection can get no
// piece of its own: counts it towards a cover, and makes the cover when its bytes are due (it holds the
// buffer's own groups, then the others the uncovered buffers selected most,
// as far as a piece may hold).
const Piece* cover_piece(const RuleSet::Impl& set, const std::vector<uint32_t>& groups, std::size_t size, std::size_t& slot) {
    using Selection = RuleSet::Impl::Selection;
    if (set.covers_made.load(std::memory_order_relaxed) >= kMaxCovers) return nullptr;
    for (uint32_t g : groups) set.uncovered_by_group[g].fetch_add(size, std::memory_order_relaxed);
    uint64_t uncovered = set.uncovered.fetch_add(size, std::memory_order_relaxed) + size;
    if (uncovered < kCoverAfterPieces * set.piece_after * kPieceBytesPerUse) return nullptr;
    const CompileTurn turn(set);
    if (!turn.got) return nullptr;
    // One thread takes the count; the next cover counts from nothing.
    if (!set.uncovered.compare_exchange_strong(uncovered, 0)) return nullptr;
    std::vector<std::pair<uint64_t, uint32_t>> by_bytes;
    for (uint32_t g = 0; g < set.groups.size(); ++g) {
        const uint64_t bytes = set.uncovered_by_group[g].exchange(0, std::memory_order_relaxed);
        if (bytes * kCoverShare >= uncovered && !std::binary_search(groups.begin(), groups.end(), g)) by_bytes.emplace_back(bytes, g);
    }
    std::sort(by_bytes.begin(), by_bytes.end(), std::greater<>());
    std::vector<uint32_t> held = groups;
    std::size_t rules = set.always_rules;
    for (uint32_t g : groups) rules += set.groups[g].own;
    for (const auto& [bytes, g] : by_bytes)
        if ((rules + set.groups[g].own) * kPieceShare <= set.total) {
            held.push_back(g);
            rules += set.groups[g].own;
        }
    std::sort(held.begin(), held.end());
    Selection* selection = nullptr;
    {
        std::lock_guard lock(set.selections_mutex);
        auto at = set.selections.find(held);
        if (at == set.selections.end() && set.selections.size() < kMaxSelections)
            at = set.selections.emplace(held, std::make_unique<Selection>()).first;
        if (at != set.selections.end()) selection = at->second.get();
    }
    if (!selection) return nullptr;
    // Made already (the same groups again): it runs.
    int before = Selection::kNotMade;
    const bool making = selection->state.compare_exchange_strong(before, Selection::kMaking) ||
                        (before == Selection::kNoRoom && selection->state.compare_exchange_strong(before, Selection::kMaking));
    if (!making && before != Selection::kMade) return nullptr;
    if (making) {
        if (set.covers_made.fetch_add(1) >= kMaxCovers) {
            selection->state.store(before, std::memory_order_release);
            return nullptr;
        }
        if (!make_piece(set, *selection, held)) return nullptr;
    }
    slot = selection->slot;
    return selection->piece.get();
}

// A buffer that alone weighs as much as the bytes a cover is made after,
// and whose selection runs no piece (the pieces and covers are used up),
// gets a piece compiled for its pass alone and dropped after it: over so
// many bytes the whole set's pass costs more than the compile (a package
// list of 76 MB of text ran the whole set for 1.5 s, late in the scan of
// its folder), and the piece takes memory only while the buffer is
// scanned. Made for one buffer, it holds only the rules that buffer's
// literals can make true: most rules of a selected group share none of
// the literals found (that list's piece went from its groups' 1,437 rules,
// 0.2 s to compile and 1.1 s to run, to 143 rules, 0.05 s and 0.7 s).
std::unique_ptr<Piece> lone_piece(const RuleSet::Impl& set, ScannerCache& cache, std::size_t size) {
    if (size < lone_bytes(set)) return nullptr;
    const CompileTurn turn(set);
    if (!turn.got) return nullptr;
    return compile_kept(set, lone_kept(set, cache, size));
}

// The piece a buffer's selection runs; nothing when it runs the whole set.
// `no_room`: its selection can get no piece of its own, the pieces being
// used up (not merely not earned yet, or being made by another thread).
const Piece* selection_piece(const RuleSet::Impl& set, const std::vector<uint32_t>& groups, std::size_t size,
                             std::size_t& slot, bool& no_room) {
    no_room = false;
    if (const Piece* piece = own_piece(set, groups, size, slot, no_room)) return piece;
    return no_room ? cover_piece(set, groups, size, slot) : nullptr;
}

}  // namespace

Result<std::vector<records::Detection>, std::string> rule_scan(const std::shared_ptr<const RuleSet>& rules,
                                                      std::string_view bytes,
                                                      std::chrono::nanoseconds time_limit, bool detect_pua,
                                                      BufferDigester* digests) {
    if (!rules) return std::vector<records::Detection>{};
    ensure_yara();
    ScannerCache& cache = t_cache;
    const RuleSet::Impl& set = rules->impl();
    auto unavailable = [](int rc) { return i18n::t("engine.rules.scanner_unavailable", {{"error", yara_error_text(rc)}}); };
    if (cache.rules != rules) {
        cache.reset();
        cache.scanners.assign(2, nullptr);
        for (const auto& index : set.indexes)
            if (hs_alloc_scratch(index.db, &cache.scratch) != HS_SUCCESS) return err(unavailable(ERROR_INSUFFICIENT_MEMORY));
        if (set.always_patterns.db && hs_alloc_scratch(set.always_patterns.db, &cache.scratch) != HS_SUCCESS)
            return err(unavailable(ERROR_INSUFFICIENT_MEMORY));
        cache.rules = rules;
    }

    const Piece* piece = set.whole.get();
    std::size_t slot = 0;
    bool always = true, no_room = false;
    // A piece made for this buffer alone, and its scanner.
    std::unique_ptr<Piece> lone;
    std::unique_ptr<YR_SCANNER, void (*)(YR_SCANNER*)> lone_scanner(nullptr, [](YR_SCANNER* s) { yr_scanner_destroy(s); });
    if (set.split && choose(set, cache, bytes, always)) {
        if (cache.selected.empty()) {
            piece = always ? set.always.get() : nullptr;
            slot = 1;
        } else if (const Piece* own = selection_piece(set, cache.selected, bytes.size(), slot, no_room)) {
            piece = own;
        } else if (no_room && (lone = lone_piece(set, cache, bytes.size()))) {
            piece = lone.get();
        }
    }
    cache.matched.clear();
    if (piece && piece->rules->num_rules > 0) {
        YR_SCANNER* scanner = nullptr;
        if (lone) {
            int rc = 0;
            lone_scanner.reset(new_scanner(piece->rules, rc));
            if (!lone_scanner) return err(unavailable(rc));
            scanner = lone_scanner.get();
        } else {
            if (slot >= cache.scanners.size()) cache.scanners.resize(slot + 1, nullptr);
            YR_SCANNER*& cached = cache.scanners[slot];
            if (!cached) {
                int rc = 0;
                cached = new_scanner(piece->rules, rc);
                if (!cached) return err(unavailable(rc));
            }
            scanner = cached;
        }
        std::pair<const Piece*, std::vector<uint32_t>*> user{piece, &cache.matched};
        yr_scanner_set_callback(scanner, scan_callback, &user);
        // The library's own setter takes whole seconds: the limit goes in
        // the nanosecond field directly (zero would mean "no limit").
        scanner->timeout = static_cast<uint64_t>(std::max<int64_t>(time_limit.count(), 1));
        ++t_counts.passes;
        if (piece == set.whole.get()) ++t_counts.whole_passes;
        if (lone || slot >= 2) ++t_counts.group_passes;
        if (lone) t_counts.lone_rules += piece->rules->num_rules;
        const int rc = yr_scanner_scan_mem(scanner, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
    }

    // The digest disjuncts taken out of conditions: each a rule's match
    // as well as what the pass said of the rest of its condition.
    if (!set.digest_rules.empty()) {
        std::optional<BufferDigests> own;
        if (!digests) own = buffer_digests(bytes, set.digest_kinds);
        const BufferDigests& d = digests ? digests->get(set.digest_kinds) : *own;
        for (const auto& [place, disjuncts] : set.digest_rules)
            if (std::any_of(disjuncts.begin(), disjuncts.end(), [&](const DigestNode& n) { return n.holds(bytes.size(), d); }))
                cache.matched.push_back(place);
    }

    // In the whole set's order, as one pass over it gives them; a match
    // drops the rules its deriva_de names (pua ones left out or not).
    std::sort(cache.matched.begin(), cache.matched.end());
    cache.matched.erase(std::unique(cache.matched.begin(), cache.matched.end()), cache.matched.end());
    cache.dropped.clear();
    for (uint32_t m : cache.matched)
        for (uint32_t d : set.reported[m].drops) cache.dropped.push_back(d);
    cache.kept.clear();
    for (uint32_t m : cache.matched) {
        const Reported& r = set.reported[m];
        if (r.pua && !detect_pua) continue;
        if (std::find(cache.dropped.begin(), cache.dropped.end(), r.name_rank) != cache.dropped.end()) continue;
        cache.kept.push_back(m);
    }
    std::stable_sort(cache.kept.begin(), cache.kept.end(),
                     [&](uint32_t a, uint32_t b) { return set.reported[a].name_rank < set.reported[b].name_rank; });
    std::vector<records::Detection> found;
    found.reserve(cache.kept.size());
    for (uint32_t m : cache.kept) {
        const Reported& r = set.reported[m];
        found.push_back(records::Detection{r.name, records::DetectionKind::Rule, r.severity, r.category, {}});
    }
    return found;
}

}  // namespace vorlandmere::core
