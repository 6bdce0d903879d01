/*
 * Turns typed firewall text into checked values: whole rules, addresses, port lists, rate limits
 * and temporary entries that end at a date. A rule is split into words, each word is mapped to one
 * canonical Spanish keyword, and the value after a keyword goes to the parser for its kind.
 * Failures come back as translated messages that quote the input, so the caller can show them as
 * they are. Addresses and rules are compared in parsed form, which lets different spellings of one
 * entry count as duplicates. The functions keep no state between calls; the current time is passed
 * in by the caller.
 */
#include "vorlandmere/config/fwrule.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include <set>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::config {

namespace {

using i18n::t;

// An unsigned decimal number with an optional leading "+", no larger than
// `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
    return parse_decimal<uint64_t>(s, {.max = max, .plus = true});
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one empty piece. The
// list parsers rely on this to see a stray comma as a bad element instead of skipping it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        // When no separator is left, substr(0, npos) has already taken the whole remainder, so the
        // last piece is in the list.
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

// The word must match completely after lower-casing: "Min" is a minute, while "mins" matches no
// list and gives nothing.
std::optional<FwRateLimit::Unit> rate_unit(std::string_view word) {
    std::string w = utf8::ascii_lower(word);
    for (const char* s : {"s", "seg", "second", "segundo"})
        if (w == s) return FwRateLimit::Unit::Second;
    for (const char* s : {"m", "min", "minute", "minuto"})
        if (w == s) return FwRateLimit::Unit::Minute;
    for (const char* s : {"h", "hora", "hour"})
        if (w == s) return FwRateLimit::Unit::Hour;
    return std::nullopt;
}

// "10/min" becomes amount 10 and unit Minute. Only the first slash splits the text, so in "10/s/m"
// the unit is "s/m", which is refused as unknown.
Result<FwRateLimit, std::string> parse_rate_limit(std::string_view s) {
    std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) return err(t("fwrule.limit_format", {{"s", std::string(s)}}));
    std::string_view amount = s.substr(0, slash), unit = s.substr(slash + 1);
    // The UINT32_MAX bound is what makes the narrowing cast in the return statement lossless. Zero
    // is refused below as an amount.
    auto n = parse_unsigned(amount, UINT32_MAX);
    if (!n || *n == 0) return err(t("fwrule.not_amount", {{"amount", std::string(amount)}}));
    auto u = rate_unit(unit);
    if (!u) return err(t("fwrule.unknown_unit", {{"u", std::string(unit)}}));
    return FwRateLimit{static_cast<uint32_t>(*n), *u};
}

bool is_v4(const FwAddress& a) { return a.family == FwAddress::Family::V4; }

// Every address of the list of one family (at least one).
bool all_family(const std::vector<FwAddress>& list, bool v4) {
    // An empty list counts as neither family, so a rule that gives only sources or only
    // destinations can't fail the mixed-families check.
    if (list.empty()) return false;
    for (const auto& a : list)
        if (is_v4(a) != v4) return false;
    return true;
}

}  // namespace

namespace {

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equals) as "::", and dotted decimal only
// for IPv4-mapped addresses. glibc's inet_ntop also writes the deprecated
// IPv4-compatible form (::1.2.3.4 for ::102:304), which nft and other
// readers take for a different text.
std::string ipv6_text(const std::array<uint8_t, 16>& b) {
    uint16_t g[8];
    // The bytes are in network order, high byte first: 0x20 followed by 0x01 gives the group
    // 0x2001.
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    char buf[64];
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return buf;
    }
    // Starting at length 1 makes a lone zero group lose the strict comparison below, and the same
    // comparison keeps the earlier of two equal runs. If no run qualifies, best stays -1 and
    // matches no index when the text is written.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5. At i = 2 "::" is written and
        // i moves to 6, the loop step makes it 7, and the last group follows, giving 2001:db8::1.
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No separator is added after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

}  // namespace

bool FwAddress::contains(const FwAddress& other) const {
    if (family != other.family || other.prefix < prefix) return false;
    const unsigned whole = prefix / 8u, rest = prefix % 8u;
    for (unsigned i = 0; i < whole; ++i)
        if (bytes[i] != other.bytes[i]) return false;
    // Needed before the partial byte is read: for a /128 whole is 16, one past the last element of
    // the array.
    if (rest == 0) return true;
    // A /20 has 2 whole bytes and 4 remaining bits: 0xff shifted left by 4 and cut to a byte is
    // 0xf0, so only the upper half of the third byte is compared.
    const uint8_t mask = static_cast<uint8_t>(0xffu << (8u - rest));
    return (bytes[whole] & mask) == (other.bytes[whole] & mask);
}

std::string FwAddress::to_string() const {
    const bool v4 = family == Family::V4;
    std::string out;
    if (v4) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
        out = buf;
    } else {
        out = ipv6_text(bytes);
    }
    if (prefix != (v4 ? 32 : 128)) out += "/" + std::to_string(prefix);
    return out;
}

// Maps each accepted spelling to the canonical word that parse_fw_rule compares against. The
// returned view points at a string literal in the table, so it stays valid after the input text is
// gone.
std::optional<std::string_view> fw_rule_keyword(std::string_view word) {
    struct Entry {
        const char* canonical;
        std::initializer_list<const char*> words;
    };
    static const Entry table[] = {
        {"permitir", {"permitir", "allow", "accept"}},
        {"descartar", {"descartar", "drop", "deny"}},
        {"rechazar", {"rechazar", "reject"}},
        {"entrada", {"entrada", "in", "input", "inbound"}},
        {"salida", {"salida", "out", "output", "outbound"}},
        {"reenvio", {"reenvio", "reenvío", "forward"}},
        {"desde", {"desde", "from"}},
        {"hacia", {"hacia", "to"}},
        {"puerto", {"puerto", "puertos", "port", "ports"}},
        {"limite", {"limite", "límite", "limit"}},
        {"interfaz", {"interfaz", "interface", "iface"}},
        {"tcp", {"tcp"}},
        {"udp", {"udp"}},
        {"icmp", {"icmp"}},
        {"icmpv6", {"icmpv6"}},
        {"cualquiera", {"cualquiera", "any"}},
    };
    std::string w = utf8::ascii_lower(word);
    for (const auto& e : table)
        for (const char* s : e.words)
            if (w == s) return std::string_view(e.canonical);
    return std::nullopt;
}

// Linux interface names hold at most 15 characters, and a final "*" counts towards that limit
// here. "eth*" is accepted; "*" alone fails because nothing remains before it, and "e*h" fails
// because a star elsewhere is not in the allowed set.
bool is_valid_interface_name(std::string_view entry) {
    if (entry.empty() || entry.size() > 15) return false;
    std::string_view name = entry;
    if (name.back() == '*') name.remove_suffix(1);
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Hands out the next word and moves the caller's index past it. Both bounds are checked, so count
// may be smaller than the list. When no word is left the index stays put and the error names what
// was expected through `what`.
Result<std::string_view, std::string> next_fw_rule_word(const std::vector<std::string_view>& words, std::size_t count,
                                                        std::string_view text, std::size_t& index, std::string_view what) {
    if (index < count && index < words.size()) return words[index++];
    return err(t("fwrule.missing", {{"what", std::string(what)}, {"text", std::string(text)}}));
}

std::string fw_rule_unknown_word_error(std::string_view word, std::string_view text) {
    return t("fwrule.unknown_word", {{"f", std::string(word)}, {"text", std::string(text)}});
}

// The family is found by trying IPv4 first and then IPv6. Without a slash the prefix is the full
// length, 32 or 128.
Result<FwAddress, std::string> parse_fw_address(std::string_view text) {
    std::size_t slash = text.find('/');
    std::string addr(text.substr(0, slash));
    FwAddress a;
    if (addr.find('\0') == std::string::npos && inet_pton(AF_INET, addr.c_str(), a.bytes.data()) == 1) {
        a.family = FwAddress::Family::V4;
    } else if (addr.find('\0') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), a.bytes.data()) == 1) {
        a.family = FwAddress::Family::V6;
    } else {
        return err(t("fwrule.not_ip", {{"s", std::string(text)}}));
    }
    unsigned full = is_v4(a) ? 32 : 128;
    a.prefix = static_cast<uint8_t>(full);
    if (slash != std::string_view::npos) {
        // The limit of 255 only keeps the number within a byte; the real limit is the family's
        // length, so /33 is refused for IPv4 but accepted for IPv6.
        auto p = parse_unsigned(text.substr(slash + 1), 255);
        if (!p || *p > full) return err(t("fwrule.bad_prefix", {{"s", std::string(text)}}));
        a.prefix = static_cast<uint8_t>(*p);
    }
    FwAddress masked = a;
    for (unsigned bit = a.prefix; bit < full; ++bit) masked.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    if (masked.bytes != a.bytes) {
        FwAddress host = masked;
        // With a full prefix to_string writes no suffix, so the typed prefix is appended exactly
        // once.
        host.prefix = static_cast<uint8_t>(full);
        std::string base = host.to_string() + "/" + std::to_string(a.prefix);
        return err(t("fwrule.host_bits", {{"s", std::string(text)}, {"base", base}}));
    }
    return a;
}

// One bad piece fails the whole list. Pieces are not trimmed, and inet_pton refuses both spaces
// and empty text, so the addresses must be joined by bare commas.
Result<std::vector<FwAddress>, std::string> parse_fw_list(std::string_view text) {
    std::vector<FwAddress> out;
    for (std::string_view piece : split(text, ',')) {
        VL_TRY(auto a, parse_fw_address(piece));
        out.push_back(a);
    }
    return out;
}

Result<uint16_t, std::string> parse_fw_port(std::string_view text) {
    auto p = parse_unsigned(text, 65535);
    if (!p || *p == 0) return err(t("fwrule.not_port", {{"x", std::string(text)}}));
    return static_cast<uint16_t>(*p);
}

// "80,8000-8100" gives {80, 80} and {8000, 8100}: a single port is a range with equal ends. Only
// the first dash splits, so in "1-2-3" the upper end is "2-3", which is not a port.
Result<std::vector<FwPortRange>, std::string> parse_fw_port_range(std::string_view text) {
    std::vector<FwPortRange> out;
    for (std::string_view piece : split(text, ',')) {
        std::size_t dash = piece.find('-');
        std::string_view lo = piece.substr(0, dash);
        std::string_view hi = dash == std::string_view::npos ? piece : piece.substr(dash + 1);
        VL_TRY(uint16_t l, parse_fw_port(lo));
        VL_TRY(uint16_t h, parse_fw_port(hi));
        if (h < l) return err(t("fwrule.reversed_range", {{"part", std::string(piece)}}));
        out.push_back(FwPortRange{l, h});
    }
    return out;
}

Result<FwRule, std::string> parse_fw_rule(std::string_view text) {
    std::vector<std::string_view> words = split_words(text);
    std::size_t n = words.size(), i = 0;
    FwRule rule;

    VL_TRY(std::string_view aw, next_fw_rule_word(words, n, text, i, t("fwrule.what.action")));
    auto ak = fw_rule_keyword(aw);
    // An unknown word gives an empty optional, which equals none of these strings and so ends in
    // the error branch. The direction below works the same way.
    if (ak == "permitir") rule.action = FwAction::Accept;
    else if (ak == "descartar") rule.action = FwAction::Drop;
    else if (ak == "rechazar") rule.action = FwAction::Reject;
    else return err(t("fwrule.not_action", {{"f", std::string(aw)}}));

    VL_TRY(std::string_view dw, next_fw_rule_word(words, n, text, i, t("fwrule.what.direction")));
    auto dk = fw_rule_keyword(dw);
    if (dk == "entrada") rule.direction = FwDirection::Input;
    else if (dk == "salida") rule.direction = FwDirection::Output;
    else if (dk == "reenvio") rule.direction = FwDirection::Forward;
    else return err(t("fwrule.not_direction", {{"f", std::string(dw)}}));

    // Holds canonical words, so "desde" followed later by "from" is caught as a repetition.
    std::set<std::string_view> seen;
    while (i < n) {
        std::string_view w = words[i++];
        auto k = fw_rule_keyword(w);
        if (!k) return err(fw_rule_unknown_word_error(w, text));
        if (!seen.insert(*k).second) return err(t("fwrule.twice", {{"f", std::string(w)}, {"text", std::string(text)}}));
        if (*k == "tcp") rule.protocol = FwProtocol::Tcp;
        else if (*k == "udp") rule.protocol = FwProtocol::Udp;
        else if (*k == "icmp") rule.protocol = FwProtocol::Icmp;
        else if (*k == "icmpv6") rule.protocol = FwProtocol::Icmpv6;
        else if (*k == "cualquiera") rule.protocol = FwProtocol::Any;
        else if (*k == "desde" || *k == "hacia") {
            bool src = *k == "desde";
            VL_TRY(std::string_view v, next_fw_rule_word(words, n, text, i, t(src ? "fwrule.what.source" : "fwrule.what.dest")));
            VL_TRY(auto list, parse_fw_list(v));
            (src ? rule.sources : rule.destinations) = std::move(list);
        } else if (*k == "puerto") {
            VL_TRY(std::string_view v, next_fw_rule_word(words, n, text, i, t("fwrule.what.port")));
            VL_TRY(rule.ports, parse_fw_port_range(v));
        } else if (*k == "limite") {
            VL_TRY(std::string_view v, next_fw_rule_word(words, n, text, i, t("fwrule.what.limit")));
            VL_TRY(rule.limit, parse_rate_limit(v));
        } else if (*k == "interfaz") {
            VL_TRY(std::string_view v, next_fw_rule_word(words, n, text, i, t("fwrule.what.iface")));
            if (!is_valid_interface_name(v)) return err(t("fwrule.not_iface", {{"s", std::string(v)}}));
            rule.interface = std::string(v);
        } else {
            // Reached by words that are keywords but can't open a clause, such as a second action
            // or direction.
            return err(t("fwrule.misplaced", {{"f", std::string(w)}, {"text", std::string(text)}}));
        }
    }

    // These checks wait until all words are read because the clauses have no fixed order: "puerto
    // 22 tcp" is as valid as "tcp puerto 22".
    bool tcp_udp = rule.protocol == FwProtocol::Tcp || rule.protocol == FwProtocol::Udp;
    if (!rule.ports.empty() && !tcp_udp) return err(t("fwrule.port_needs_proto", {{"text", std::string(text)}}));
    // Fails only when one side is entirely IPv4 and the other entirely IPv6. A side that lists
    // both families passes.
    if ((all_family(rule.sources, true) && all_family(rule.destinations, false)) ||
        (all_family(rule.sources, false) && all_family(rule.destinations, true)))
        return err(t("fwrule.mixed_families", {{"text", std::string(text)}}));
    if (rule.limit && rule.action != FwAction::Accept) return err(t("fwrule.limit_only_allow", {{"text", std::string(text)}}));
    return rule;
}

// Reads "<address> hasta <date>" or the same with "until". The separator is matched in lower case
// with its surrounding spaces; fw_temporary_entry rebuilds typed text into this form first.
Result<FwTemporary, std::string> parse_fw_temporary(std::string_view text) {
    std::size_t sep = text.find(" hasta ");
    if (sep == std::string_view::npos) sep = text.find(" until ");
    if (sep == std::string_view::npos) return err(t("fwrule.temp_format", {{"s", std::string(text)}}));
    VL_TRY(FwAddress addr, parse_fw_address(utf8::trim(text.substr(0, sep))));
    // Both " hasta " and " until " are 7 bytes long, so one offset serves for either.
    std::string_view date = utf8::trim(text.substr(sep + 7));
    auto bad = [&] { return err(t("fwrule.temp_bad_date", {{"date", std::string(date)}})); };
    // YYYY-MM-DDTHH:MM
    if (date.size() != 16 || date[4] != '-' || date[7] != '-' || date[10] != 'T' || date[13] != ':') return bad();
    // The length check above guarantees that these fixed positions lie inside the date.
    auto num = [&](std::size_t at, std::size_t len) { return parse_decimal<unsigned>(date.substr(at, len)); };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
    // The order matters: the month is known to be 1 to 12 before days_in_month is asked about it.
    if (!y || !mo || !d || !h || !mi || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59)
        return bad();
    // The typed time is used without any zone offset. A day count of 1 with 01:30 gives 86400 +
    // 3600 + 1800 = 91800.
    int64_t expiry = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60;
    return FwTemporary{addr, expiry};
}

// Has three outcomes: nothing when the text holds no "hasta" or "until" and so is not a temporary
// entry, an error when it is one but can't be accepted, or the text to store. The search starts at
// the second word because the address comes first.
std::optional<Result<std::string, std::string>> fw_temporary_entry(std::string_view typed, int64_t now) {
    const auto words = split_words(typed);
    bool temporary = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string w = utf8::to_lower(words[i]);
        temporary = temporary || w == "hasta" || w == "until";
    }
    if (!temporary) return std::nullopt;
    // With exactly three words the entry is rebuilt, so extra spaces, "UNTIL" or "Hasta" all end
    // up as the single form that parse_fw_temporary can read back. Other word counts are passed on
    // as typed.
    const std::string stored =
        words.size() == 3 ? std::string(words[0]) + " hasta " + std::string(words[2]) : std::string(typed);
    auto entry = parse_fw_temporary(stored);
    if (entry.is_err()) return Result<std::string, std::string>(err(std::move(entry).error()));
    if (entry->expiry <= now)
        return Result<std::string, std::string>(err(t("fwrule.temp_ended", {{"text", stored}})));
    // The span is counted from now, and exactly the maximum is still accepted.
    if (entry->expiry - now > kFwTemporaryMaxSeconds)
        return Result<std::string, std::string>(
            err(t("fwrule.temp_too_long", {{"text", stored}, {"days", std::to_string(kFwTemporaryMaxDays)}})));
    return Result<std::string, std::string>(stored);
}

bool fw_temporary_running(std::string_view stored, int64_t now) {
    auto entry = parse_fw_temporary(stored);
    // An entry that can't be parsed counts as running, so it is not mistaken for one that has
    // ended. An expiry equal to now has ended, which agrees with the check in fw_temporary_entry.
    return entry.is_err() || entry->expiry > now;
}

std::optional<std::string> fw_duplicate_error(const std::vector<std::string>& list, std::string_view entry, bool rule) {
    const auto same = [&](const std::string& listed) {
        if (listed == entry) return true;
        if (rule) {
            auto a = parse_fw_rule(listed);
            auto b = parse_fw_rule(entry);
            return a.is_ok() && b.is_ok() && *a == *b;
        }
        auto a = parse_fw_address(listed);
        auto b = parse_fw_address(entry);
        return a.is_ok() && b.is_ok() && *a == *b;
    };
    if (std::none_of(list.begin(), list.end(), same)) return std::nullopt;
    return t("fwrule.duplicate", {{"text", std::string(entry)}});
}

}  // namespace vorlandmere::config
