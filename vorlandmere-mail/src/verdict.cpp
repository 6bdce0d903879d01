#include "vorlandmere/mail/verdict.hpp"

#include <algorithm>
#include <optional>

#include "vorlandmere/base/words.hpp"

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

// U+00C0 to U+017F, the accented letters of the Latin-script languages,
// without their marks.
constexpr std::string_view kLatinLetters[] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y",
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};

// The plain ASCII form of one code point outside ASCII; none when it has none.
std::optional<std::string_view> ascii_form(char32_t cp) {
    if (cp >= 0xC0 && cp < 0x180) return kLatinLetters[cp - 0xC0];
    switch (cp) {
        case 0xA0: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005: case 0x2006:
        case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x202F: return " ";
        case 0xAD: case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F: case 0x2060: case 0xFEFF:
            return "";
        case 0xA1: return "!";
        case 0xBF: return "?";
        case 0xAB: case 0xBB: case 0x201C: case 0x201D: case 0x201E: case 0x201F: return "\"";
        case 0x2018: case 0x2019: case 0x201A: case 0x201B: return "'";
        case 0xB7: return ".";
        case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212: return "-";
        case 0x2026: return "...";
        case 0x2039: return "<";
        case 0x203A: return ">";
        case 0x2022: return "*";
        case 0x20AC: return "EUR";
        default: return std::nullopt;
    }
}

// `text` in ASCII, "?" for what has no ASCII form; `complete` says whether
// everything had one.
std::string to_ascii(std::string_view text, bool& complete) {
    std::string out;
    out.reserve(text.size());
    complete = true;
    for (const char32_t cp : utf8::CodePoints(text)) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (const std::optional<std::string_view> plain = ascii_form(cp)) {
            out.append(*plain);
        } else {
            out.push_back('?');
            complete = false;
        }
    }
    return out;
}

// The last bytes of `text`, at most `max_bytes`, starting on a character.
std::string_view tail_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t at = text.size() - max_bytes;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return text.substr(at);
}

// "INFECTADO: <name> (<where>)" within kMaxHeaderValue bytes. Cut, it keeps
// its closing bracket and the name (shortened only when the name alone
// would not leave room for a location), and the location loses its middle:
// its start says which part, its end which file.
std::string marker_value(const records::Detection& d) {
    constexpr std::string_view kCut = "\u2026";
    constexpr std::size_t kFixed = std::string_view("INFECTADO: ").size() + std::string_view(" (").size() + 1;
    constexpr std::size_t kMinWhere = 96;
    std::string name = one_line(d.name);
    std::string where = one_line(location_text(d));
    if (kFixed + name.size() + where.size() > kMaxHeaderValue) {
        const std::size_t name_room = kMaxHeaderValue - kFixed - std::min(where.size(), kMinWhere);
        if (name.size() > name_room) name = utf8::shorten_bytes(name, name_room);
        const std::size_t room = kMaxHeaderValue - kFixed - name.size();
        if (where.size() > room) {
            const std::string_view head = utf8::truncate_bytes(where, (room - kCut.size()) / 3);
            const std::string_view tail = tail_bytes(where, room - kCut.size() - head.size());
            where = std::string(head) + std::string(kCut) + std::string(tail);
        }
    }
    return "INFECTADO: " + name + " (" + where + ")";
}

}  // namespace

std::string reply_text(std::string_view key, const i18n::Args& args) {
    return reply_text(i18n::current_lang(), key, args);
}

std::string reply_text(i18n::Lang language, std::string_view key, const i18n::Args& args) {
    // Postfix (without SMTPUTF8) turns every byte outside ASCII in a reply
    // into a space and reads '%' as the start of an expansion: the reply
    // goes in ASCII with '%' doubled. A language whose own words have no
    // ASCII form answers in English; names without one show '?'.
    bool words_ascii = true;
    (void)to_ascii(i18n::tr(language, key), words_ascii);
    const i18n::Lang lang = words_ascii ? language : i18n::Lang::En;
    bool complete = true;
    const std::string ascii = to_ascii(one_line(i18n::tr_args(lang, key, args)), complete);
    std::size_t cost = 0;
    for (const char c : ascii) cost += c == '%' ? 2 : 1;
    constexpr std::string_view kCut = "...";
    const std::size_t room = cost <= kMaxReplyText ? kMaxReplyText : kMaxReplyText - kCut.size();
    std::string out;
    out.reserve(room);
    for (const char c : ascii) {
        const std::string_view piece = c == '%' ? std::string_view("%%") : std::string_view(&c, 1);
        if (out.size() + piece.size() > room) break;
        out.append(piece);
    }
    if (cost > kMaxReplyText) out.append(kCut);
    return out;
}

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
            if (findings.timed_out) return Tempfail{reply_text("milter.try_later")};
            return Reject{554, reply_text("milter.rejected_incomplete",
                                          {{"reason", join_texts(findings.incomplete, "; ")}})};
        }
        return add_status_header ? MilterVerdict(AddHeader{std::string(kHeaderIncomplete)}) : Accept{};
    }
    const std::string marker = marker_value(*d);
    switch (action) {
        case config::MailAction::Reject:
            return Reject{554, reply_text("milter.rejected", {{"threat", d->name}})};
        case config::MailAction::Tag:
            return AddHeader{marker};
        case config::MailAction::Quarantine:
            // The held reply carries the reason after its own text: room for both.
            return QuarantineMessage{utf8::shorten_bytes(one_line("VorlandMere Antivirus: " + d->name), kMaxReplyText / 2),
                                     marker};
    }
    return Reject{554, reply_text("milter.rejected", {{"threat", d->name}})};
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
