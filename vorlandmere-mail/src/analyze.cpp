#include "vorlandmere/mail/analyze.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/inline_files.hpp"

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

// uuencoded and yEnc files in a text part, each scanned as an attachment
// of that part: readers extract them as files.
void scan_inline_files(const ScanFn& scan, const std::string& body, PartPath& path, core::Instant deadline,
                       MailFindings& findings) {
    const InlineFiles inline_files = inline_encoded_files(body);
    for (const InlineFile& file : inline_files.files) {
        const bool named = !file.name.empty();
        if (named) path.push_back(log::escape_control(utf8::decode_lossy(file.name)));
        scan_mail_buffer(scan, file.data, path, deadline, findings);
        if (named) path.pop_back();
    }
    if (inline_files.more)
        findings.incomplete.push_back(i18n::t("milter.inline_files_limit", {{"max", std::to_string(kMaxInlineFiles)}}));
}

bool walk_bytes(const ScanFn& scan, std::string_view bytes, PartPath& path, core::Instant deadline,
                MailFindings& findings, unsigned encoded_depth);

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
                } else if (encoded) {
                    // Parsed from its decoded bytes, with every reading of
                    // its own repeated headers; not a message after all,
                    // its bytes are still scanned.
                    if (!walk_bytes(scan, part.decoded_body(), path, deadline, findings, encoded_depth + 1))
                        scan_leaf(scan, part, path, deadline, findings);
                } else if (std::optional<MimeMessage> inner = part.attached_message()) {
                    walk(scan, *inner, path, deadline, findings, encoded_depth);
                } else {
                    findings.incomplete.push_back(i18n::t("milter.mime_unreached"));
                }
                break;
            }
            case PartKind::Text:
            case PartKind::Html:
                if (core::deadline_passed(deadline)) {
                    scan_mail_buffer(scan, {}, path, deadline, findings);
                } else {
                    const std::string body = part.decoded_body();
                    scan_mail_buffer(scan, body, path, deadline, findings);
                    scan_inline_files(scan, body, path, deadline, findings);
                }
                break;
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

// The bytes with the name of each header at `offsets` spoilt ("Content-Type"
// becomes "Xontent-Type"), so that no reader takes it; the length and every
// other offset stay as they were.
std::string without_headers(std::string_view bytes, const std::set<std::size_t>& offsets) {
    std::string out(bytes);
    for (const std::size_t at : offsets) out[at] = 'X';
    return out;
}

// The readings of `message` (parsed from `bytes` with the headers at
// `spoilt` taken away) that take another of the values of one of its
// repeated fields: each one the spoilt set that leaves that value alone.
void other_readings(const MimeMessage& message, std::string_view bytes, const std::set<std::size_t>& spoilt,
                    std::vector<std::set<std::size_t>>& out) {
    for (const RepeatedField& field : message.repeated_fields()) {
        // An offset that does not point at the header's name is not one this
        // rewriting understands; that field keeps the parser's reading.
        bool placed = true;
        for (const auto& o : field.occurrences)
            if (o.offset >= bytes.size() || (bytes[o.offset] != 'C' && bytes[o.offset] != 'c')) placed = false;
        if (!placed) continue;
        std::vector<std::string> values;
        for (const auto& kept : field.occurrences) {
            // The parser takes the last: that reading is this one.
            if (kept.value == field.occurrences.back().value) continue;
            if (std::find(values.begin(), values.end(), kept.value) != values.end()) continue;
            values.push_back(kept.value);
            std::set<std::size_t> next = spoilt;
            for (const auto& o : field.occurrences)
                if (&o != &kept) next.insert(o.offset);
            out.push_back(std::move(next));
        }
    }
}

// Walks the message in `bytes` as the parser reads it and then as every
// other reader may: where a part repeats Content-Type or
// Content-Transfer-Encoding with differing values, once per value, up to
// kMaxMimeReadings readings. False when the bytes are not a message.
bool walk_bytes(const ScanFn& scan, std::string_view bytes, PartPath& path, core::Instant deadline,
                MailFindings& findings, unsigned encoded_depth) {
    std::optional<MimeMessage> parsed = MimeMessage::parse(bytes);
    if (!parsed) return false;
    walk(scan, *parsed, path, deadline, findings, encoded_depth);
    std::deque<std::set<std::size_t>> todo;
    {
        std::vector<std::set<std::size_t>> next;
        other_readings(*parsed, bytes, {}, next);
        todo.assign(next.begin(), next.end());
    }
    parsed.reset();
    std::set<std::set<std::size_t>> seen{{}};
    std::size_t readings = 1;
    while (!todo.empty()) {
        std::set<std::size_t> spoilt = std::move(todo.front());
        todo.pop_front();
        if (!seen.insert(spoilt).second) continue;
        if (readings == kMaxMimeReadings) {
            findings.incomplete.push_back(
                i18n::t("milter.mime_readings_limit", {{"max", std::to_string(kMaxMimeReadings)}}));
            break;
        }
        if (core::deadline_passed(deadline)) {
            scan_mail_buffer(scan, {}, path, deadline, findings);
            break;
        }
        ++readings;
        const std::string variant = without_headers(bytes, spoilt);
        std::optional<MimeMessage> reading = MimeMessage::parse(variant);
        if (!reading) continue;
        walk(scan, *reading, path, deadline, findings, encoded_depth);
        std::vector<std::set<std::size_t>> next;
        other_readings(*reading, variant, spoilt, next);
        todo.insert(todo.end(), next.begin(), next.end());
    }
    return true;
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
    PartPath path;
    (void)walk_bytes(scan, message, path, deadline, findings, 0);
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
