#include "vorlandmere/core/rules.hpp"

#include <hs/hs.h>
#include <yara.h>
#include <yara/compiler.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/core/hashdb.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "prefilter.hpp"

namespace vorlandmere::core {

// One compiled piece of a split rule set.
struct RulePart {
    YR_RULES* rules = nullptr;
    // Per rule of the piece (by its place in the rules table): its place in
    // the whole set, or kCopy for a rule compiled here only so that the
    // piece's own rules evaluate as in the whole set.
    std::vector<uint32_t> order;
    std::optional<PrefilterMagic> magic;  // runs only over buffers with it
    bool by_literal = false;              // runs only when one of its literals hit
    static constexpr uint32_t kCopy = UINT32_MAX;
    RulePart() = default;
    RulePart(const RulePart&) = delete;
    RulePart& operator=(const RulePart&) = delete;
    ~RulePart() {
        if (rules) yr_rules_destroy(rules);
    }
    uint32_t place(const YR_RULE* r) const { return order[std::size_t(r - rules->rules_table)]; }
};

// The literals of the groups that share one magic (or have none): a search
// over a buffer with that magic names the groups to run.
struct LiteralIndex {
    std::optional<PrefilterMagic> magic;
    hs_database_t* db = nullptr;
    std::vector<std::vector<uint32_t>> parts_of;  // literal id -> parts
    LiteralIndex() = default;
    LiteralIndex(LiteralIndex&& o) noexcept
        : magic(std::move(o.magic)), db(std::exchange(o.db, nullptr)), parts_of(std::move(o.parts_of)) {}
    LiteralIndex(const LiteralIndex&) = delete;
    ~LiteralIndex() {
        if (db) hs_free_database(db);
    }
};

struct RuleSet::Prefilter {
    std::vector<std::unique_ptr<RulePart>> parts;
    std::vector<LiteralIndex> indexes;
    std::size_t gated = 0;
    std::size_t rules = 0;
    std::size_t groups = 0;
};

namespace {

void ensure_yara() {
    static std::once_flag once;
    // The library stays initialised for the life of the process: per-thread
    // scanners may outlive any single owner.
    std::call_once(once, [] { yr_initialize(); });
}

// The thread's cached scanners and search scratch, and the rule set they
// were made for.
struct ScannerCache {
    std::shared_ptr<const RuleSet> rules;
    YR_SCANNER* whole = nullptr;
    std::vector<YR_SCANNER*> parts;  // made when a part first runs
    hs_scratch_t* scratch = nullptr;
    std::vector<uint8_t> hit;
    ~ScannerCache() { reset(); }
    void reset() {
        if (whole) yr_scanner_destroy(whole);
        for (auto* p : parts)
            if (p) yr_scanner_destroy(p);
        if (scratch) hs_free_scratch(scratch);
        whole = nullptr;
        parts.clear();
        scratch = nullptr;
        rules.reset();
    }
};

struct HitContext {
    const std::vector<std::vector<uint32_t>>* parts_of;
    std::vector<uint8_t>* hit;
};

int literal_found(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
    auto* c = static_cast<HitContext*>(context);
    for (uint32_t p : (*c->parts_of)[id]) (*c->hit)[p] = 1;
    return 0;
}

// A compiled set written out and read back: its memory then takes only
// what its rules need, not the compiler's working buffers (megabytes per
// set, which a set split in many pieces would pay many times over).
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

// Calls fn(0) ... fn(n - 1), a few at once: the pieces of a split set each
// have a compiler of their own, so loading takes about the time of the
// largest piece rather than of all of them in turn. Each compiler at work
// holds some megabytes of working memory: a few at once keep the load's
// peak near the loaded set's size.
constexpr std::size_t kCompileThreads = 3;

template <class Fn>
void run_spread(std::size_t n, const Fn& fn) {
    const std::size_t threads = std::min<std::size_t>({n, usable_processors().value_or(1), kCompileThreads});
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // the rest runs on fewer threads
        }
    }
    run();
    for (auto& t : helpers) t.join();
}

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

// The split form of the sources, or nothing when there is nothing to gate,
// the machine cannot run the literal search, or any piece fails to build
// or to account for every rule exactly once (a rule this reader saw that no
// piece holds, or one a piece holds twice or that this reader did not see);
// the caller then builds the whole set.
std::unique_ptr<RuleSet::Prefilter> make_prefilter(const std::vector<std::pair<std::string, std::string>>& sources,
                                                   std::size_t max_groups) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    PrefilterPlan plan = plan_prefilter(sources, max_groups);
    if (plan.groups.empty()) return nullptr;

    auto pf = std::make_unique<RuleSet::Prefilter>();
    pf->gated = plan.gated_rules;
    pf->groups = plan.groups.size();

    std::map<std::string, std::size_t, std::less<>> source_of;
    for (std::size_t i = 0; i < sources.size(); ++i) source_of.emplace(sources[i].first, i);
    std::vector<std::map<std::string, std::size_t, std::less<>>> place_in_source(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (plan.rule_names[i])
            for (std::size_t k = 0; k < plan.rule_names[i]->size(); ++k) place_in_source[i].emplace((*plan.rule_names[i])[k], k);

    // Every piece at once: first the rules that run on every buffer (the
    // sources this reader did not understand are all there, so their rule
    // counts come from it), then the groups.
    std::vector<std::unique_ptr<RulePart>> pieces(plan.groups.size() + 1);
    for (auto& p : pieces) p = std::make_unique<RulePart>();
    run_spread(pieces.size(), [&](std::size_t i) {
        pieces[i]->rules = compile_sources(i == 0 ? plan.reduced_sources : plan.groups[i - 1].sources);
    });
    for (const auto& p : pieces)
        if (!p->rules) return nullptr;
    auto always = std::move(pieces[0]);
    std::vector<std::size_t> count(sources.size(), 0);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (plan.rule_names[i]) count[i] = plan.rule_names[i]->size();
    {
        const YR_RULE* rule;
        yr_rules_foreach(always->rules, rule) {
            auto src = source_of.find(std::string_view(rule->ns->name));
            if (src == source_of.end()) return nullptr;
            if (!plan.rule_names[src->second]) ++count[src->second];
        }
    }
    std::vector<std::size_t> offset(sources.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        offset[i] = total;
        total += count[i];
    }

    std::vector<uint8_t> placed(total, 0);
    // Marks a rule's place as taken; false when it has no place or was
    // placed already.
    auto take = [&](uint32_t place) {
        if (place >= total || placed[place]) return false;
        placed[place] = 1;
        return true;
    };
    {
        std::vector<std::size_t> seen(sources.size(), 0);
        const YR_RULE* rule;
        yr_rules_foreach(always->rules, rule) {
            const std::size_t i = source_of.find(std::string_view(rule->ns->name))->second;
            std::size_t k = seen[i]++;
            if (plan.rule_names[i]) {
                auto at = place_in_source[i].find(std::string_view(rule->identifier));
                if (at == place_in_source[i].end()) return nullptr;
                k = at->second;
            }
            const uint32_t place = uint32_t(offset[i] + k);
            if (!take(place)) return nullptr;
            always->order.push_back(place);
        }
    }
    if (always->rules->num_rules == 0) always.reset();
    if (always) pf->parts.push_back(std::move(always));

    std::map<std::optional<PrefilterMagic>, std::map<PrefilterLiteral, uint32_t>> literal_ids;
    std::map<std::optional<PrefilterMagic>, std::vector<std::vector<uint32_t>>> parts_of;
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
        const PrefilterGroup& group = plan.groups[g];
        auto part = std::move(pieces[g + 1]);
        part->magic = group.magic;
        part->by_literal = !group.literals.empty();
        std::set<PrefilterRuleName> members(group.members.begin(), group.members.end());
        const YR_RULE* rule;
        yr_rules_foreach(part->rules, rule) {
            PrefilterRuleName name{rule->ns->name, rule->identifier};
            if (!members.contains(name)) {
                part->order.push_back(RulePart::kCopy);
                continue;
            }
            auto src = source_of.find(name.ns);
            if (src == source_of.end() || !plan.rule_names[src->second]) return nullptr;
            auto at = place_in_source[src->second].find(name.identifier);
            if (at == place_in_source[src->second].end()) return nullptr;
            const uint32_t place = uint32_t(offset[src->second] + at->second);
            if (!take(place)) return nullptr;
            part->order.push_back(place);
        }
        const uint32_t index = uint32_t(pf->parts.size());
        auto& ids = literal_ids[group.magic];
        auto& of = parts_of[group.magic];
        for (const auto& l : group.literals) {
            auto [it, fresh] = ids.emplace(l, uint32_t(ids.size()));
            if (fresh) of.emplace_back();
            of[it->second].push_back(index);
        }
        pf->parts.push_back(std::move(part));
    }
    if (std::find(placed.begin(), placed.end(), 0) != placed.end()) return nullptr;
    pf->rules = total;

    std::vector<std::vector<PrefilterLiteral>> literals;
    for (auto& [magic, ids] : literal_ids) {
        if (ids.empty()) continue;
        literals.emplace_back(ids.size());
        for (const auto& [l, id] : ids) literals.back()[id] = l;
        LiteralIndex index;
        index.magic = magic;
        index.parts_of = std::move(parts_of[magic]);
        pf->indexes.push_back(std::move(index));
    }
    run_spread(literals.size(), [&](std::size_t i) { pf->indexes[i].db = compile_literals(literals[i]); });
    for (const auto& index : pf->indexes)
        if (!index.db) return nullptr;
    return pf;
}

thread_local ScannerCache t_cache;

struct ScanCollector {
    std::vector<const YR_RULE*> matches;
    std::vector<std::pair<uint32_t, const YR_RULE*>> placed;  // of a split set
};

int scan_callback(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
    if (message == CALLBACK_MSG_RULE_MATCHING) {
        auto* rule = static_cast<const YR_RULE*>(data);
        if (!RULE_IS_PRIVATE(rule)) static_cast<ScanCollector*>(user)->matches.push_back(rule);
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

RuleSet::~RuleSet() {
    if (rules_) yr_rules_destroy(rules_);
}

std::size_t RuleSet::rule_count() const {
    if (prefilter_) return prefilter_->rules;
    return rules_ ? rules_->num_rules : 0;
}

std::size_t RuleSet::gated_rule_count() const { return prefilter_ ? prefilter_->gated : 0; }

std::size_t RuleSet::group_count() const { return prefilter_ ? prefilter_->groups : 0; }

std::vector<CompiledRule> RuleSet::list_rules() const {
    std::vector<std::pair<uint32_t, const YR_RULE*>> all;
    const YR_RULE* rule;
    if (prefilter_) {
        for (const auto& part : prefilter_->parts)
            yr_rules_foreach(part->rules, rule) {
                if (uint32_t place = part->place(rule); place != RulePart::kCopy) all.emplace_back(place, rule);
            }
        std::sort(all.begin(), all.end());
    } else if (rules_) {
        yr_rules_foreach(rules_, rule) all.emplace_back(uint32_t(all.size()), rule);
    }
    std::vector<CompiledRule> out;
    for (const auto& [place, rule] : all) {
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

Result<std::shared_ptr<const RuleSet>, std::string> RuleCompiler::build(bool with_prefilter, std::size_t groups) {
    // The pieces straight from the sources; the whole set only when they do
    // not build or do not account for every rule exactly once (a fault in a
    // source among the causes), so that a fault is reported exactly as the
    // whole set's compiler words it.
    if (with_prefilter)
        if (auto pf = make_prefilter(impl_->sources, groups)) {
            std::shared_ptr<RuleSet> set(new RuleSet(nullptr));
            set->prefilter_ = std::move(pf);
            return std::shared_ptr<const RuleSet>(std::move(set));
        }
    auto rules = compile_whole(*impl_);
    if (rules.is_err()) return err(std::move(rules).error());
    return std::shared_ptr<const RuleSet>(new RuleSet(*rules));
}

namespace {

YR_SCANNER* new_scanner(YR_RULES* rules, int& rc) {
    YR_SCANNER* s = nullptr;
    rc = yr_scanner_create(rules, &s);
    if (rc != ERROR_SUCCESS) return nullptr;
    // Every buffer scanned is the process's own memory, never a mapped
    // file that could fault: no signal handlers need setting up per scan.
    yr_scanner_set_flags(s, SCAN_FLAGS_NO_TRYCATCH);
    return s;
}

// One scanner pass; the library's own setter takes whole seconds, so
// sub-second limits go in the nanosecond field directly (zero would mean
// "no limit").
int run_scanner(YR_SCANNER* scanner, std::string_view bytes, std::chrono::nanoseconds limit, ScanCollector& out) {
    yr_scanner_set_callback(scanner, scan_callback, &out);
    scanner->timeout = static_cast<uint64_t>(std::max<int64_t>(limit.count(), 1));
    return yr_scanner_scan_mem(scanner, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

Result<std::vector<records::Detection>, std::string> rule_scan(const std::shared_ptr<const RuleSet>& rules,
                                                      std::string_view bytes,
                                                      std::chrono::nanoseconds time_limit, bool detect_pua) {
    if (!rules) return std::vector<records::Detection>{};
    ensure_yara();
    ScannerCache& cache = t_cache;
    const RuleSet::Prefilter* pf = rules->prefilter();
    auto unavailable = [](int rc) { return i18n::t("engine.rules.scanner_unavailable", {{"error", yara_error_text(rc)}}); };
    if (cache.rules != rules) {
        cache.reset();
        if (pf) {
            cache.parts.assign(pf->parts.size(), nullptr);
            for (const auto& index : pf->indexes)
                if (hs_alloc_scratch(index.db, &cache.scratch) != HS_SUCCESS)
                    return err(unavailable(ERROR_INSUFFICIENT_MEMORY));
        } else {
            int rc = 0;
            cache.whole = new_scanner(rules->whole(), rc);
            if (!cache.whole) return err(unavailable(rc));
        }
        cache.rules = rules;
    }

    ScanCollector collected;
    if (!pf) {
        int rc = run_scanner(cache.whole, bytes, time_limit, collected);
        if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
    } else {
        // The literal searches of the magics this buffer has name the groups
        // that can match; a search that fails runs all its groups.
        cache.hit.assign(pf->parts.size(), 0);
        for (const auto& index : pf->indexes) {
            if (index.magic && !index.magic->in(bytes)) continue;
            HitContext context{&index.parts_of, &cache.hit};
            hs_error_t hs = HS_UNKNOWN_ERROR;
            if (bytes.size() <= UINT_MAX)
                hs = hs_scan(index.db, bytes.data(), static_cast<unsigned>(bytes.size()), 0, cache.scratch,
                             literal_found, &context);
            if (hs != HS_SUCCESS)
                for (const auto& parts : index.parts_of)
                    for (uint32_t p : parts) cache.hit[p] = 1;
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t p = 0; p < pf->parts.size(); ++p) {
            const RulePart& part = *pf->parts[p];
            if ((part.magic && !part.magic->in(bytes)) || (part.by_literal && !cache.hit[p])) continue;
            // The time limit is the whole pass's.
            const auto left = time_limit - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) return err(yara_error_text(ERROR_SCAN_TIMEOUT));
            if (!cache.parts[p]) {
                int rc = 0;
                cache.parts[p] = new_scanner(part.rules, rc);
                if (!cache.parts[p]) return err(unavailable(rc));
            }
            ScanCollector here;
            int rc = run_scanner(cache.parts[p], bytes, left, here);
            if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
            for (const YR_RULE* r : here.matches)
                if (part.place(r) != RulePart::kCopy) collected.placed.emplace_back(part.place(r), r);
        }
        // In the whole set's order, as one pass over it would give them.
        std::sort(collected.placed.begin(), collected.placed.end());
        for (const auto& [place, r] : collected.placed) collected.matches.push_back(r);
    }

    std::vector<records::Detection> found;
    std::vector<std::string> superseded;
    for (const YR_RULE* rule : collected.matches) {
        std::optional<std::string> name;
        std::string category = "malware";
        records::Severity severity = records::Severity::High;
        const YR_META* meta;
        yr_rule_metas_foreach(rule, meta) {
            if (meta->type != META_TYPE_STRING || !meta->string) continue;
            std::string_view key = meta->identifier;
            if (key == "threat") name = meta->string;
            else if (key == "category") category = meta->string;
            else if (key == "severity") severity = parse_severity(meta->string).value_or(severity);
            else if (key == "deriva_de") superseded.emplace_back(meta->string);
        }
        if (category == "pua" && !detect_pua) continue;
        found.push_back(records::Detection{name.value_or(rule->identifier), records::DetectionKind::Rule, severity, category, {}});
    }
    if (!found.empty() && !superseded.empty()) {
        std::erase_if(found, [&](const records::Detection& d) {
            return std::find(superseded.begin(), superseded.end(), d.name) != superseded.end();
        });
    }
    std::stable_sort(found.begin(), found.end(), [](const records::Detection& a, const records::Detection& b) { return a.name < b.name; });
    return found;
}

}  // namespace vorlandmere::core
