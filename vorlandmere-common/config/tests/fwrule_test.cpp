/*
 * Checks that firewall rules, addresses and temporary exceptions typed as text give the right
 * values or the exact refusal message. Good input is compared with structures built by hand, and
 * bad input runs through tables that pair a text with its expected catalog message. Those messages
 * are built with the same t() lookup the parsers' errors are compared to, so the checks hold in
 * whichever language is active. The later tests cover entries on their way into a stored list:
 * their normal form, their end time against a fixed clock, and whether the list already holds
 * them.
 */
#include <gtest/gtest.h>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/i18n/catalog.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using i18n::t;

namespace {

// Sets only the first four bytes and the prefix. Family and the remaining bytes keep the FwAddress
// defaults, so comparing with a parsed IPv4 address works only while those defaults describe IPv4.
FwAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix = 32) {
    FwAddress x;
    x.bytes[0] = a;
    x.bytes[1] = b;
    x.bytes[2] = c;
    x.bytes[3] = d;
    x.prefix = prefix;
    return x;
}

}  // namespace

TEST(FwRule, ParsesRules) {
    // Action and direction are left alone: the comparison with "permitir entrada ..." holds
    // because a default FwRule already means allow and in.
    FwRule ssh;
    ssh.protocol = FwProtocol::Tcp;
    ssh.ports = {{22, 22}};
    EXPECT_EQ(parse_fw_rule("permitir entrada tcp puerto 22").value(), ssh);
    EXPECT_EQ(parse_fw_rule("ALLOW IN TCP PORT 22").value(), ssh);
    // The two mandatory words alone give the default rule. Spaces at either end and a tab between
    // words count as plain separators.
    EXPECT_EQ(parse_fw_rule("  permitir\tentrada  ").value(), FwRule{});

    // Spanish and English keywords may be mixed in one rule, and the unit after the slash is read
    // without regard to case. Of two different protocol words the later one counts, so "tcp udp"
    // gives Udp, while the error table refuses "tcp tcp" as a repeat.
    auto r = parse_fw_rule("allow reenvío tcp udp desde 10.0.0.0/8,192.168.1.1 to 10.0.0.2 puertos 1000-2000,22 "
                           "interfaz eth* limite 5/MIN");
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(r->direction, FwDirection::Forward);
    EXPECT_EQ(r->protocol, FwProtocol::Udp);
    EXPECT_EQ(r->sources, (std::vector<FwAddress>{v4(10, 0, 0, 0, 8), v4(192, 168, 1, 1)}));
    EXPECT_EQ(r->destinations, (std::vector<FwAddress>{v4(10, 0, 0, 2)}));
    // Port ranges keep the order they were typed in and are not sorted; a single port becomes a
    // range with equal ends, 22 to 22.
    EXPECT_EQ(r->ports, (std::vector<FwPortRange>{{1000, 2000}, {22, 22}}));
    EXPECT_EQ(r->interface, "eth*");
    EXPECT_EQ(r->limit, (FwRateLimit{5, FwRateLimit::Unit::Minute}));
    EXPECT_TRUE(parse_fw_rule("descartar entrada desde 10.0.0.1,2001:db8::1 hacia 10.0.0.2").is_ok());
    EXPECT_TRUE(parse_fw_rule("permitir entrada udp interfaz wg0 cualquiera").is_ok());
    EXPECT_EQ(parse_fw_rule("deny out icmpv6").value().action, FwAction::Drop);
}

TEST(FwRule, RuleErrors) {
    struct Case {
        const char* text;
        std::string message;
    };
    // The name of the absent part is itself a catalog text, so it is looked up first and then
    // placed into the outer message.
    auto miss = [](const char* what, const char* text) {
        return t("fwrule.missing", {{"what", t(what)}, {"text", text}});
    };
    auto with_text = [](const char* key, const char* text) { return t(key, {{"text", text}}); };
    // The word after "desde" is taken as an address even if it is a keyword, so "desde hacia"
    // complains about "hacia" as an address. A trailing comma leaves an empty last element, which
    // is reported as an empty address or port. Capital "REENVÍO" fails although "reenvío" is
    // accepted, because the accented capital is not folded. The interface name abcdefghijklmnop
    // has 16 characters, one more than Linux allows.
    const Case cases[] = {
        {"", miss("fwrule.what.action", "")},
        {"permitir", miss("fwrule.what.direction", "permitir")},
        {"permitir entrada desde", miss("fwrule.what.source", "permitir entrada desde")},
        {"permitir entrada tcp hacia", miss("fwrule.what.dest", "permitir entrada tcp hacia")},
        {"permitir entrada tcp puerto", miss("fwrule.what.port", "permitir entrada tcp puerto")},
        {"abrir entrada", t("fwrule.not_action", {{"f", "abrir"}})},
        {"permitir arriba", t("fwrule.not_direction", {{"f", "arriba"}})},
        {"permitir REENVÍO", t("fwrule.not_direction", {{"f", "REENVÍO"}})},
        {"permitir entrada bogus", t("fwrule.unknown_word", {{"f", "bogus"}, {"text", "permitir entrada bogus"}})},
        {"permitir entrada tcp tcp", t("fwrule.twice", {{"f", "tcp"}, {"text", "permitir entrada tcp tcp"}})},
        {"permitir entrada desde 10.0.0.1 from 10.0.0.2",
         t("fwrule.twice", {{"f", "from"}, {"text", "permitir entrada desde 10.0.0.1 from 10.0.0.2"}})},
        {"permitir entrada salida", t("fwrule.misplaced", {{"f", "salida"}, {"text", "permitir entrada salida"}})},
        {"permitir entrada puerto 80", with_text("fwrule.port_needs_proto", "permitir entrada puerto 80")},
        {"permitir entrada icmp puerto 80", with_text("fwrule.port_needs_proto", "permitir entrada icmp puerto 80")},
        {"permitir entrada desde 10.0.0.0/8 hacia 2001:db8::1",
         with_text("fwrule.mixed_families", "permitir entrada desde 10.0.0.0/8 hacia 2001:db8::1")},
        {"descartar entrada tcp limite 10/s", with_text("fwrule.limit_only_allow", "descartar entrada tcp limite 10/s")},
        {"permitir entrada tcp limite 10", t("fwrule.limit_format", {{"s", "10"}})},
        {"permitir entrada tcp limite 0/s", t("fwrule.not_amount", {{"amount", "0"}})},
        {"permitir entrada tcp limite 5/día", t("fwrule.unknown_unit", {{"u", "día"}})},
        {"permitir entrada desde 10.0.0.1/33", t("fwrule.bad_prefix", {{"s", "10.0.0.1/33"}})},
        {"permitir entrada desde 10.0.0.1/", t("fwrule.bad_prefix", {{"s", "10.0.0.1/"}})},
        {"permitir entrada desde 10.0.0.1/24", t("fwrule.host_bits", {{"s", "10.0.0.1/24"}, {"base", "10.0.0.0/24"}})},
        {"permitir entrada desde 2001:db8::1/64", t("fwrule.host_bits", {{"s", "2001:db8::1/64"}, {"base", "2001:db8::/64"}})},
        {"permitir entrada desde hacia", t("fwrule.not_ip", {{"s", "hacia"}})},
        {"permitir entrada desde 10.0.0.1,", t("fwrule.not_ip", {{"s", ""}})},
        {"permitir entrada desde fe80::1%eth0", t("fwrule.not_ip", {{"s", "fe80::1%eth0"}})},
        {"permitir entrada tcp puerto 2000-1000", t("fwrule.reversed_range", {{"part", "2000-1000"}})},
        {"permitir entrada tcp puerto 0", t("fwrule.not_port", {{"x", "0"}})},
        {"permitir entrada tcp puerto 65536", t("fwrule.not_port", {{"x", "65536"}})},
        {"permitir entrada tcp puerto 22,", t("fwrule.not_port", {{"x", ""}})},
        {"permitir entrada interfaz *", t("fwrule.not_iface", {{"s", "*"}})},
        {"permitir entrada interfaz abcdefghijklmnop", t("fwrule.not_iface", {{"s", "abcdefghijklmnop"}})},
        {"permitir entrada interfaz et*h", t("fwrule.not_iface", {{"s", "et*h"}})},
    };
    for (const Case& c : cases) {
        auto r = parse_fw_rule(c.text);
        ASSERT_TRUE(r.is_err()) << c.text;
        // Comparing the whole message also fixes which check answers: "puerto 80" without a
        // protocol must yield the protocol complaint and not some general parse error.
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
    // Near misses of the cases above that must pass. With /32 no host bits remain to be wrong, a
    // plus sign before a port is accepted, and fourteen letters with a final star make 15
    // characters, which still fits an interface name.
    EXPECT_TRUE(parse_fw_rule("permitir entrada desde 10.0.0.1/32").is_ok());
    EXPECT_TRUE(parse_fw_rule("permitir entrada tcp puerto +22").is_ok());
    EXPECT_TRUE(parse_fw_rule("permitir entrada interfaz abcdefghijklmn*").is_ok());
}

TEST(FwRule, Addresses) {
    EXPECT_EQ(parse_fw_address("192.168.1.0/24").value(), v4(192, 168, 1, 0, 24));
    EXPECT_EQ(parse_fw_address("0.0.0.0/0").value(), v4(0, 0, 0, 0, 0));
    EXPECT_EQ(parse_fw_address("::/0").value().family, FwAddress::Family::V6);
    // As with ports, a leading plus sign in the prefix is accepted.
    EXPECT_EQ(parse_fw_address("2001:db8::/+32").value().prefix, 32);
    EXPECT_EQ(parse_fw_address("192.168.1.5/24").error(), t("fwrule.host_bits", {{"s", "192.168.1.5/24"}, {"base", "192.168.1.0/24"}}));
    for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.4.5", "256.1.1.1", "host.example", "::1::2", "1.2.3.4 "})
        EXPECT_EQ(parse_fw_address(bad).error(), t("fwrule.not_ip", {{"s", bad}})) << bad;
    // The address part is valid in these, so the complaint must be about the prefix. 256 matters
    // because cut to eight bits it would become 0, and a /0 matches every address.
    for (const char* bad : {"10.0.0.0/x", "::/129", "10.0.0.0/-1", "10.0.0.0/256"})
        EXPECT_EQ(parse_fw_address(bad).error(), t("fwrule.bad_prefix", {{"s", bad}})) << bad;
    EXPECT_EQ(parse_fw_address("10.0.0.0/8").value().to_string(), "10.0.0.0/8");
    EXPECT_EQ(parse_fw_address("2001:DB8::1").value().to_string(), "2001:db8::1");
}

TEST(FwRule, TemporaryExceptions) {
    auto r = parse_fw_temporary("203.0.113.5 hasta 2030-01-31T23:59");
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(r->address, v4(203, 0, 113, 5));
    // The date is read as UTC: 2030-01-31 is day 21945 since 1970, and 21945 * 86400 + 86340
    // seconds for 23:59 gives 1896134340.
    EXPECT_EQ(r->expiry, 1896134340);
    EXPECT_EQ(parse_fw_temporary("  203.0.113.5 until  2030-01-31T23:59 ").value(), *r);
    // 2028 is a leap year, so 29 February exists; the same day in 2029 is among the refused dates
    // below.
    EXPECT_EQ(parse_fw_temporary("203.0.113.0/24 hasta 2028-02-29T00:00").value().address.prefix, 24);
    // Some of these have the right shape but name no real moment, such as 30 February, hour 24 or
    // minute 60. Others have the wrong shape: a one-digit month, a space in place of the T, or
    // added seconds.
    for (const char* date : {"2030-02-30T10:00", "2029-02-29T00:00", "2030-01-31T24:00", "2030-01-31T23:60", "2030-1-31T23:59",
                             "2030-01-31 23:59", "2030-01-31T23:59:00", "0000-00-00T00:00", "mañana"}) {
        std::string text = std::string("203.0.113.5 hasta ") + date;
        EXPECT_EQ(parse_fw_temporary(text).error(), t("fwrule.temp_bad_date", {{"date", date}})) << text;
    }
    // Without the word between address and date the whole text is refused for its format, and the
    // date is not judged.
    EXPECT_EQ(parse_fw_temporary("203.0.113.5 2030-01-31T23:59").error(),
              t("fwrule.temp_format", {{"s", "203.0.113.5 2030-01-31T23:59"}}));
    // A bad address keeps the message parse_fw_address gives it, not one about temporary
    // exceptions.
    EXPECT_EQ(parse_fw_temporary("10.0.0.1/24 hasta 2030-01-31T23:59").error(),
              t("fwrule.host_bits", {{"s", "10.0.0.1/24"}, {"base", "10.0.0.0/24"}}));
}

TEST(FwRule, WordHelpers) {
    std::vector<std::string_view> words{"permitir"};
    // Index 1 equals the count of one word, so nothing is left to read. The failed call must leave
    // the index where it was; the successful one from index 0 returns the word and steps to 1.
    std::size_t i = 1;
    auto r = next_fw_rule_word(words, 1, "permitir", i, "X");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), t("fwrule.missing", {{"what", "X"}, {"text", "permitir"}}));
    EXPECT_EQ(i, 1u);
    i = 0;
    EXPECT_EQ(next_fw_rule_word(words, 1, "permitir", i, "X").value(), "permitir");
    EXPECT_EQ(i, 1u);
    // Unaccented letters are folded to lower case and a small accented letter loses its accent,
    // but the capital Í is not handled, so "LÍMITE" is no keyword. Matching is on the whole word:
    // "permit" does not stand for "permitir".
    EXPECT_EQ(fw_rule_keyword("ReEnViO"), "reenvio");
    EXPECT_EQ(fw_rule_keyword("límite"), "limite");
    EXPECT_FALSE(fw_rule_keyword("LÍMITE"));
    EXPECT_FALSE(fw_rule_keyword("permit"));
}

TEST(FwRule, MessagesAreTheCatalogTexts) {
    // The Spanish base text, whatever language the process chose.
    EXPECT_EQ(i18n::tr_args(i18n::Lang::Es, "fwrule.not_port", {{"x", "0"}}), "«0» no es un puerto (1-65535)");
}

// An exception as typed in the command line or the window: the temporary
// form goes to its list in the stored form, within the kernel's cap on an
// element's time; anything else is no temporary exception.
TEST(FwTemporaryEntry, TypedForms) {
    const int64_t now = days_from_civil(2026, 12, 27) * 86400 + 23 * 3600;  // 2026-12-27T23:00
    struct Case {
        std::string typed;
        std::optional<std::string> stored;  // the stored form
        std::string error;                  // or the refusal
    };
    // The stored form has a single space and "hasta", whichever keyword was typed. From 27
    // December, 49 days lead to 14 February, so 23:00 that day is still accepted and 23:01 is one
    // minute too long. An end equal to now counts as already over.
    const Case cases[] = {
        {"192.0.2.67 hasta 2027-01-01T10:00", "192.0.2.67 hasta 2027-01-01T10:00", ""},
        {"192.0.2.67  UNTIL 2027-01-01T10:00", "192.0.2.67 hasta 2027-01-01T10:00", ""},
        {"2001:db8::/64 until 2027-02-14T23:00", "2001:db8::/64 hasta 2027-02-14T23:00", ""},  // exactly 49 days
        {"192.0.2.67 hasta 2027-02-14T23:01", std::nullopt,
         t("fwrule.temp_too_long", {{"text", "192.0.2.67 hasta 2027-02-14T23:01"}, {"days", "49"}})},
        {"192.0.2.67 hasta 2026-12-27T23:00", std::nullopt,
         t("fwrule.temp_ended", {{"text", "192.0.2.67 hasta 2026-12-27T23:00"}})},
        {"192.0.2.256 hasta 2027-01-01T10:00", std::nullopt, parse_fw_address("192.0.2.256").error()},
        {"192.0.2.67 hasta mañana", std::nullopt, t("fwrule.temp_bad_date", {{"date", "mañana"}})},
    };
    for (const Case& c : cases) {
        auto got = fw_temporary_entry(c.typed, now);
        // The outer optional tells whether the text is a temporary exception at all; only then
        // does the inner result hold the stored form or the refusal. It has to be tested first, as
        // an empty optional must not be dereferenced.
        ASSERT_TRUE(got) << c.typed;
        if (c.stored)
            EXPECT_EQ(got->value(), *c.stored) << c.typed;
        else
            EXPECT_EQ(got->error(), c.error) << c.typed;
    }
    for (const char* other : {"192.0.2.67", "10.0.0.0/8", "wg0", "hasta"})
        EXPECT_FALSE(fw_temporary_entry(other, now)) << other;

    // The end must lie strictly after now: one minute later is running, the same minute is not. A
    // text that cannot be read as an exception counts as running.
    EXPECT_TRUE(fw_temporary_running("192.0.2.67 hasta 2026-12-27T23:01", now));
    EXPECT_FALSE(fw_temporary_running("192.0.2.67 hasta 2026-12-27T23:00", now));
    EXPECT_TRUE(fw_temporary_running("no es una excepción", now));
}

TEST(FwDuplicate, SameEntryHoweverWrittenIsRefusedByName) {
    const std::vector<std::string> rules = {"permitir entrada tcp puerto 22", "descartar salida udp puerto 53"};
    const std::vector<std::string> addresses = {"192.0.2.7", "2001:db8::/32", "eth1"};
    struct Case {
        const std::vector<std::string>* list;
        const char* entry;
        bool rule;
        bool duplicate;
    };
    const Case cases[] = {
        {&rules, "permitir entrada tcp puerto 22", true, true},
        {&rules, "ALLOW IN TCP PORT 22", true, true},
        {&rules, "permitir entrada tcp puerto 23", true, false},
        {&rules, "permitir entrada udp puerto 22", true, false},
        // A rule that does not parse is only the same by its text.
        {&rules, "permitir entrada", true, false},
        {&addresses, "192.0.2.7", false, true},
        {&addresses, "192.0.2.7/32", false, true},
        {&addresses, "2001:DB8::/32", false, true},
        {&addresses, "192.0.2.8", false, false},
        {&addresses, "192.0.2.0/24", false, false},
        {&addresses, "eth1", false, true},
        {&addresses, "eth2", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The last argument says whether the list holds rules or addresses and interfaces, since
        // the entry text alone does not tell how to read it.
        const auto error = fw_duplicate_error(*c.list, c.entry, c.rule);
        EXPECT_EQ(error.has_value(), c.duplicate);
        if (error) {
            // The message quotes the entry as just typed, not the differently written one already
            // in the list.
            EXPECT_EQ(*error, t("fwrule.duplicate", {{"text", c.entry}}));
        }
    }
    EXPECT_FALSE(fw_duplicate_error({}, "192.0.2.7", false));
}
