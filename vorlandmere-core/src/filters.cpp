/*
 * Sorts a buffer's findings by how far its content makes them believable. filter_findings tries
 * the kinds of content in a fixed order and the first that applies decides, so moving a test
 * changes results. Findings end up kept, set aside in unless_nested_complete or held_back, or
 * dropped. is_document_safe is the yardstick for documents, databases and prose, and
 * rule_pass_limit bounds the second rule pass that prose may need.
 */
#include "vorlandmere/core/filters.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "vorlandmere/core/heuristics.hpp"
#include "vorlandmere/core/rules.hpp"

namespace vorlandmere::core {

namespace {

// 257 + 5 = 262, so the size test keeps substr inside the buffer.
bool is_tar(std::string_view buf) { return buf.size() >= 262 && buf.substr(257, 5) == "ustar"; }

bool is_sqlite(std::string_view buf) {
    using namespace std::string_view_literals;
    // The sv suffix counts the closing zero byte. Without it the literal would end at 15
    // characters and never equal the 16 compared.
    if (buf.size() >= 16 && buf.substr(0, 16) == "SQLite format 3\0"sv) return true;
    if (buf.size() >= 4 && (buf.substr(0, 4) == "\x37\x7f\x06\x82"sv || buf.substr(0, 4) == "\x37\x7f\x06\x83"sv))
        return true;
    return buf.size() >= 8 && buf.substr(0, 8) == "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"sv;
}

}  // namespace

std::chrono::nanoseconds rule_pass_limit(Instant deadline) {
    Instant now = monotonic_now();
    int64_t left = 0;
    if (deadline > now) {
        // A far deadline (a caller with no limit of its own) saturates
        // instead of overflowing into a negative limit.
        constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
        int64_t secs = deadline.secs - now.secs;
        // The nanosecond difference may be negative: from 3.5 s to 5.2 s it is 2 s less 0.3 s, so
        // 1.7 s. The one second taken off kMaxSecs leaves room for it when positive.
        left = secs > kMaxSecs ? INT64_MAX
                               : secs * 1000000000 + (int64_t(deadline.nanos) - int64_t(now.nanos));
    }
    // A deadline already past still gives 100 ms, never zero or less.
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(left), std::chrono::milliseconds(100));
}

bool is_document_safe(const ScanEngine& engine, const records::Detection& d) {
    if (d.kind == records::DetectionKind::Hash || d.category == "test") return true;
    return d.kind == records::DetectionKind::Rule && engine.rules && !engine.document_safe_names.empty() &&
           engine.document_safe_names.contains(d.name);
}

FilteredFindings filter_findings(const ScanEngine& engine, std::string_view buffer, std::string_view head,
                                 std::string_view level_name, content::ContentKind kind, ScanState& state,
                                 std::vector<records::Detection> findings) {
    FilteredFindings out;
    // Every filter keeps a subset of the findings: with none there is
    // nothing to decide, and the prose test (the costly one) is skipped.
    if (findings.empty()) return out;
    auto keep_if = [&](auto pred) {
        // Moves the findings out, so neither they nor out may be used after keep_if.
        for (auto& d : findings)
            if (pred(d)) out.kept.push_back(std::move(d));
        return std::move(out);
    };

    if (is_tar(buffer)) {
        for (auto& d : findings)
            (d.kind == records::DetectionKind::Hash || d.category == "test" ? out.kept : out.unless_nested_complete)
                .push_back(std::move(d));
        return out;
    }

    // Executables get no leniency from lying under a cache path.
    bool cache = state.name && content::is_cache_path(*state.name) && kind != content::ContentKind::Executable;
    if (cache || is_sqlite(buffer) || content::is_document_text(buffer, level_name))
        return keep_if([&](const records::Detection& d) { return is_document_safe(engine, d); });

    // Findings that only make sense for a shell are dropped when the script is not a candidate for
    // one.
    if (kind == content::ContentKind::Script && !content::is_shell_candidate(head, level_name)) {
        return keep_if([](const records::Detection& d) {
            return !d.name.starts_with("Shell.") && d.name != "Heuristic.Script.Obfuscated.DecodePipe" &&
                   d.name != "Heuristic.Script.Dropper.DownloadExec";
        });
    }

    if (kind == content::ContentKind::Text && content::is_mostly_prose(buffer)) {
        std::vector<records::Detection> confirmed, suspects;
        for (auto& d : findings) (is_document_safe(engine, d) ? confirmed : suspects).push_back(std::move(d));
        if (suspects.empty()) {
            out.kept = std::move(confirmed);
            return out;
        }
        // Without time for a second pass the suspects are held back rather than dropped.
        if (state.check_deadline()) {
            out.kept = std::move(confirmed);
            out.held_back = std::move(suspects);
            return out;
        }
        // A suspect is kept only if a finding of the same name turns up again once the prose lines
        // are gone; one that rested on the prose is held back.
        std::string stripped = content::strip_prose_lines(buffer);
        std::vector<records::Detection> second;
        if (engine.rules) {
            auto r = rule_scan(engine.rules, stripped, rule_pass_limit(state.deadline), engine.detect_pua);
            if (r.is_ok()) second = std::move(r).value();
        }
        if (engine.heuristics) {
            auto h = run_heuristics(stripped);
            second.insert(second.end(), h.begin(), h.end());
        }
        out.kept = std::move(confirmed);
        for (auto& d : suspects) {
            bool again = std::any_of(second.begin(), second.end(), [&](const records::Detection& s) { return s.name == d.name; });
            (again ? out.kept : out.held_back).push_back(std::move(d));
        }
        return out;
    }

    out.kept = std::move(findings);
    return out;
}

}  // namespace vorlandmere::core
