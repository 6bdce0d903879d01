// The answer to an analysed message and its log line: what the session
// replies to the mail server (accept, reject, add the X-VorlandMere header,
// or quarantine), chosen from the findings and the mail settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/records/detection.hpp"

namespace vorlandmere::mail {

// The name of the header the filter adds.
inline constexpr std::string_view kStatusHeader = "X-VorlandMere";
// The status header's values for a message without detections.
inline constexpr std::string_view kHeaderClean = "limpio";
inline constexpr std::string_view kHeaderIncomplete = "incompleto";
// The longest status header value, in bytes, cut on a UTF-8 boundary: a
// location of many nested names must not make an overlong header line.
inline constexpr std::size_t kMaxHeaderValue = 900;
// The longest text after a reply's code, in bytes: an SMTP reply line is at
// most 512 octets with its CR LF (RFC 5321), and the mail server may put an
// enhanced status code ("5.7.1 ") between the code and the text.
inline constexpr std::size_t kMaxReplyText = 500;

struct Accept {
    bool operator==(const Accept&) const = default;
};
struct Reject {
    uint16_t code = 554;
    std::string text;
    bool operator==(const Reject&) const = default;
};
// Try again later: "451 4.7.1" and the text.
struct Tempfail {
    std::string text;
    bool operator==(const Tempfail&) const = default;
};
struct AddHeader {
    std::string value;
    bool operator==(const AddHeader&) const = default;
};
struct QuarantineMessage {
    std::string reason;
    std::string header;
    bool operator==(const QuarantineMessage&) const = default;
};

using MilterVerdict = std::variant<Accept, Reject, AddHeader, QuarantineMessage, Tempfail>;

// The detection the verdict and the log speak of: the highest severity, the
// last of equals in list order. Null for an empty list.
const records::Detection* chosen_detection(const std::vector<records::Detection>& detections);

// The location joined with " › ".
std::string location_text(const records::Detection& d);

// A message with no detection but something left unscanned is not clean:
// under reject it is refused (asked again later when only time ran out),
// under tag and quarantine it is marked `incompleto`.
MilterVerdict build_milter_verdict(const MailFindings& findings, config::MailAction action, bool add_status_header);

// The text of an SMTP reply line from the catalog text `key` with `args`:
// one line of ASCII, the process language's words with their letters'
// marks dropped (English for a language whose words have no ASCII form),
// "?" for a character of an argument that has none, '%' doubled; at most
// kMaxReplyText bytes ("..." where it was cut). Logs and the header keep
// the full text.
std::string reply_text(std::string_view key, const i18n::Args& args = {});
std::string reply_text(i18n::Lang language, std::string_view key, const i18n::Args& args = {});

// One event on vorlandmere_mail::session: INFO milter.log.clean, WARN
// milter.log.incomplete when nothing was found but something was not
// scanned, or WARN milter.log.threat.
void log_milter_verdict(const MailFindings& findings);

}  // namespace vorlandmere::mail
