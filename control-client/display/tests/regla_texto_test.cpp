#include <gtest/gtest.h>

#include <string>

#include "vorlandmere/client/regla_texto.hpp"

namespace vorlandmere::client {
namespace {

struct RuleCase {
    const char* rule;
    const char* es;
    const char* en;
};

// Each stored rule with its Spanish and its English display.
const RuleCase kRules[] = {
    {"permitir entrada tcp puerto 22", "permitir entrada tcp puerto 22", "allow in tcp port 22"},
    {"ALLOW  IN  TCP  PORT  22", "permitir entrada tcp puerto 22", "allow in tcp port 22"},
    {"permitir entrada tcp puerto 22 limite 10/minuto", "permitir entrada tcp puerto 22 limite 10/minuto",
     "allow in tcp port 22 limit 10/minute"},
    {"limit 5/SECOND", "limite 5/segundo", "limit 5/second"},
    {"LÍMITE 3/Hour", "LÍMITE 3/Hour", "LÍMITE 3/Hour"},  // Í has no ASCII case: not the keyword
    {"límite 3/Hour", "limite 3/hora", "limit 3/hour"},
    {"limite 5/min", "limite 5/min", "limit 5/min"},
    {"limite 5/Minutes", "limite 5/Minutes", "limit 5/Minutes"},
    {"limite 10 minuto", "limite 10 minuto", "limit 10 minuto"},
    // Only the word right after the limit keyword is a rate.
    {"limite 10/minuto desde 10.0.0.0/8", "limite 10/minuto desde 10.0.0.0/8", "limit 10/minute from 10.0.0.0/8"},
    {"limite desde 1/segundo", "limite desde 1/segundo", "limit from 1/segundo"},
    {"limite limite 2/hora", "limite limite 2/hora", "limit limit 2/hour"},
    {"limite /SEGUNDO", "limite /segundo", "limit /second"},
    {"limite 1/2/hora", "limite 1/2/hora", "limit 1/2/hora"},
    {"descartar entrada desde 203.0.113.0/24", "descartar entrada desde 203.0.113.0/24",
     "drop in from 203.0.113.0/24"},
    {"rechazar reenvío", "rechazar reenvio", "reject forward"},
    {"deny output interface eth0", "descartar salida interfaz eth0", "drop out iface eth0"},
    {"accept inbound to any icmpv6", "permitir entrada hacia cualquiera icmpv6", "allow in to any icmpv6"},
    {"permitir entrada udp puerto 80,443", "permitir entrada udp puerto 80,443", "allow in udp port 80,443"},
    {"permitir entrada tcp puerto 22 hasta 2026-01-01T00:00",
     "permitir entrada tcp puerto 22 hasta 2026-01-01T00:00", "allow in tcp port 22 hasta 2026-01-01T00:00"},
    // Unicode white space separates words; values keep their own case.
    {"\u00a0permitir\u3000entrada\tinterfaz ETH0\u2003", "permitir entrada interfaz ETH0", "allow in iface ETH0"},
    {"", "", ""},
    {" \t\u2028 ", "", ""},
};

TEST(DescribirRegla, BothDisplays) {
    for (const auto& c : kRules) {
        EXPECT_EQ(describir_regla(c.rule, true), c.es) << c.rule;
        EXPECT_EQ(describir_regla(c.rule, false), c.en) << c.rule;
    }
}

TEST(ReglaATexto, CarriesTheLimitFlagOneWordOnly) {
    bool flag = false;
    EXPECT_EQ(regla_a_texto("LIMIT", flag, true), "limite");
    EXPECT_TRUE(flag);
    EXPECT_EQ(regla_a_texto("7/hour", flag, true), "7/hora");
    EXPECT_FALSE(flag);
    EXPECT_EQ(regla_a_texto("7/hour", flag, true), "7/hour");

    // A flag carried in from the caller applies to the next word even when
    // it is a keyword without "/": the keyword is shown and the flag is off.
    flag = true;
    EXPECT_EQ(regla_a_texto("desde", flag, false), "from");
    EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace vorlandmere::client
