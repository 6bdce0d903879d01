#include "vorlandmere/base/words.hpp"
#include "vorlandmere/mail/verdict.hpp"

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"

namespace vorlandmere::mail {

namespace {

constexpr std::string_view kLocationSeparator = " \u203A ";

// Texts that go to the mail server: valid UTF-8 and one line. Names are
// escaped when taken, but detection names and the engine's own locations
// (archive member names) come from elsewhere; escaping twice changes
// nothing.
std::string one_line(std::string_view text) { return log::escape_control(utf8::decode_lossy(text)); }

std::string header_value(std::string_view text) {
    return std::string(utf8::truncate_bytes(one_line(text), kMaxHeaderValue));
}

}  // namespace

std::string reply_text(std::string_view text) { return utf8::shorten_bytes(one_line(text), kMaxReplyText); }

const records::Detection* chosen_detection(const std::vector<records::Detection>& detections) {
    const records::Detection* best = nullptr;
    for (const records::Detection& d : detections)
        if (!best || d.severity >= best->severity) best = &d;
    return best;
}

std::string location_text(const records::Detection& d) { return join_texts(d.location, kLocationSeparator); }

MilterVerdict build_milter_verdict(const MailFindings& findings, config::MailAction action, bool add_status_header) {
    const records::Detection* d = chosen_detection(findings.detections);
    if (!d) {
        if (findings.incomplete.empty()) return add_status_header ? MilterVerdict(AddHeader{std::string(kHeaderClean)}) : Accept{};
        // Nothing found is not clean when part of the message went unscanned.
        if (action == config::MailAction::Reject) {
            if (findings.timed_out) return Tempfail{reply_text(i18n::t("milter.try_later"))};
            return Reject{554, reply_text(i18n::t("milter.rejected_incomplete",
                                                  {{"reason", join_texts(findings.incomplete, "; ")}}))};
        }
        return add_status_header ? MilterVerdict(AddHeader{std::string(kHeaderIncomplete)}) : Accept{};
    }
    const std::string marker = "INFECTADO: " + d->name + " (" + location_text(*d) + ")";
    switch (action) {
        case config::MailAction::Reject:
            return Reject{554, reply_text(i18n::t("milter.rejected", {{"threat", d->name}}))};
        case config::MailAction::Tag:
            return AddHeader{header_value(marker)};
        case config::MailAction::Quarantine:
            // The held reply carries the reason after its own text: room for both.
            return QuarantineMessage{utf8::shorten_bytes(one_line("VorlandMere Antivirus: " + d->name), kMaxReplyText / 2),
                                     header_value(marker)};
    }
    return Reject{554, reply_text(i18n::t("milter.rejected", {{"threat", d->name}}))};
}

void log_milter_verdict(const MailFindings& findings) {
    const records::Detection* d = chosen_detection(findings.detections);
    if (!d) {
        if (findings.incomplete.empty()) {
            log::event_key(log::Level::Info, log_target::kSession, "milter.log.clean",
                           {{"partes", std::to_string(findings.parts)}});
        } else {
            log::event_key(log::Level::Warn, log_target::kSession, "milter.log.incomplete",
                           {{"partes", std::to_string(findings.parts)}, {"motivos", join_texts(findings.incomplete, "; ")}});
        }
        return;
    }
    const bool critical = d->severity >= records::Severity::High;
    log::event_key(log::Level::Warn, log_target::kSession, "milter.log.threat",
                   {{"amenaza", d->name},
                    {"ubicacion", location_text(*d)},
                    {"total", std::to_string(findings.detections.size())},
                    {"critico", critical ? "true" : "false"}});
}

}  // namespace vorlandmere::mail
