// The standard text form of firewall addresses, checked against Python's
// ipaddress module (RFC 5952) on generated addresses.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;

TEST(FwAddressText, Rfc5952Form) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"::102:304", "::102:304"},  // glibc would write ::1.2.3.4
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"10.0.0.5/32", "10.0.0.5"},
        {"10.0.0.0/8", "10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        auto a = parse_fw_address(c.in);
        ASSERT_TRUE(a.is_ok()) << c.in;
        EXPECT_EQ(a->to_string(), c.out) << c.in;
    }
}

TEST(FwAddressText, AgreesWithPythonOnGeneratedAddresses) {
    // The fixed seed repeats the same addresses on the next run, so a mismatch can be reproduced.
    std::mt19937 rng(5952);
    std::string input, ours;
    for (int i = 0; i < 2000; ++i) {
        FwAddress a;
        a.family = FwAddress::Family::V6;
        a.prefix = 128;
        // Mostly zero groups, so runs of every length and position occur.
        for (int g = 0; g < 8; ++g) {
            const uint16_t v = (rng() % 3 == 0) ? static_cast<uint16_t>(rng() % (rng() % 2 ? 0x10 : 0x10000)) : 0;
            // High byte first: group 0x0102 is stored as 01 02, the order bytes.fromhex gives
            // Python.
            a.bytes[2 * g] = static_cast<uint8_t>(v >> 8);
            a.bytes[2 * g + 1] = static_cast<uint8_t>(v);
        }
        // IPv4-mapped addresses are written in mixed notation on purpose.
        if (a.bytes[10] == 0xff && a.bytes[11] == 0xff) continue;
        std::string hex;
        for (uint8_t b : a.bytes) {
            static const char* d = "0123456789abcdef";
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        // Both strings grow together and a skipped address adds to neither, so line n of one
        // belongs to line n of the other.
        input += hex + "\n";
        ours += a.to_string() + "\n";
    }
    auto py = vorlandmere::testing::run_python(
        "import sys, ipaddress\n"
        "for line in sys.stdin.read().split():\n"
        "    print(ipaddress.IPv6Address(bytes.fromhex(line)).compressed)\n",
        input);
    // A failed interpreter stops the test here with its error output, before a comparison that
    // would only show missing text.
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(ours, py.out);
}
