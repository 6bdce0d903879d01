/*
 * Decides how strongly to answer a detection and carries that answer out. decide_response_mode
 * weighs the configured rules against the detections and the kind of content; apply_response takes
 * a mode, tries the action and records an event. The event is built after the attempt, so it holds
 * the outcome reached and not the mode asked for.
 */
#include "vorlandmere/quarantine/respond.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "vorlandmere/content/contenido.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/protected_paths.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::quarantine {

namespace {

// Lower values are stronger: block_and_quarantine, block, alert.
config::ResponseMode stronger(config::ResponseMode a, config::ResponseMode b) { return std::min(a, b); }

bool any_hash(const std::vector<records::Detection>& ds) {
    return std::any_of(ds.begin(), ds.end(), [](const records::Detection& d) { return d.kind == records::DetectionKind::Hash; });
}

// A file that no hash confirms and that is not being run is text that
// rule and heuristic hits alone do not justify moving.
bool demote_as_text(const std::vector<records::Detection>& ds, bool executing, int fd, const std::string& path) {
    return !any_hash(ds) && !executing && content::classify_fd(fd, path) == content::ContentKind::Text;
}

}  // namespace

// The first matching rule wins, so order matters: a rule with neither prefix nor category matches
// everything and hides those after it.
config::ResponseMode lookup_response_rule(const config::ResponseConfig& response, const std::string& path, const std::string& category) {
    for (const auto& rule : response.rules) {
        if (rule.path_prefix && !path_starts_with(path, *rule.path_prefix)) continue;
        if (rule.category && *rule.category != category) continue;
        return rule.mode;
    }
    return response.default_mode;
}

config::ResponseMode decide_response_mode(const config::Config& config, const std::string& path,
                                  const std::vector<records::Detection>& detections, int fd, bool executing) {
    // With no detections the category is taken as "malware", and the text check below is skipped.
    if (detections.empty()) return lookup_response_rule(config.response, path, "malware");
    const records::Severity top = *highest_severity(detections);
    config::ResponseMode mode = config::ResponseMode::Alert;
    // Only detections at the top severity vote. If two of them map to alert and block, the result
    // is block, even when a weaker detection's category maps to block_and_quarantine.
    for (const auto& d : detections)
        if (d.severity == top) mode = stronger(mode, lookup_response_rule(config.response, path, d.category));
    // The whole list is passed, so a hash hit below the top severity also prevents the demotion.
    // An Alert skips classifying the content.
    if (mode != config::ResponseMode::Alert && demote_as_text(detections, executing, fd, path)) return config::ResponseMode::Alert;
    return mode;
}

records::Action apply_response(const QuarantineStore* store, EventLog& event_log, const config::Config& config, config::ResponseMode mode,
                      int fd, const std::string& path, const records::ScanReport& report, records::Source source,
                      const ResponseContext& context, bool block_possible, EventLog::Unrecorded* unrecorded) {
    // Here text only loses the move and falls to Block, whereas decide_response_mode lowers it to
    // Alert.
    if (mode == config::ResponseMode::BlockAndQuarantine && demote_as_text(report.detections, context.executing, fd, path))
        mode = config::ResponseMode::Block;

    records::Action action;
    switch (mode) {
        case config::ResponseMode::Alert: action = records::Action::alerted(); break;
        case config::ResponseMode::Block: action = block_possible ? records::Action::blocked() : records::Action::alerted(); break;
        case config::ResponseMode::BlockAndQuarantine: {
            // Tested before the store, so a protected path is reported as such even when no store
            // is available.
            if (is_protected_system_path(path, config.response.extra_protected_paths)) {
                action = records::Action::protected_blocked();
            } else if (!store) {
                action = records::Action::quarantine_failed(i18n::t("quar.unavailable"));
            } else {
                // store_add makes its own check, with the store's extra paths and the program's
                // settings paths, so Protected can still come back here.
                auto item = store_add(*store, fd, path, report.detections, source);
                if (item.is_ok())
                    action = records::Action::quarantined(item->id);
                else if (item.error().kind == QuarantineError::Kind::Protected)
                    action = records::Action::protected_blocked();
                else
                    action = records::Action::quarantine_failed(to_string(item.error()));
            }
            break;
        }
    }

    records::SecurityEvent event;
    event.time = utc_now();
    event.source = source;
    event.path = utf8::decode_lossy(path);
    if (!report.sha256.empty()) event.sha256 = report.sha256;
    event.pid = context.pid;
    event.exe = context.exe;
    event.detections = report.detections;
    event.action = action;

    // The owner is read from the descriptor because a quarantined file is no longer at its path.
    // If fstat fails, the event is recorded without an owner.
    std::optional<uint32_t> owner;
    struct stat st {};
    if (::fstat(fd, &st) == 0) owner = st.st_uid;
    EventLog::Unrecorded lost = event_log.record_event(event, owner);
    if (unrecorded) *unrecorded = std::move(lost);
    return action;
}

}  // namespace vorlandmere::quarantine
