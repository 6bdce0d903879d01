/*
 * Turns firewall sections into nftables scripts and compares the text line by line, then hands
 * many of those scripts to the real nft program for a syntax and consistency check. A test edits
 * the section from defaults(), renders it with a RenderContext (the explicit clock, mode and C2
 * addresses) or through a RenderHost (callbacks that supply clock and mode), and looks at whole
 * lines or at one chain. Comparing text pins the order of the rules, which decides the verdict;
 * nft then proves that the text is accepted. The apply test also loads the default script into the
 * kernel of the current network namespace, so it needs the right to change rules there.
 */
#include "vorlandmere/firewall/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_programs.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall;
using config::FwAddress;

namespace {

// Naming a table before deleting it creates it when absent, so the delete cannot fail on a first
// load and the script can be loaded again over itself. Order matters inside entrada: the trusted
// sets accept before the blocked sets drop, so an address in both gets in, and the blocked sets
// drop before the established rule, so a block also cuts connections that are already open. A
// change to the renderer's default output has to be made here too, byte for byte.
const char* const kDefaultScript =
    "table inet vorlandmere\n"
    "delete table inet vorlandmere\n"
    "table inet vorlandmere_anv\n"
    "delete table inet vorlandmere_anv\n"
    "table inet vorlandmere_anv {\n"
    "\tset confianza4 { type ipv4_addr; flags interval; auto-merge; }\n"
    "\tset confianza6 { type ipv6_addr; flags interval; auto-merge; }\n"
    "\tset temporal4 { type ipv4_addr; flags interval, timeout; }\n"
    "\tset temporal6 { type ipv6_addr; flags interval, timeout; }\n"
    "\tset bloqueadas4 { type ipv4_addr; flags interval; auto-merge; }\n"
    "\tset bloqueadas6 { type ipv6_addr; flags interval; auto-merge; }\n"
    "\tset c2_4 { type ipv4_addr; }\n"
    "\tset c2_6 { type ipv6_addr; }\n"
    "\tset intentos4 { type ipv4_addr; flags dynamic, timeout; timeout 60s; size 65535; }\n"
    "\tset castigo4 { type ipv4_addr; flags dynamic, timeout; timeout 10m; size 65535; }\n"
    "\tset intentos6 { type ipv6_addr; flags dynamic, timeout; timeout 60s; size 65535; }\n"
    "\tset castigo6 { type ipv6_addr; flags dynamic, timeout; timeout 10m; size 65535; }\n"
    "\tchain entrada {\n"
    "\t\ttype filter hook input priority filter - 10; policy drop;\n"
    "\t\tiif \"lo\" accept\n"
    "\t\tip saddr @confianza4 accept\n"
    "\t\tip6 saddr @confianza6 accept\n"
    "\t\tip saddr @temporal4 accept\n"
    "\t\tip6 saddr @temporal6 accept\n"
    "\t\tip saddr @bloqueadas4 drop\n"
    "\t\tip6 saddr @bloqueadas6 drop\n"
    "\t\tip saddr @c2_4 drop\n"
    "\t\tip6 saddr @c2_6 drop\n"
    "\t\tct state established,related accept\n"
    "\t\tct state invalid drop\n"
    "\t\tip saddr @castigo4 drop\n"
    "\t\tip6 saddr @castigo6 drop\n"
    "\t\ttcp dport 22 ct state new update @intentos4 { ip saddr limit rate over 20/minute burst 20 packets } add "
    "@castigo4 { ip saddr } drop comment \"fuerza bruta\"\n"
    "\t\ttcp dport 22 ct state new update @intentos6 { ip6 saddr limit rate over 20/minute burst 20 packets } add "
    "@castigo6 { ip6 saddr } drop comment \"fuerza bruta\"\n"
    "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-router-solicit, "
    "packet-too-big, destination-unreachable, time-exceeded, parameter-problem } accept\n"
    "\t\ticmp type { destination-unreachable, time-exceeded, parameter-problem } accept\n"
    "\t\tudp sport 67 udp dport 68 accept\n"
    "\t\tip6 saddr fe80::/10 udp dport 546 accept\n"
    "\t\ticmp type echo-request limit rate 20/second accept\n"
    "\t\ticmpv6 type echo-request limit rate 20/second accept\n"
    "\t\ttcp dport 22 accept\n"
    "\t}\n"
    "\tchain salida {\n"
    "\t\ttype filter hook output priority filter - 10; policy accept;\n"
    "\t\toif \"lo\" accept\n"
    "\t\tip daddr @confianza4 accept\n"
    "\t\tip6 daddr @confianza6 accept\n"
    "\t\tip daddr @temporal4 accept\n"
    "\t\tip6 daddr @temporal6 accept\n"
    "\t\tip daddr @bloqueadas4 drop\n"
    "\t\tip6 daddr @bloqueadas6 drop\n"
    "\t\tip daddr @c2_4 drop comment \"servidor de control\"\n"
    "\t\tip6 daddr @c2_6 drop comment \"servidor de control\"\n"
    "\t\tct state established,related accept\n"
    "\t}\n"
    "\tchain reenvio {\n"
    "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
    "\t\tip saddr @bloqueadas4 drop\n"
    "\t\tip6 saddr @bloqueadas6 drop\n"
    "\t\tip daddr @bloqueadas4 drop\n"
    "\t\tip6 daddr @bloqueadas6 drop\n"
    "\t\tip daddr @c2_4 drop\n"
    "\t\tip6 daddr @c2_6 drop\n"
    "\t\tct state established,related accept\n"
    "\t}\n"
    "}\n";

config::Firewall defaults() { return config::firewall_default(); }

// A failed render marks the test as failed and yields an empty script, so the caller runs on and
// its own checks fail as well. The error is read only on the failing branch.
std::string render(const config::Firewall& fw, RenderContext ctx = {}) {
    auto r = render_ruleset_text(fw, ctx);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error());
    return r.is_ok() ? *r : std::string();
}

FwAddress addr(const char* text) { return config::parse_fw_address(text).value(); }

// The newline on both sides makes this a whole-line match, tabs included: a rule with an extra
// comment or at another level does not count. The first line of a script has no newline before it
// and so cannot be found this way.
bool has_line(const std::string& script, const std::string& line) {
    return script.find("\n" + line + "\n") != std::string::npos;
}

// The lines of one chain, without the tabs of their level.
std::vector<std::string> chain_lines(const std::string& script, const std::string& chain) {
    std::vector<std::string> out;
    const std::string head = "\tchain " + chain + " {\n";
    std::size_t at = script.find(head);
    // An unknown chain gives an empty list, so callers check the size before they index into it.
    if (at == std::string::npos) return out;
    at += head.size();
    while (at < script.size()) {
        std::size_t end = script.find('\n', at);
        std::string l = script.substr(at, end - at);
        at = end + 1;
        // One tab and a brace close the chain. Rules sit two tabs deep, so the braces of a set
        // inside a rule cannot end the loop early.
        if (l == "\t}") break;
        out.push_back(l.substr(l.find_first_not_of('\t')));
    }
    return out;
}

// nft's own check of a script (no change is made); runs in this program's
// network namespace.
std::string nft_check(const std::string& script) {
    // With -c nft parses and validates without committing, and "-f -" makes it read the script
    // from standard input.
    auto r = vorlandmere::testing::run_program({"/usr/sbin/nft", "-c", "-f", "-"}, script);
    // An accepted script gives an empty string; otherwise nft's messages come back, so comparing
    // with "" prints the reason in the test's failure.
    return r.status == 0 ? "" : r.err + r.out;
}

}  // namespace

TEST(Render, DefaultSectionIsTheGoldenScript) {
    // Equal text alone would let a wrong expectation pass as long as the renderer agreed with it;
    // the nft check ties both to what nft accepts.
    const std::string script = render(defaults());
    EXPECT_EQ(script, kDefaultScript);
    EXPECT_EQ(nft_check(script), "");
}

TEST(Render, ComplementaryModeAcceptsEverywhereAndKeepsTheBlocks) {
    auto fw = defaults();
    // Strict policies and logging are asked for on purpose: the accept policies and the missing
    // log and reject lines below must then come from the context's mode and not from the defaults.
    fw.salida = "descartar";
    fw.reenvio = "rechazar";
    fw.registrar_descartes = true;
    RenderContext ctx;
    ctx.complementario = true;
    const std::string script = render(fw, ctx);
    for (const char* chain : {"entrada", "salida", "reenvio"}) {
        auto lines = chain_lines(script, chain);
        // The first line of a chain holds its type, hook and policy. The assertion stops the test
        // before lines[0] is read from an empty list.
        ASSERT_FALSE(lines.empty()) << chain;
        EXPECT_NE(lines[0].find("policy accept;"), std::string::npos) << chain;
        for (const auto& l : lines) {
            EXPECT_EQ(l.find("log prefix"), std::string::npos) << chain;
            EXPECT_EQ(l.find("reject with"), std::string::npos) << chain;
        }
    }
    // These accepts belong to a strict salida, as StrictChainsGetTheirTails shows; with an accept
    // policy they are left out even though the section says "descartar".
    EXPECT_FALSE(has_line(script, "\t\tudp dport { 53, 67, 123, 547 } accept"));
    EXPECT_FALSE(has_line(script, "\t\ttcp dport 53 accept"));
    // The drops stay in complementary mode. In nftables a drop is final for the packet, while an
    // accept ends only the current base chain and leaves later chains on the same hook free to
    // refuse it, so this table can add blocks beside another firewall.
    EXPECT_TRUE(has_line(script, "\t\tip saddr @bloqueadas4 drop"));
    EXPECT_TRUE(has_line(script, "\t\tip daddr @c2_4 drop comment \"servidor de control\""));
    EXPECT_TRUE(has_line(script, "\t\tip saddr @castigo4 drop"));
    EXPECT_EQ(nft_check(script), "");
}

// "rechazar" and "descartar" both give the chain a drop policy and differ in the tail: the first
// adds reject rules at the end, the second leaves the packet to the policy. Logging puts its line
// ahead of either outcome.
TEST(Render, StrictChainsGetTheirTails) {
    auto fw = defaults();
    fw.entrada = "rechazar";
    fw.salida = "descartar";
    fw.registrar_descartes = true;
    const std::string script = render(fw);
    auto in = chain_lines(script, "entrada");
    // Guards the end() - 4 below, which would step before the start of a shorter list.
    ASSERT_GE(in.size(), 4u);
    EXPECT_NE(in[0].find("policy drop;"), std::string::npos);
    // The log line has to come before the rejects, because a reject ends the evaluation. Its limit
    // restrains the logging alone: a packet over 10 per minute does not match that line and goes
    // on to the rejects. TCP gets a reset first, and the last line answers the remaining protocols
    // with an ICMP error.
    EXPECT_EQ(std::vector<std::string>(in.end() - 4, in.end()),
              (std::vector<std::string>{"tcp dport 22 accept", "limit rate 10/minute log prefix \"vorlandmere descarta: \"",
                                        "meta l4proto tcp reject with tcp reset",
                                        "reject with icmpx type admin-prohibited"}));
    auto out = chain_lines(script, "salida");
    EXPECT_NE(out[0].find("policy drop;"), std::string::npos);
    EXPECT_EQ(out.back(), "limit rate 10/minute log prefix \"vorlandmere descarta: \"");
    // With a drop policy on salida, new outgoing traffic needs an accept of its own, so these two
    // lines appear here and not in the default script.
    EXPECT_TRUE(has_line(script, "\t\tudp dport { 53, 67, 123, 547 } accept"));
    EXPECT_TRUE(has_line(script, "\t\tmeta l4proto { icmp, ipv6-icmp } accept"));
    // reenvio was left at its default accept policy, so it gets neither a log line nor a reject
    // even with registrar_descartes on.
    EXPECT_EQ(chain_lines(script, "reenvio").back(), "ct state established,related accept");
    EXPECT_EQ(nft_check(script), "");
}

// One rule in the section's language can become several nft lines, since "ip" and "ip6" matches
// each cover one address family. The expected lines are written without their two tabs, which the
// loop adds.
TEST(Render, RuleLines) {
    struct Case {
        const char* rule;
        std::vector<std::string> lines;
    };
    // A single address or port is written bare and several go into braces, as in "{ 53, 1000-2000
    // }". The interface match follows the direction: iifname for entrada, oifname for salida. Both
    // compare names when a packet passes, so eth0 and wg0 need not exist for nft to accept the
    // script.
    const Case cases[] = {
        {"permitir entrada tcp puerto 22", {"tcp dport 22 accept"}},
        {"permitir entrada desde 10.0.0.1,2001:db8::1 tcp puerto 443",
         {"ip saddr 10.0.0.1 tcp dport 443 accept", "ip6 saddr 2001:db8::1 tcp dport 443 accept"}},
        // One family on the other side: no line that would drop that side's condition.
        {"permitir entrada desde 10.0.0.1,2001:db8::1 hacia 2001:db8::2",
         {"ip6 saddr 2001:db8::1 ip6 daddr 2001:db8::2 accept"}},
        {"descartar salida hacia 192.0.2.0/24,198.51.100.7 udp puertos 53,1000-2000",
         {"ip daddr { 192.0.2.0/24, 198.51.100.7 } udp dport { 53, 1000-2000 } drop"}},
        {"rechazar salida interfaz eth0 tcp", {"oifname \"eth0\" meta l4proto tcp reject"}},
        {"permitir entrada interfaz wg0 icmp limite 5/minuto", {"iifname \"wg0\" meta l4proto icmp limit rate 5/minute accept"}},
        {"permitir reenvio icmpv6", {"meta l4proto ipv6-icmp accept"}},
    };
    for (const auto& c : cases) {
        auto rule = config::parse_fw_rule(c.rule);
        ASSERT_TRUE(rule.is_ok()) << c.rule << ": " << rule.error();
        std::string text;
        render_rule(text, *rule);
        std::string want;
        for (const auto& l : c.lines) want += "\t\t" + l + "\n";
        // The whole text is compared, so a surplus line fails the case just as a missing one does.
        EXPECT_EQ(text, want) << c.rule;
    }
    // A rule line means nothing to nft outside a chain, so all the cases go into one section and
    // are checked as part of a full script.
    auto fw = defaults();
    for (const auto& c : cases) fw.reglas.push_back(c.rule);
    EXPECT_EQ(nft_check(render(fw)), "");
}

// The rate is attempts per minute, rounded up: 1000 attempts in 7 seconds are 60000 / 7 = 8571.4,
// hence 8572, and 5 in an hour are 0.08, hence 1, so a slow limit does not become a rate of zero.
// A window of 0 seconds counts as one second: 7 * 60 = 420.
TEST(Render, BruteForceRateAndPorts) {
    EXPECT_EQ(brute_force_rate(20, 60), 20u);
    EXPECT_EQ(brute_force_rate(5, 3600), 1u);
    EXPECT_EQ(brute_force_rate(7, 60), 7u);
    EXPECT_EQ(brute_force_rate(7, 0), 420u);
    EXPECT_EQ(brute_force_rate(1000, 7), 8572u);

    auto fw = defaults();
    // Two ports turn the bare "tcp dport 22" of the default script into a braced set, still
    // followed by the same meter.
    fw.fuerza_bruta_puertos = {22, 2222};
    const std::string script = render(fw);
    EXPECT_NE(script.find("\t\ttcp dport { 22, 2222 } ct state new update @intentos4 "), std::string::npos);
    EXPECT_EQ(nft_check(script), "");

    // Switching the protection off removes the sets as well as the rules that use them. Searching
    // for the name without its 4 or 6 covers both families at once.
    fw.fuerza_bruta = false;
    const std::string off = render(fw);
    EXPECT_EQ(off.find("intentos"), std::string::npos);
    EXPECT_EQ(off.find("castigo"), std::string::npos);
}

TEST(Render, AddressSets) {
    auto fw = defaults();
    fw.excepciones = {"10.0.0.5/32", "10.0.0.0/8", "2001:db8::/32", "::102:304", "10.0.0.5"};
    fw.excepciones_temporales = {"192.0.2.7 hasta 2030-01-31T18:00", "192.0.2.8 until 2030-01-31T18:01"};
    // Two runs of zeros have the same length here; the first one is shortened, giving
    // 2001:db8::1:0:0:1. bloqueadas4 stays declared without elements, because rules still refer to
    // it.
    fw.bloqueadas = {"2001:db8:0:0:1:0:0:1"};
    RenderContext ctx;
    ctx.now = 1896112860;  // 2030-01-31T18:01:00Z: the first expiry has passed, the second is now
    ctx.c2_addresses = {addr("203.0.113.9"), addr("2001:db8::9")};
    const std::string script = render(fw, ctx);
    EXPECT_TRUE(has_line(script,
                         "\tset confianza4 { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.5, "
                         "10.0.0.0/8, 10.0.0.5 }; }"));
    EXPECT_TRUE(has_line(script,
                         "\tset confianza6 { type ipv6_addr; flags interval; auto-merge; elements = { 2001:db8::/32, "
                         "::102:304 }; }"));
    EXPECT_TRUE(has_line(script, "\tset bloqueadas4 { type ipv4_addr; flags interval; auto-merge; }"));
    EXPECT_TRUE(has_line(script,
                         "\tset bloqueadas6 { type ipv6_addr; flags interval; auto-merge; elements = { "
                         "2001:db8::1:0:0:1 }; }"));
    // The C2 sets hold single addresses, so they carry no interval flag.
    EXPECT_TRUE(has_line(script, "\tset c2_4 { type ipv4_addr; elements = { 203.0.113.9 }; }"));
    EXPECT_TRUE(has_line(script, "\tset c2_6 { type ipv6_addr; elements = { 2001:db8::9 }; }"));

    // Temporary exceptions have sets of their own, never the permanent one.
    EXPECT_TRUE(has_line(script, "\tset temporal4 { type ipv4_addr; flags interval, timeout; }"));
    // At 18:01:00 exactly the entry had zero seconds left and was omitted, as the line above
    // shows; one second earlier it returns with "timeout 1s".
    ctx.now -= 1;  // the second temporary exception counts until its last second
    EXPECT_TRUE(has_line(render(fw, ctx),
                         "\tset temporal4 { type ipv4_addr; flags interval, timeout; elements = { 192.0.2.8 timeout 1s }; }"));
}

// Each piece of a temporary set carries the time left of the latest entry
// that covers it, so no entry ends early or late; the kernel refuses
// overlapping pieces, which nft's own check shows.
TEST(Render, TemporarySetsEndOnTheirOwn) {
    const int64_t at1801 = 1896112860;  // 2030-01-31T18:01:00Z
    // The clock reads 17:59:20. An entry until 18:01 therefore has 100 seconds left and one until
    // 18:06 has 400, while one until 17:59 ran out 20 seconds ago and is omitted.
    const int64_t now = at1801 - 100;
    struct Case {
        std::vector<std::string> entries;
        std::string four, six;  // the elements of each set, "" for none
    };
    const Case cases[] = {
        {{"192.0.2.7 hasta 2030-01-31T18:01", "192.0.2.9 hasta 2030-01-31T17:59"}, "192.0.2.7 timeout 100s", ""},
        // A host inside a network that ends sooner cuts the network in three.
        {{"192.0.2.0/24 hasta 2030-01-31T18:01", "192.0.2.7 hasta 2030-01-31T18:06"},
         "192.0.2.0-192.0.2.6 timeout 100s, 192.0.2.7 timeout 400s, 192.0.2.8-192.0.2.255 timeout 100s", ""},
        // A host inside a network that ends later adds nothing.
        {{"192.0.2.0/24 hasta 2030-01-31T18:06", "192.0.2.7 hasta 2030-01-31T18:01"}, "192.0.2.0/24 timeout 400s", ""},
        // Neighbours join only when they end together.
        {{"192.0.2.0/25 hasta 2030-01-31T18:01", "192.0.2.128/25 hasta 2030-01-31T18:01"}, "192.0.2.0/24 timeout 100s", ""},
        {{"192.0.2.7 hasta 2030-01-31T18:01", "192.0.2.8 hasta 2030-01-31T18:06"},
         "192.0.2.7 timeout 100s, 192.0.2.8 timeout 400s", ""},
        {{"192.0.2.7 hasta 2030-01-31T18:01", "192.0.2.7 hasta 2030-01-31T18:06"}, "192.0.2.7 timeout 400s", ""},
        // The whole space of each family, at both ends of the numbers.
        {{"0.0.0.0/0 hasta 2030-01-31T18:01", "::/0 hasta 2030-01-31T18:01", "ffff::/16 hasta 2030-01-31T18:06"},
         "0.0.0.0/0 timeout 100s", "::-fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff timeout 100s, ffff::/16 timeout 400s"},
        // Far ahead: the longest timeout every kernel takes.
        {{"2001:db8::/32 hasta 9999-12-31T23:59"}, "", "2001:db8::/32 timeout 4233600s"},
    };
    for (const Case& c : cases) {
        auto fw = defaults();
        fw.excepciones_temporales = c.entries;
        RenderContext ctx;
        ctx.now = now;
        const std::string script = render(fw, ctx);
        // Builds the complete line for one set; with no elements the clause is left out
        // altogether, which is how the default script declares these sets.
        auto set_line = [](const char* head, const std::string& elements) {
            return std::string("\tset ") + head + "; flags interval, timeout;" +
                   (elements.empty() ? "" : " elements = { " + elements + " };") + " }";
        };
        EXPECT_TRUE(has_line(script, set_line("temporal4 { type ipv4_addr", c.four))) << c.entries.front() << "\n" << script;
        EXPECT_TRUE(has_line(script, set_line("temporal6 { type ipv6_addr", c.six))) << c.entries.front() << "\n" << script;
        // The temporal sets have no auto-merge, so two pieces sharing an address would be refused
        // here.
        EXPECT_EQ(nft_check(script), "") << c.entries.front();
    }
}

// Open SSH connections pass by their connection state alone: no address is
// named ahead of the ban sets, so none is spared the brute-force meter.
TEST(Render, TrustedInterfacesAndNoPerAddressAccept) {
    auto fw = defaults();
    fw.interfaces_confianza = {"wg0", "br-lan"};
    std::string script = render(fw, {});
    auto in = chain_lines(script, "entrada");
    // Skips the policy line and the loopback accept, then takes the next eight. Trusted interfaces
    // come before every address set, so traffic from wg0 is accepted even when its source is in
    // bloqueadas.
    EXPECT_EQ(std::vector<std::string>(in.begin() + 2, in.begin() + 10),
              (std::vector<std::string>{"iifname \"wg0\" accept", "iifname \"br-lan\" accept",
                                        "ip saddr @confianza4 accept", "ip6 saddr @confianza6 accept",
                                        "ip saddr @temporal4 accept", "ip6 saddr @temporal6 accept",
                                        "ip saddr @bloqueadas4 drop", "ip6 saddr @bloqueadas6 drop"}));
    EXPECT_EQ(script.find("antibloqueo"), std::string::npos);
    EXPECT_EQ(nft_check(script), "");
}

TEST(Render, ModeAndC2FromTheHost) {
    std::vector<std::string> others = {"firewalld"};
    int session_reads = 0;
    RenderHost host;
    // Captured by reference: others.clear() further down changes what the same host reports on the
    // next render.
    host.other_firewalls = [&] { return others; };
    host.ssh_sessions = [&] {
        ++session_reads;
        return std::vector<SshSession>{};
    };
    host.now = [] { return int64_t{0}; };
    const std::vector<FwAddress> c2 = {addr("203.0.113.9")};

    // The default mode is "automatico", which follows the host: firewalld in the list makes the
    // result complementary, and the empty list later makes it the main firewall.
    auto fw = defaults();
    auto r = render_ruleset(fw, c2, host);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r->complementario);
    EXPECT_TRUE(has_line(r->text, "\t\ttype filter hook input priority filter - 10; policy accept;"));

    // The fixed modes overrule the host. "principal" stays non-complementary while firewalld is
    // still listed, and "complementario" holds although the list is empty by then.
    fw.modo = "principal";
    r = render_ruleset(fw, c2, host);
    EXPECT_FALSE(r->complementario);
    others.clear();
    fw.modo = "automatico";
    EXPECT_FALSE(render_ruleset(fw, c2, host)->complementario);
    fw.modo = "complementario";
    EXPECT_TRUE(render_ruleset(fw, c2, host)->complementario);

    // The rule set names no session, so rendering never scans for them.
    EXPECT_EQ(session_reads, 0);

    // C2 blocking off: the sets stay empty and only entrada keeps its lines.
    fw.bloquear_c2 = false;
    const std::string script = render_ruleset(fw, c2, host)->text;
    EXPECT_TRUE(has_line(script, "\tset c2_4 { type ipv4_addr; }"));
    EXPECT_TRUE(has_line(script, "\t\tip saddr @c2_4 drop"));
    // Both salida and reenvio match C2 addresses by destination, so the absence of this text
    // covers the two chains and both families.
    EXPECT_EQ(script.find("daddr @c2_"), std::string::npos);
    EXPECT_EQ(nft_check(script), "");
}

// The service's own host: the automatic mode asks the service manager.
TEST(Render, AutomaticModeAsksTheServiceManager) {
    vorlandmere::testing::TempDir dir;
    firewall::fakes::fake_systemctl(dir.path(), "firewalld");
    // PATH now names nothing but the temporary directory, so a program looked up by its bare name
    // resolves to the fake or is not found at all.
    firewall::fakes::ScopedEnv path("PATH", dir.path());
    const RenderHost host = default_render_host();
    auto fw = defaults();
    // The outcome below proves the automatic mode only if that is the default, so the test stops
    // here if the default changes.
    ASSERT_EQ(fw.modo, "automatico");
    auto r = render_ruleset(fw, {}, host);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r->complementario);
    EXPECT_TRUE(has_line(r->text, "\t\ttype filter hook input priority filter - 10; policy accept;"));
    // The same host still reports firewalld, so the drop policy shows that the fixed mode wins.
    fw.modo = "principal";
    r = render_ruleset(fw, {}, host);
    ASSERT_TRUE(r.is_ok());
    EXPECT_FALSE(r->complementario);
    EXPECT_TRUE(has_line(r->text, "\t\ttype filter hook input priority filter - 10; policy drop;"));
}

TEST(Render, FirstBadEntryIsTheError) {
    struct Case {
        // A plain function pointer is enough because the lambdas capture nothing; each one edits a
        // fresh default section.
        void (*edit)(config::Firewall&);
        const char* message;
    };
    const Case cases[] = {
        {[](config::Firewall& f) { f.reglas = {"permitir entrada tcp puerto 2000-1000"}; },
         "rango de puertos al revés: «2000-1000»"},
        {[](config::Firewall& f) {
             // Two lists are wrong here and the message is the one for the rule: reglas is
             // reported ahead of excepciones.
             f.reglas = {"permitir entrada tcp puerto 2000-1000"};
             f.excepciones = {"nada"};
         },
         "rango de puertos al revés: «2000-1000»"},
    };
    for (const auto& c : cases) {
        auto fw = defaults();
        c.edit(fw);
        auto r = render_ruleset_text(fw, {});
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error(), c.message);
    }
    // Each list is parsed: a bad exception, temporary exception or blocked
    // entry fails too, with no script.
    for (auto edit : {+[](config::Firewall& f) { f.excepciones = {"10.0.0.300"}; },
                      +[](config::Firewall& f) { f.excepciones_temporales = {"10.0.0.1 hasta mañana"}; },
                      +[](config::Firewall& f) { f.bloqueadas = {"::1/129"}; }}) {
        // An octet above 255, an expiry that is no date, and an IPv6 prefix longer than 128 bits:
        // each is put alone into default settings, so the error can come only from its own list.
        auto fw = defaults();
        edit(fw);
        EXPECT_TRUE(render_ruleset_text(fw, {}).is_err());
    }
}

// Unlike nft_check this commits the rules, in the network namespace the test runs in, and reads
// them back from the kernel.
TEST(Render, DefaultScriptAppliesAndListsBack) {
    auto applied = vorlandmere::testing::run_program({"/usr/sbin/nft", "-f", "-"}, kDefaultScript);
    ASSERT_EQ(applied.status, 0) << applied.err;
    // The same script applies a second time over the first.
    ASSERT_EQ(vorlandmere::testing::run_program({"/usr/sbin/nft", "-f", "-"}, kDefaultScript).status, 0);
    auto listed = vorlandmere::testing::run_program({"/usr/sbin/nft", "list", "table", "inet", "vorlandmere_anv"}, "");
    ASSERT_EQ(listed.status, 0) << listed.err;
    // nft prints a listing in its own layout, so the test looks for fragments and does not compare
    // the listing with the script.
    EXPECT_NE(listed.out.find("policy drop;"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("add @castigo4 { ip saddr } drop comment \"fuerza bruta\""), std::string::npos)
        << listed.out;
    // Removes the loaded table so that its input drop policy does not stay behind in the
    // namespace.
    vorlandmere::testing::run_program({"/usr/sbin/nft", "delete", "table", "inet", "vorlandmere_anv"}, "");
}

// The same section seconds later renders other timeouts but the same rule
// set; an exception that ran out in between is one the kernel dropped
// already; a removed or an added exception, or another rule, is a change.
TEST(Render, SameButTimers) {
    int64_t now = 1767225600;  // 2026-01-01T00:00
    RenderHost host;
    host.other_firewalls = [] { return std::vector<std::string>{}; };
    // Reads the variable at the time of the call, so moving now forward ages the same section
    // between renders.
    host.now = [&] { return now; };
    auto fw = defaults();
    fw.excepciones_temporales = {"192.0.2.7 hasta 2026-01-01T00:10", "192.0.2.8 hasta 2026-01-01T01:00"};
    const auto before = render_ruleset(fw, {}, host).value();
    // The two timeouts go from 600 and 3600 seconds to 595 and 3595: different text, same rule
    // set.
    now += 5;
    const auto later = render_ruleset(fw, {}, host).value();
    EXPECT_NE(before.text, later.text);
    EXPECT_TRUE(same_but_timers(before, later));

    // The clock is at 00:10:05. The entry until 00:10 is missing from the new render, but its 600
    // seconds were over after 605, so time alone explains the gap.
    now += 600;  // the first exception has ended
    EXPECT_TRUE(same_but_timers(before, render_ruleset(fw, {}, host).value()));
    // The entry taken out runs until 01:00 and still had 2995 seconds left, so its absence cannot
    // be an expiry and must count as a change.
    auto removed = fw;
    removed.excepciones_temporales.pop_back();
    EXPECT_FALSE(same_but_timers(before, render_ruleset(removed, {}, host).value()));
    auto added = fw;
    added.excepciones_temporales.push_back("192.0.2.9 hasta 2026-01-01T02:00");
    EXPECT_FALSE(same_but_timers(before, render_ruleset(added, {}, host).value()));
    auto other = fw;
    other.reglas.push_back("permitir entrada tcp puerto 80");
    EXPECT_FALSE(same_but_timers(before, render_ruleset(other, {}, host).value()));
}
