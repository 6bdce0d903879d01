#include "vorlandmere/core/engine.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/core/log_targets.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::core {

namespace {

Result<std::shared_ptr<const RuleSet>, std::string> compile(const std::vector<RuleSource>& vendor,
                                                            const std::vector<RuleSource>* local) {
    RuleCompiler c;
    for (const auto& s : vendor) c.add_source(s.name, s.text);
    if (local)
        for (const auto& s : *local) c.add_source(s.name, s.text);
    return c.build();
}

std::set<std::string, std::less<>> document_safe(const RuleSet& rules) {
    std::set<std::string, std::less<>> out;
    for (const auto& r : rules.list_rules()) {
        bool documentos = false;
        const std::string* threat = nullptr;
        for (const auto& [key, value] : r.meta) {
            if (key == "documentos" && std::holds_alternative<bool>(value) && std::get<bool>(value)) documentos = true;
            if (key == "threat" && !threat && std::holds_alternative<std::string>(value))
                threat = &std::get<std::string>(value);
        }
        if (documentos) out.insert(threat ? *threat : r.identifier);
    }
    return out;
}

}  // namespace

ScanLimits limits_from_settings(const config::Engine& s) {
    ScanLimits l;
    l.timeout = std::chrono::seconds(120);
    l.max_file_size = config::mb_to_bytes(s.max_scan_size_mb);
    l.max_files = s.max_archive_files;
    l.max_extracted = config::mb_to_bytes(s.max_extracted_mb);
    l.max_ratio = s.max_compression_ratio;
    l.stream_cap = UINT64_MAX;
    l.max_depth = s.max_archive_depth;
    return l;
}

std::string engine_error_text(const records::EngineError& e) {
    switch (e.kind) {
        case records::EngineError::Kind::Io: return utf8::decode_lossy(e.path) + ": " + os_error_text(e.os_error);
        case records::EngineError::Kind::Rules: return i18n::t("engine.error.rules", {{"detail", e.detail}});
        case records::EngineError::Kind::NotRegular:
            return i18n::t("engine.error.not_regular", {{"path", utf8::decode_lossy(e.path)}});
    }
    return {};
}

uint32_t ScanEngine::installed_serial() const {
    uint32_t s = 0;
    for (const auto& b : bundles) s = std::max(s, b.serial);
    return s;
}

namespace {

// A process with an engine scans on many threads at once. glibc raises its
// mapping threshold to the size of the largest block freed so far, after
// which every thread's arena keeps about its largest buffer (a decompressed
// member, say) resident once it is freed; a fixed threshold gives such
// buffers back to the system when they are freed.
void keep_large_blocks_mapped() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

}  // namespace

Result<ScanEngine, records::EngineError> build_engine(RuleSources sources, const config::Engine& settings) {
    keep_large_blocks_mapped();
    ScanEngine e;
    e.warnings = std::move(sources.warnings);
    // The hash lists are read while the rules compile.
    std::vector<uint64_t> bad_lines(sources.hash_lists.size(), 0);
    auto read_hashes = [&] {
        for (std::size_t i = 0; i < sources.hash_lists.size(); ++i) bad_lines[i] = e.hashes.add_list(sources.hash_lists[i].text);
        e.hashes.finish();
    };
    std::jthread reader;  // joined on every way out
    try {
        reader = std::jthread(read_hashes);
    } catch (const std::system_error&) {
        read_hashes();
    }
    auto rules = compile(sources.rules, &sources.local_rules);
    if (reader.joinable()) reader.join();
    for (std::size_t i = 0; i < bad_lines.size(); ++i)
        if (const uint64_t bad = bad_lines[i]; bad != 0)
            e.warnings.push_back(i18n::t_plural("engine.invalid_hash_lines", static_cast<int64_t>(bad),
                                                {{"n", std::to_string(bad)}, {"origin", sources.hash_lists[i].name}}));

    if (rules.is_err()) {
        if (sources.local_rules.empty()) return err(records::EngineError::rules(std::move(rules).error()));
        std::string shown = engine_error_text(records::EngineError::rules(std::move(rules).error()));
        e.warnings.push_back(i18n::t("engine.local_rules_discarded", {{"error", shown}}));
        rules = compile(sources.rules, nullptr);
        if (rules.is_err()) return err(records::EngineError::rules(std::move(rules).error()));
    }
    e.rules = std::move(rules).value();
    // The compilers' working memory, freed in the arenas of the threads
    // that compiled, goes back now rather than at the scan's peak.
    (void)::malloc_trim(0);
    e.document_safe_names = document_safe(*e.rules);
    // An engine that detects nothing scans "clean" everywhere: say so, and
    // where the signatures were looked for.
    if (e.hashes.size() == 0 && e.rules->rule_count() == 0)
        e.warnings.push_back(i18n::t("engine.no_signatures", {{"dir", settings.signatures_dir}}));

    for (const auto& w : e.warnings) log::warn(log_target::kEngine, w);

    e.bundles = std::move(sources.bundles);
    e.rejected = std::move(sources.rejected);
    e.dir_error = std::move(sources.dir_error);
    e.limits = limits_from_settings(settings);
    e.heuristics = settings.heuristics;
    e.detect_pua = settings.detect_pua;
    return e;
}

Result<ScanEngine, records::EngineError> load_engine(const config::Engine& settings, std::span<const Ed25519PublicKey> keys) {
    return build_engine(collect_rule_sources(settings, keys), settings);
}

Result<ScanEngine, records::EngineError> load_engine(const config::Engine& settings) {
    auto keys = trusted_keys();
    return load_engine(settings, keys);
}

}  // namespace vorlandmere::core
