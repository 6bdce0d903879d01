#include "vorlandmere/core/rules.hpp"

#include <yara.h>

#include <algorithm>
#include <mutex>

#include "vorlandmere/core/hashdb.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::core {

namespace {

void ensure_yara() {
    static std::once_flag once;
    // The library stays initialised for the life of the process: per-thread
    // scanners may outlive any single owner.
    std::call_once(once, [] { yr_initialize(); });
}

// The thread's cached scanner and the rule set it was made for.
struct ScannerCache {
    std::shared_ptr<const RuleSet> rules;
    YR_SCANNER* scanner = nullptr;
    ~ScannerCache() { reset(); }
    void reset() {
        if (scanner) yr_scanner_destroy(scanner);
        scanner = nullptr;
        rules.reset();
    }
};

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
    return ok();
}

Result<std::shared_ptr<const RuleSet>, std::string> RuleCompiler::build() {
    if (impl_->failed) return err(impl_->first_error);
    YR_RULES* rules = nullptr;
    int rc = yr_compiler_get_rules(impl_->compiler, &rules);
    if (rc != ERROR_SUCCESS) return err(yara_error_text(rc));
    return std::shared_ptr<const RuleSet>(new RuleSet(rules));
}

Result<std::vector<records::Detection>, std::string> rule_scan(const std::shared_ptr<const RuleSet>& rules,
                                                      std::string_view bytes,
                                                      std::chrono::nanoseconds time_limit, bool detect_pua) {
    if (!rules) return std::vector<records::Detection>{};
    ensure_yara();
    ScannerCache& cache = t_cache;
    if (!cache.scanner || cache.rules != rules) {
        cache.reset();
        YR_SCANNER* s = nullptr;
        int rc = yr_scanner_create(rules->raw(), &s);
        if (rc != ERROR_SUCCESS) return err(i18n::t("engine.rules.scanner_unavailable", {{"error", yara_error_text(rc)}}));
        cache.scanner = s;
        cache.rules = rules;
    }
    ScanCollector collected;
    yr_scanner_set_callback(cache.scanner, scan_callback, &collected);
    // The library's own setter takes whole seconds; sub-second limits go in
    // the nanosecond field directly. Zero would mean "no limit".
    cache.scanner->timeout = static_cast<uint64_t>(std::max<int64_t>(time_limit.count(), 1));
    int rc = yr_scanner_scan_mem(cache.scanner, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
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
