#include "vorlandmere/mail/analyze.hpp"

#include <algorithm>

#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::mail {

namespace {

core::Instant deadline_after(std::chrono::nanoseconds budget) {
    if (budget.count() < 0) budget = std::chrono::nanoseconds(0);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(budget);
    const auto nanos = (budget - secs).count();
    return core::instant_after(core::monotonic_now(), secs.count(), static_cast<uint32_t>(nanos));
}

void sort_and_dedup(MailFindings& f) {
    // Name, then location element by element, both as bytes; stable, so the
    // first found of equal detections is the one kept.
    std::stable_sort(f.detections.begin(), f.detections.end(),
                     [](const records::Detection& a, const records::Detection& b) {
                         if (a.name != b.name) return a.name < b.name;
                         return a.location < b.location;
                     });
    auto same = [](const records::Detection& a, const records::Detection& b) {
        return a.name == b.name && a.location == b.location;
    };
    f.detections.erase(std::unique(f.detections.begin(), f.detections.end(), same), f.detections.end());
    std::sort(f.incomplete.begin(), f.incomplete.end());
    f.incomplete.erase(std::unique(f.incomplete.begin(), f.incomplete.end()), f.incomplete.end());
}

void scan_leaf(const ScanFn& scan, const MimePart& part, PartPath& path, core::Instant deadline,
               MailFindings& findings) {
    // Past the deadline the body is not even decoded; scan_mail_buffer
    // notes the skipped scan.
    if (core::deadline_passed(deadline)) {
        scan_mail_buffer(scan, {}, path, deadline, findings);
    } else {
        scan_mail_buffer(scan, part.decoded_body(), path, deadline, findings);
    }
}

void walk(const ScanFn& scan, const MimeMessage& message, PartPath& path, core::Instant deadline,
          MailFindings& findings, unsigned encoded_depth) {
    const std::vector<MimePart> parts = message.parts();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const MimePart& part = parts[i];
        path.push_back(part_name(part, i));
        switch (part.kind()) {
            case PartKind::Container:
                // Its children are in the same list. One the parser could
                // not read is a part never scanned: the message is not clean.
                if (part.holds_unread_content())
                    findings.incomplete.push_back(
                        part.depth() >= kMimeParserDepth
                            ? i18n::t("milter.mime_depth_limit", {{"max", std::to_string(kMimeParserDepth)}})
                            : i18n::t("milter.mime_unreached"));
                break;
            case PartKind::AttachedMessage: {
                // Walked part by part, never scanned whole: its parts get
                // their own names and decoded bodies.
                const bool encoded = part.is_encoded_message();
                if (encoded && encoded_depth >= kMaxEncodedMessageDepth) {
                    findings.incomplete.push_back(i18n::t("engine.nesting_limit", {{"kind", "message/rfc822"}}));
                    scan_leaf(scan, part, path, deadline, findings);
                } else if (encoded && core::deadline_passed(deadline)) {
                    scan_mail_buffer(scan, {}, path, deadline, findings);
                } else if (std::optional<MimeMessage> inner = part.attached_message()) {
                    walk(scan, *inner, path, deadline, findings, encoded_depth + (encoded ? 1 : 0));
                } else if (encoded) {
                    // Not a message after all: its bytes are still scanned.
                    scan_leaf(scan, part, path, deadline, findings);
                } else {
                    findings.incomplete.push_back(i18n::t("milter.mime_unreached"));
                }
                break;
            }
            case PartKind::Text:
            case PartKind::Html:
            case PartKind::Binary:
            case PartKind::InlineBinary:
                // Every leaf, named or not, as its transfer-decoded bytes: a
                // character set conversion would let the sender reshape the
                // bytes the rules see.
                scan_leaf(scan, part, path, deadline, findings);
                break;
        }
        path.pop_back();
    }
}

}  // namespace

ScanFn engine_scanner(const core::ScanEngine& engine) {
    return [&engine](std::string_view data, core::Instant deadline) {
        return core::scan_bytes(engine, data, deadline, engine.limits);
    };
}

MailFindings analyze_message(const core::ScanEngine& engine, std::string_view message,
                             std::chrono::nanoseconds budget) {
    return analyze_message(engine_scanner(engine), message, budget);
}

MailFindings analyze_message(const ScanFn& scan, std::string_view message, std::chrono::nanoseconds budget) {
    const core::Instant deadline = deadline_after(budget);
    MailFindings findings;
    scan_mail_buffer(scan, message, PartPath{i18n::t("milter.message_body")}, deadline, findings);
    if (std::optional<MimeMessage> parsed = MimeMessage::parse(message)) {
        PartPath path;
        scan_mail_part(scan, *parsed, path, deadline, findings);
    }
    sort_and_dedup(findings);
    return findings;
}

std::string part_name(const MimePart& part, std::size_t index) {
    if (std::optional<std::string> name = part.attachment_name()) return std::move(*name);
    return i18n::t("milter.part", {{"i", std::to_string(index)}});
}

void scan_mail_part(const ScanFn& scan, const MimeMessage& message, PartPath& path, core::Instant deadline,
                    MailFindings& findings) {
    walk(scan, message, path, deadline, findings, 0);
}

void scan_mail_buffer(const ScanFn& scan, std::string_view data, const PartPath& path, core::Instant deadline,
                      MailFindings& findings) {
    if (core::monotonic_now() >= deadline) {
        findings.incomplete.push_back(i18n::t("milter.time_exhausted"));
        findings.timed_out = true;
        return;
    }
    ++findings.parts;
    records::ScanReport report = scan(data, deadline);
    if (report.timed_out) findings.timed_out = true;
    for (records::Detection& d : report.detections) {
        std::vector<std::string> location = path;
        location.insert(location.end(), std::make_move_iterator(d.location.begin()),
                        std::make_move_iterator(d.location.end()));
        d.location = std::move(location);
        findings.detections.push_back(std::move(d));
    }
    for (std::string& text : report.incomplete) findings.incomplete.push_back(std::move(text));
}

}  // namespace vorlandmere::mail
