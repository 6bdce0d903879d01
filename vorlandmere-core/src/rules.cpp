#include "vorlandmere/core/rules.hpp"

#include <hs/hs.h>
#include <yara.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "vorlandmere/core/hashdb.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "prefilter.hpp"

namespace vorlandmere::core {

struct RuleSet::Prefilter {
    hs_database_t* literals = nullptr;
    YR_RULES* reduced = nullptr;  // absent: nothing remains without a literal
    std::size_t gated = 0;
    Prefilter() = default;
    Prefilter(const Prefilter&) = delete;
    Prefilter& operator=(const Prefilter&) = delete;
    ~Prefilter() {
        if (literals) hs_free_database(literals);
        if (reduced) yr_rules_destroy(reduced);
    }
};

namespace {

void ensure_yara() {
    static std::once_flag once;
    // The library stays initialised for the life of the process: per-thread
    // scanners may outlive any single owner.
    std::call_once(once, [] { yr_initialize(); });
}

// The thread's cached scanners and prefilter scratch, and the rule set
// they were made for.
struct ScannerCache {
    std::shared_ptr<const RuleSet> rules;
    YR_SCANNER* scanner = nullptr;
    YR_SCANNER* reduced = nullptr;
    hs_scratch_t* scratch = nullptr;
    ~ScannerCache() { reset(); }
    void reset() {
        if (scanner) yr_scanner_destroy(scanner);
        if (reduced) yr_scanner_destroy(reduced);
        if (scratch) hs_free_scratch(scratch);
        scanner = reduced = nullptr;
        scratch = nullptr;
        rules.reset();
    }
};

int literal_found(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
    *static_cast<bool*>(context) = true;
    return 1;  // one literal is enough
}

// The literal search over the gated rules' literals. Nothing when there is
// nothing to gate or the machine cannot run the search.
std::unique_ptr<RuleSet::Prefilter> make_prefilter(const std::vector<std::pair<std::string, std::string>>& sources) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    PrefilterPlan plan = plan_prefilter(sources);
    if (plan.gated_rules == 0 || plan.literals.empty()) return nullptr;

    auto pf = std::make_unique<RuleSet::Prefilter>();
    pf->gated = plan.gated_rules;
    std::vector<const char*> exprs;
    std::vector<std::size_t> lens;
    std::vector<unsigned> flags, ids;
    for (const auto& l : plan.literals) {
        exprs.push_back(l.bytes.data());
        lens.push_back(l.bytes.size());
        flags.push_back(HS_FLAG_SINGLEMATCH | (l.caseless ? HS_FLAG_CASELESS : 0u));
        ids.push_back(static_cast<unsigned>(ids.size()));
    }
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                             HS_MODE_BLOCK, nullptr, &pf->literals, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return nullptr;
    }

    // The same sources without the gated rules, in the same namespaces.
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
    bool failed = false;
    for (const auto& [name, text] : plan.reduced_sources)
        if (yr_compiler_add_string(compiler, text.c_str(), name.c_str()) != 0) {
            failed = true;
            break;
        }
    YR_RULES* reduced = nullptr;
    if (!failed && yr_compiler_get_rules(compiler, &reduced) != ERROR_SUCCESS) failed = true;
    yr_compiler_destroy(compiler);
    if (failed) return nullptr;
    if (reduced->num_rules == 0) yr_rules_destroy(reduced);
    else pf->reduced = reduced;
    return pf;
}

thread_local ScannerCache t_cache;

struct ScanCollector {
    std::vector<const YR_RULE*> matches;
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

std::size_t RuleSet::rule_count() const { return rules_ ? rules_->num_rules : 0; }

std::size_t RuleSet::gated_rule_count() const { return prefilter_ ? prefilter_->gated : 0; }

std::vector<CompiledRule> RuleSet::list_rules() const {
    std::vector<CompiledRule> out;
    if (!rules_) return out;
    const YR_RULE* rule;
    yr_rules_foreach(rules_, rule) {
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
    YR_COMPILER* compiler = nullptr;
    std::vector<std::pair<std::string, std::string>> sources;  // namespace, text
    std::string origin;
    std::string first_error;
    bool failed = false;
};

namespace {
void compiler_callback(int level, const char*, int line, const YR_RULE*, const char* message, void* user) {
    if (level != YARA_ERROR_LEVEL_ERROR) return;
    auto* impl = static_cast<RuleCompiler::Impl*>(user);
    if (impl->first_error.empty())
        impl->first_error = impl->origin + "(" + std::to_string(line) + "): " + (message ? message : "");
}
}  // namespace

RuleCompiler::RuleCompiler() : impl_(std::make_unique<Impl>()) {
    ensure_yara();
    if (yr_compiler_create(&impl_->compiler) != ERROR_SUCCESS) {
        impl_->compiler = nullptr;
        impl_->failed = true;
        impl_->first_error = yara_error_text(ERROR_INSUFFICIENT_MEMORY);
        return;
    }
    yr_compiler_set_callback(impl_->compiler, compiler_callback, impl_.get());
}

RuleCompiler::~RuleCompiler() {
    if (impl_->compiler) yr_compiler_destroy(impl_->compiler);
}

Result<void, std::string> RuleCompiler::add_source(std::string_view name, std::string_view text) {
    if (impl_->failed) return err(impl_->first_error);
    impl_->origin = std::string(name);
    std::string ns(name);
    std::string src(text);  // the compiler wants a terminated string
    int errors = yr_compiler_add_string(impl_->compiler, src.c_str(), ns.c_str());
    if (errors > 0 || !impl_->first_error.empty()) {
        impl_->failed = true;
        if (impl_->first_error.empty()) impl_->first_error = impl_->origin + ": " + yara_error_text(ERROR_SYNTAX_ERROR);
        return err(impl_->first_error);
    }
    impl_->sources.emplace_back(std::move(ns), std::move(src));
    return ok();
}

Result<std::shared_ptr<const RuleSet>, std::string> RuleCompiler::build(bool with_prefilter) {
    if (impl_->failed) return err(impl_->first_error);
    YR_RULES* rules = nullptr;
    int rc = yr_compiler_get_rules(impl_->compiler, &rules);
    if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
    std::shared_ptr<RuleSet> set(new RuleSet(rules));
    if (with_prefilter) set->prefilter_ = make_prefilter(impl_->sources);
    return std::shared_ptr<const RuleSet>(std::move(set));
}

Result<std::vector<records::Detection>, std::string> rule_scan(const std::shared_ptr<const RuleSet>& rules,
                                                      std::string_view bytes,
                                                      std::chrono::nanoseconds time_limit, bool detect_pua) {
    if (!rules) return std::vector<records::Detection>{};
    ensure_yara();
    ScannerCache& cache = t_cache;
    const RuleSet::Prefilter* pf = rules->prefilter();
    if (!cache.scanner || cache.rules != rules) {
        cache.reset();
        auto unavailable = [](int rc) {
            return i18n::t("engine.rules.scanner_unavailable", {{"error", yara_error_text(rc)}});
        };
        int rc = yr_scanner_create(rules->raw(), &cache.scanner);
        if (rc != ERROR_SUCCESS) return err(unavailable(rc));
        if (pf && pf->reduced) {
            rc = yr_scanner_create(pf->reduced, &cache.reduced);
            if (rc != ERROR_SUCCESS) return err(unavailable(rc));
        }
        // Every buffer scanned is the process's own memory, never a mapped
        // file that could fault: no signal handlers need setting up per scan.
        yr_scanner_set_flags(cache.scanner, SCAN_FLAGS_NO_TRYCATCH);
        if (cache.reduced) yr_scanner_set_flags(cache.reduced, SCAN_FLAGS_NO_TRYCATCH);
        if (pf && hs_alloc_scratch(pf->literals, &cache.scratch) != HS_SUCCESS)
            return err(unavailable(ERROR_INSUFFICIENT_MEMORY));
        cache.rules = rules;
    }
    YR_SCANNER* scanner = cache.scanner;
    // Without any gated rule's literal, only the rules that remain can match.
    // Should the search fail, the whole set runs.
    if (pf && bytes.size() <= UINT_MAX) {
        bool found = false;
        hs_error_t hs = hs_scan(pf->literals, bytes.data(), static_cast<unsigned>(bytes.size()), 0, cache.scratch,
                                literal_found, &found);
        if (hs != HS_SUCCESS && hs != HS_SCAN_TERMINATED) found = true;
        if (!found) {
            if (!pf->reduced) return std::vector<records::Detection>{};
            scanner = cache.reduced;
        }
    }
    ScanCollector collected;
    yr_scanner_set_callback(scanner, scan_callback, &collected);
    // The library's own setter takes whole seconds; sub-second limits go in
    // the nanosecond field directly. Zero would mean "no limit".
    scanner->timeout = static_cast<uint64_t>(std::max<int64_t>(time_limit.count(), 1));
    int rc = yr_scanner_scan_mem(scanner, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));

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
