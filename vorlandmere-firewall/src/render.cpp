/*
 * Turns a firewall configuration into the nftables text of one inet table, with its address sets
 * and its input, output and forward chains. render_ruleset fixes the mode, the clock and the C2
 * list in a RenderContext, and render_text then parses the configured strings, writes the sets and
 * writes the chains that refer to them. Each chain follows first match wins, so the order in which
 * lines are appended is the policy itself. Temporary exceptions are cut into disjoint timed
 * pieces, and a second form of the text without them lets same_but_timers tell a real change from
 * mere passing of time.
 */
#include "vorlandmere/firewall/render.hpp"

#include "vorlandmere/firewall/nft.hpp"

#include <algorithm>
#include <string_view>

namespace vorlandmere::firewall {

using config::FwAddress;
using config::FwRule;

namespace {

using Family = FwAddress::Family;

void line(std::string& text, int level, std::string_view body) {
    text.append(static_cast<std::size_t>(level), '\t');
    text += body;
    text += '\n';
}

// One element or `{ a, b, ... }`.
template <typename T, typename Fmt>
std::string element_list(const std::vector<T>& items, Fmt fmt) {
    if (items.size() == 1) return fmt(items[0]);
    std::string out = "{ ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += fmt(items[i]);
    }
    out += " }";
    return out;
}

std::string address_text(const FwAddress& a) { return a.to_string(); }

std::vector<FwAddress> of_family(const std::vector<FwAddress>& list, Family f) {
    std::vector<FwAddress> out;
    for (const auto& a : list)
        if (a.family == f) out.push_back(a);
    return out;
}

bool has_family(const std::vector<FwAddress>& list, Family f) {
    for (const auto& a : list)
        if (a.family == f) return true;
    return false;
}

std::string_view family_word(Family f) { return f == Family::V4 ? "ip" : "ip6"; }

// One rule line; `family` absent for a rule without addresses.
std::string rule_line(const FwRule& r, const Family* family) {
    // Every condition is appended with a trailing space and the action comes last, because nft
    // evaluates a rule from left to right. The limit therefore counts just the packets that
    // already matched the address and protocol conditions before it.
    std::string s;
    if (r.interface) {
        // Forward rules take the else branch as well, so their interface is the one the packet
        // came in by.
        s += r.direction == config::FwDirection::Output ? "oifname \"" : "iifname \"";
        s += *r.interface;
        s += "\" ";
    }
    if (family) {
        for (auto [list, word] : {std::pair{&r.sources, "saddr"}, std::pair{&r.destinations, "daddr"}}) {
            auto mine = of_family(*list, *family);
            // A side without entries of this family writes no condition. That is right only for a
            // side that lists no addresses, which render_rule makes sure of before it calls with a
            // family.
            if (mine.empty()) continue;
            s += family_word(*family);
            s += ' ';
            s += word;
            s += ' ';
            s += element_list(mine, address_text);
            s += ' ';
        }
    }
    switch (r.protocol) {
    case config::FwProtocol::Tcp:
    case config::FwProtocol::Udp: {
        const char* proto = r.protocol == config::FwProtocol::Tcp ? "tcp" : "udp";
        // Without ports the protocol needs a match of its own, or the rule would apply to every
        // protocol. With ports, "tcp dport 22" already implies TCP. Low 80 and high 80 give "80",
        // low 80 and high 90 give "80-90".
        if (r.ports.empty()) {
            s += "meta l4proto ";
            s += proto;
            s += ' ';
        } else {
            s += proto;
            s += " dport ";
            s += element_list(r.ports, [](const config::FwPortRange& p) {
                return p.low == p.high ? std::to_string(p.low)
                                       : std::to_string(p.low) + "-" + std::to_string(p.high);
            });
            s += ' ';
        }
        break;
    }
    case config::FwProtocol::Icmp: s += "meta l4proto icmp "; break;
    case config::FwProtocol::Icmpv6: s += "meta l4proto ipv6-icmp "; break;
    case config::FwProtocol::Any: break;
    }
    if (r.limit) {
        s += "limit rate " + std::to_string(r.limit->amount) + "/";
        switch (r.limit->unit) {
        case config::FwRateLimit::Unit::Second: s += "second"; break;
        case config::FwRateLimit::Unit::Minute: s += "minute"; break;
        case config::FwRateLimit::Unit::Hour: s += "hour"; break;
        }
        s += ' ';
    }
    switch (r.action) {
    case config::FwAction::Accept: s += "accept"; break;
    case config::FwAction::Drop: s += "drop"; break;
    case config::FwAction::Reject: s += "reject"; break;
    }
    return s;
}

std::string policy_word(bool complementario, std::string_view setting) {
    // Any setting other than "permitir" yields drop, "rechazar" included, because a chain policy
    // cannot reject; render_chain_tail adds the reject rules. In complementary mode the policy is
    // accept, which leaves unmatched packets to the other chains on the same hook.
    return complementario || setting == "permitir" ? "accept" : "drop";
}


// Addresses as numbers, so the pieces of the temporary sets can be cut.
using Wide = unsigned __int128;

unsigned width(Family f) { return f == Family::V4 ? 32 : 128; }

Wide max_of(Family f) { return f == Family::V4 ? Wide{0xffffffffu} : ~Wide{0}; }

Wide number_of(const FwAddress& a) {
    Wide n = 0;
    for (unsigned i = 0; i < width(a.family) / 8; ++i) n = (n << 8) | a.bytes[i];
    return n;
}

FwAddress address_of(Family f, Wide n, unsigned prefix) {
    FwAddress a;
    a.family = f;
    a.prefix = static_cast<uint8_t>(prefix);
    // Fills the bytes from the last to the first, taking the low eight bits each time; this undoes
    // number_of.
    for (unsigned i = width(f) / 8; i-- > 0;) {
        a.bytes[i] = static_cast<uint8_t>(n & 0xff);
        n >>= 8;
    }
    return a;
}

// The host part of a prefix: all ones below its length.
Wide host_mask(Family f, unsigned prefix) {
    const unsigned bits = width(f) - prefix;
    if (bits == 0) return 0;
    // Shifting a 128-bit value by 128 is undefined, so the IPv6 prefix 0 is answered here. An IPv4
    // /24 has 8 host bits and gives 255.
    if (bits >= 128) return ~Wide{0};
    return (Wide{1} << bits) - 1;
}

// "a", "a/n" when the piece is one prefix, else "a-b".
std::string piece_text(Family f, Wide lo, Wide hi) {
    for (unsigned prefix = 0; prefix <= width(f); ++prefix) {
        const Wide mask = host_mask(f, prefix);
        if ((lo & mask) == 0 && (lo | mask) == hi) return address_of(f, lo, prefix).to_string();
    }
    return address_of(f, lo, width(f)).to_string() + "-" + address_of(f, hi, width(f)).to_string();
}

// Both bounds are inclusive, so a piece can reach the last address of its family without a bound
// beyond it.
struct TimedPiece {
    Wide lo = 0, hi = 0;
    int64_t expiry = 0;
};

// The temporary exceptions of one family as disjoint pieces, each with the
// latest expiry of the entries that cover it. The kernel refuses
// overlapping intervals in a set without auto-merge, and auto-merge joins
// neighbours under the timeout of one of them, cutting the other short.
std::vector<TimedPiece> timed_pieces(const std::vector<config::FwTemporary>& entries, Family f) {
    std::vector<TimedPiece> covering;
    for (const auto& e : entries) {
        if (e.address.family != f) continue;
        const Wide lo = number_of(e.address);
        covering.push_back({lo, lo | host_mask(f, e.address.prefix), e.expiry});
    }
    // Where the covering can change: each start, and just past each end.
    std::vector<Wide> points;
    for (const auto& c : covering) {
        points.push_back(c.lo);
        // Past the last address there is no point to add: in IPv6 the sum would wrap to 0 and in
        // IPv4 it would leave the family's range.
        if (c.hi != max_of(f)) points.push_back(c.hi + 1);
    }
    std::sort(points.begin(), points.end());
    // Entries often share a start or an end. A repeated point would make a piece whose hi lies
    // below its lo.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<TimedPiece> out;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Wide lo = points[k];
        const Wide hi = k + 1 < points.size() ? points[k + 1] - 1 : max_of(f);
        int64_t expiry = 0;
        bool covered = false;
        // Testing lo alone is enough, since no entry starts or ends inside a piece. This scans all
        // entries for each point, so the cost grows with the square of their number.
        for (const auto& c : covering)
            if (c.lo <= lo && lo <= c.hi) {
                expiry = covered ? std::max(expiry, c.expiry) : c.expiry;
                covered = true;
            }
        if (!covered) continue;
        if (!out.empty() && out.back().expiry == expiry && out.back().hi + 1 == lo)
            out.back().hi = hi;
        else
            out.push_back({lo, hi, expiry});
    }
    return out;
}

}  // namespace

// Converts attempts per window into a per-minute rate, rounded up and at least 1. Ten attempts in
// 45 seconds are 600 / 45, or 13.3, and give 14; five in 600 seconds give 1. The product is taken
// in 64 bits so that it cannot overflow, and a window of 0 counts as 1.
uint64_t brute_force_rate(uint32_t attempts, uint32_t window_secs) {
    const uint64_t window = window_secs == 0 ? 1 : window_secs;
    const uint64_t rate = (uint64_t{attempts} * 60 + window - 1) / window;
    return rate < 1 ? 1 : rate;
}

// Writes both sets even when they are empty, because the chains name both and nft refuses a
// reference to a set that does not exist. With prefixes on, auto-merge lets entries overlap; with
// it off, each entry must be a single address.
void render_set_pair(std::string& text, std::string_view base_name, const std::vector<FwAddress>& entries,
                     bool prefixes) {
    for (Family f : {Family::V4, Family::V6}) {
        const bool v4 = f == Family::V4;
        std::string s = "set ";
        s += base_name;
        s += v4 ? "4 { type ipv4_addr;" : "6 { type ipv6_addr;";
        if (prefixes) s += " flags interval; auto-merge;";
        const auto mine = of_family(entries, f);
        if (!mine.empty()) {
            s += " elements = { ";
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (i) s += ", ";
                s += mine[i].to_string();
            }
            s += " };";
        }
        s += " }";
        line(text, 1, s);
    }
}

// A line is written for a family only when every side that lists addresses
// lists one of that family: a side without entries of the family would
// otherwise drop its condition and match any address.
namespace {

// The temporary sets' lines, and, when asked, the same lines without their
// elements and the elements with their ends.
void temporary_sets(std::string& text, const std::vector<config::FwTemporary>& entries, int64_t now,
                    std::string* fixed, std::vector<TimedElement>* timed) {
    // Entries already over are left out before cutting, so every piece has at least one second
    // left and no timeout is zero or negative.
    std::vector<config::FwTemporary> running;
    for (const auto& e : entries)
        if (e.expiry > now) running.push_back(e);
    for (Family f : {Family::V4, Family::V6}) {
        const bool v4 = f == Family::V4;
        std::string s = v4 ? "set temporal4 { type ipv4_addr; flags interval, timeout;"
                           : "set temporal6 { type ipv6_addr; flags interval, timeout;";
        // The fixed form holds just the set's declaration, so it stays equal while entries come
        // and go.
        if (fixed) line(*fixed, 1, s + " }");
        const auto pieces = timed_pieces(running, f);
        if (!pieces.empty()) {
            s += " elements = { ";
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i) s += ", ";
                // The timeout is relative to now and capped. With now 1000 and expiry 1600 it is
                // "600s" and the recorded end is 1600; when the cap applies, the end is now plus
                // the cap instead of the expiry.
                const int64_t left = std::min<int64_t>(pieces[i].expiry - now, kMaxTemporaryTimeout.count());
                const std::string piece = piece_text(f, pieces[i].lo, pieces[i].hi);
                s += piece + " timeout " + std::to_string(left) + "s";
                if (timed) timed->push_back({v4 ? "temporal4" : "temporal6", piece, now + left});
            }
            s += " };";
        }
        s += " }";
        line(text, 1, s);
    }
}

}  // namespace

void render_temporary_sets(std::string& text, const std::vector<config::FwTemporary>& entries, int64_t now) {
    temporary_sets(text, entries, now, nullptr, nullptr);
}

// True when the later rendering differs from the earlier one only by elements whose time has run
// out. With ends 100 and 200 before and next.now at 150, just the element ending at 200 must
// remain in next. An added, removed or prolonged exception makes the lists differ.
bool same_but_timers(const RenderedRuleset& before, const RenderedRuleset& next) {
    if (before.fixed != next.fixed) return false;
    std::vector<TimedElement> still;
    // An end equal to next.now counts as over, the same limit temporary_sets uses when it picks
    // the running entries. The lists are compared in order, which holds because both come sorted
    // by family and address.
    for (const auto& e : before.timed)
        if (e.end > next.now) still.push_back(e);
    return still == next.timed;
}

void render_rule(std::string& text, const FwRule& rule) {
    const bool any_sources = !rule.sources.empty();
    const bool any_destinations = !rule.destinations.empty();
    // A rule without addresses needs one line only, since the table is of type inet and sees both
    // families.
    if (!any_sources && !any_destinations) {
        line(text, 2, rule_line(rule, nullptr));
        return;
    }
    // A rule with IPv4 and IPv6 sources and only IPv4 destinations gets just the "ip" line. One
    // with IPv4 sources and IPv6 destinations gets no line at all, as no packet could match it.
    for (Family f : {Family::V4, Family::V6}) {
        if (any_sources && !has_family(rule.sources, f)) continue;
        if (any_destinations && !has_family(rule.destinations, f)) continue;
        line(text, 2, rule_line(rule, &f));
    }
}

void render_chain_tail(std::string& text, bool registrar, bool strict, std::string_view policy) {
    // Only a chain whose policy is drop needs a tail; with policy accept the reject lines would
    // turn away what the policy lets through.
    if (!strict || policy == "permitir") return;
    // This rule has no verdict, so packets go on to the lines below or to the policy. The limit
    // holds back the log, not the packets.
    if (registrar) line(text, 2, "limit rate 10/minute log prefix \"vorlandmere descarta: \"");
    if (policy == "rechazar") {
        // The TCP reset must come first, because the next line matches every remaining packet, TCP
        // included. The icmpx form lets that single line answer both families.
        line(text, 2, "meta l4proto tcp reject with tcp reset");
        line(text, 2, "reject with icmpx type admin-prohibited");
    }
}

namespace {

// The renderer proper; with `fixed` and `timed`, also the text's form
// without the temporary elements, and those elements.
Result<std::string, std::string> render_text(const config::Firewall& fw, const RenderContext& ctx,
                                             std::string* fixed, std::vector<TimedElement>* timed) {
    std::vector<FwRule> rules;
    for (const auto& text : fw.reglas) {
        VL_TRY(auto rule, config::parse_fw_rule(text));
        rules.push_back(std::move(rule));
    }
    std::vector<FwAddress> trusted;
    for (const auto& text : fw.excepciones) {
        VL_TRY(auto address, config::parse_fw_address(text));
        trusted.push_back(address);
    }
    // Their own sets, whose elements the kernel drops when their time is up.
    std::vector<config::FwTemporary> temporary;
    for (const auto& text : fw.excepciones_temporales) {
        VL_TRY(auto entry, config::parse_fw_temporary(text));
        temporary.push_back(entry);
    }
    std::vector<FwAddress> blocked;
    for (const auto& text : fw.bloqueadas) {
        VL_TRY(auto address, config::parse_fw_address(text));
        blocked.push_back(address);
    }
    std::vector<FwAddress> c2;
    for (FwAddress a : ctx.c2_addresses) {
        // The set for these addresses has no interval flag and takes single hosts only, so any
        // prefix is widened to the full length.
        a.prefix = a.family == Family::V4 ? 32 : 128;
        c2.push_back(a);
    }

    std::string text;
    text.reserve(4096);
    text += kTableHeader;
    line(text, 0, "table inet vorlandmere_anv {");
    render_set_pair(text, "confianza", trusted);
    // The two offsets mark where the temporary sets lie in the text, so that the fixed form can
    // swap that part at the end. Text before them must not change length after this point.
    const std::size_t temporary_at = text.size();
    std::string temporary_fixed;
    temporary_sets(text, temporary, ctx.now, fixed ? &temporary_fixed : nullptr, timed);
    const std::size_t temporary_end = text.size();
    render_set_pair(text, "bloqueadas", blocked);
    // Single hosts, added and deleted one by one at run time: in an interval
    // set neighbours merge into one range that neither can leave alone, and
    // deleting thousands of elements takes nft minutes.
    render_set_pair(text, "c2_", c2, false);

    const std::string window = std::to_string(fw.fuerza_bruta_ventana_segundos);
    const std::string ban = std::to_string(fw.fuerza_bruta_bloqueo_minutos);
    if (fw.fuerza_bruta) {
        // The dynamic flag lets rules add elements as packets arrive. A source's meter is
        // forgotten after the window and a ban ends after its own minutes. These sets and the
        // rules that name them depend on the same switch and must stay together.
        line(text, 1, "set intentos4 { type ipv4_addr; flags dynamic, timeout; timeout " + window + "s; size 65535; }");
        line(text, 1, "set castigo4 { type ipv4_addr; flags dynamic, timeout; timeout " + ban + "m; size 65535; }");
        line(text, 1, "set intentos6 { type ipv6_addr; flags dynamic, timeout; timeout " + window + "s; size 65535; }");
        line(text, 1, "set castigo6 { type ipv6_addr; flags dynamic, timeout; timeout " + ban + "m; size 65535; }");
    }
    const bool strict = !ctx.complementario;
    auto rules_of = [&](config::FwDirection d) {
        // Rules keep their configured order within a direction, which matters because the first
        // one that matches decides.
        for (const auto& r : rules)
            if (r.direction == d) render_rule(text, r);
    };

    // entrada
    line(text, 1, "chain entrada {");
    // Priority filter - 10 runs ahead of chains at the usual filter priority. An accept here ends
    // this chain only and later chains may still drop the packet, while a drop is final.
    line(text, 2, "type filter hook input priority filter - 10; policy " + policy_word(ctx.complementario, fw.entrada) + ";");
    line(text, 2, "iif \"lo\" accept");
    for (const auto& name : fw.interfaces_confianza) line(text, 2, "iifname \"" + name + "\" accept");
    // The exceptions stand before the blocked sets, so an address in both gets in. They also stand
    // before the meter, so a trusted address cannot be banned.
    line(text, 2, "ip saddr @confianza4 accept");
    line(text, 2, "ip6 saddr @confianza6 accept");
    line(text, 2, "ip saddr @temporal4 accept");
    line(text, 2, "ip6 saddr @temporal6 accept");
    line(text, 2, "ip saddr @bloqueadas4 drop");
    line(text, 2, "ip6 saddr @bloqueadas6 drop");
    line(text, 2, "ip saddr @c2_4 drop");
    line(text, 2, "ip6 saddr @c2_6 drop");
    // Connections already open pass before the ban sets: a ban stops new
    // connections only, so an administrator whose own quick logins trip the
    // meter keeps the session that is open. That is all the anti-lockout
    // needs: an accept per address of an open SSH connection would exempt
    // that address from the meter for good, and a bare connect, before any
    // login, would buy it. The blocked and C2 sets above still cut
    // established connections too.
    line(text, 2, "ct state established,related accept");
    line(text, 2, "ct state invalid drop");
    if (fw.fuerza_bruta) {
        // A banned source is dropped here for new connections to any port, not just the metered
        // ones, and does not reach the meter again until the ban ends.
        line(text, 2, "ip saddr @castigo4 drop");
        line(text, 2, "ip6 saddr @castigo6 drop");
        const std::string ports =
            element_list(fw.fuerza_bruta_puertos, [](uint16_t p) { return std::to_string(p); });
        // Five attempts in 60 seconds give "limit rate over 5/minute burst 5 packets". The match
        // is on exceeding the rate, so a source within it passes on to the rules below.
        const std::string meter = " limit rate over " + std::to_string(brute_force_rate(fw.fuerza_bruta_intentos,
                                                                                           fw.fuerza_bruta_ventana_segundos)) +
                                  "/minute burst " + std::to_string(fw.fuerza_bruta_intentos) + " packets }";
        for (const char* v : {"4", "6"}) {
            const std::string fam = v[0] == '4' ? "ip saddr" : "ip6 saddr";
            // One rule does it all per source address: it updates the meter and, once the rate is
            // exceeded, adds the source to the ban set and drops the packet. Only new connections
            // count, so traffic within a session does not add to the meter.
            line(text, 2,
                 "tcp dport " + ports + " ct state new update @intentos" + v + " { " + fam + meter + " add @castigo" +
                     v + " { " + fam + " } drop comment \"fuerza bruta\"");
        }
    }
    // IPv6 cannot resolve neighbours or find routers without these types, and path MTU discovery
    // needs packet-too-big, so they must pass even under a drop policy. Echo requests are left to
    // the ping switch.
    line(text, 2,
         "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-router-solicit, packet-too-big, "
         "destination-unreachable, time-exceeded, parameter-problem } accept");
    line(text, 2, "icmp type { destination-unreachable, time-exceeded, parameter-problem } accept");
    // DHCP answers may not belong to a tracked connection, since the request goes to a broadcast
    // or multicast address; this line and the next admit them for IPv4 and IPv6.
    line(text, 2, "udp sport 67 udp dport 68 accept");
    line(text, 2, "ip6 saddr fe80::/10 udp dport 546 accept");
    if (fw.ping) {
        // The limit is shared by all senders. Requests above it are not dropped here but go on to
        // the configured rules and then the policy.
        line(text, 2, "icmp type echo-request limit rate 20/second accept");
        line(text, 2, "icmpv6 type echo-request limit rate 20/second accept");
    }
    // Configured rules come after the built-in ones, so a configured drop does not cut established
    // connections or touch trusted addresses.
    rules_of(config::FwDirection::Input);
    render_chain_tail(text, fw.registrar_descartes, strict, fw.entrada);
    line(text, 1, "}");

    // salida
    line(text, 1, "chain salida {");
    line(text, 2, "type filter hook output priority filter - 10; policy " + policy_word(ctx.complementario, fw.salida) + ";");
    line(text, 2, "oif \"lo\" accept");
    line(text, 2, "ip daddr @confianza4 accept");
    line(text, 2, "ip6 daddr @confianza6 accept");
    line(text, 2, "ip daddr @temporal4 accept");
    line(text, 2, "ip6 daddr @temporal6 accept");
    line(text, 2, "ip daddr @bloqueadas4 drop");
    line(text, 2, "ip6 daddr @bloqueadas6 drop");
    if (fw.bloquear_c2) {
        line(text, 2, "ip daddr @c2_4 drop comment \"servidor de control\"");
        line(text, 2, "ip6 daddr @c2_6 drop comment \"servidor de control\"");
    }
    line(text, 2, "ct state established,related accept");
    // The same test that gives this chain a drop policy. Without these lines the host itself would
    // lose DNS, DHCP, time synchronisation and ICMP.
    if (!ctx.complementario && fw.salida != "permitir") {
        line(text, 2, "udp dport { 53, 67, 123, 547 } accept");
        line(text, 2, "tcp dport 53 accept");
        line(text, 2, "meta l4proto { icmp, ipv6-icmp } accept");
    }
    rules_of(config::FwDirection::Output);
    render_chain_tail(text, fw.registrar_descartes, strict, fw.salida);
    line(text, 1, "}");

    // reenvio
    line(text, 1, "chain reenvio {");
    // Forwarded traffic gets no exception for trusted or temporary addresses. Blocked addresses
    // are matched as source and as destination, ahead of the established line, so connections
    // already open through the host are cut too.
    line(text, 2, "type filter hook forward priority filter - 10; policy " + policy_word(ctx.complementario, fw.reenvio) + ";");
    line(text, 2, "ip saddr @bloqueadas4 drop");
    line(text, 2, "ip6 saddr @bloqueadas6 drop");
    line(text, 2, "ip daddr @bloqueadas4 drop");
    line(text, 2, "ip6 daddr @bloqueadas6 drop");
    if (fw.bloquear_c2) {
        line(text, 2, "ip daddr @c2_4 drop");
        line(text, 2, "ip6 daddr @c2_6 drop");
    }
    line(text, 2, "ct state established,related accept");
    rules_of(config::FwDirection::Forward);
    render_chain_tail(text, fw.registrar_descartes, strict, fw.reenvio);
    line(text, 1, "}");
    line(text, 0, "}");
    // Everything outside the marked part is copied unchanged, so two fixed forms differ exactly
    // when something other than the temporary elements does.
    if (fixed)
        *fixed = text.substr(0, temporary_at) + temporary_fixed + text.substr(temporary_end);
    return text;
}

}  // namespace

Result<std::string, std::string> render_ruleset_text(const config::Firewall& fw, const RenderContext& ctx) {
    return render_text(fw, ctx, nullptr, nullptr);
}

Result<RenderedRuleset, std::string> render_ruleset(const config::Firewall& fw,
                                                    const std::vector<FwAddress>& c2_addresses,
                                                    const RenderHost& host) {
    RenderContext ctx;
    // Any other value of modo means automatic: complementary if the host reports another firewall,
    // strict if it reports none or offers no way to ask.
    if (fw.modo == "principal")
        ctx.complementario = false;
    else if (fw.modo == "complementario")
        ctx.complementario = true;
    else
        ctx.complementario = host.other_firewalls && !host.other_firewalls().empty();
    ctx.now = host.now ? host.now() : 0;
    // With the switch off the C2 sets stay empty, so the input chain's C2 lines, which are written
    // regardless, match nothing.
    if (fw.bloquear_c2) ctx.c2_addresses = c2_addresses;
    RenderedRuleset out;
    out.complementario = ctx.complementario;
    // The moment is kept with the text because same_but_timers needs it to decide which earlier
    // elements have ended.
    out.now = ctx.now;
    VL_TRY(out.text, render_text(fw, ctx, &out.fixed, &out.timed));
    return out;
}

}  // namespace vorlandmere::firewall
