/*
 * Checks parsing, formatting and classification of IP addresses. The tables pair an address with
 * its expected normal form or with flags for "not global" and "local", and many entries sit on
 * either side of a block's edge. IPv4-mapped IPv6 addresses have to get the same verdict as the
 * IPv4 address inside them.
 */
#include <gtest/gtest.h>

#include "elmavor/core/ip_rules.h"

namespace elmavor {
namespace {

TEST(Ipv6, ParsesEveryTextFormAndWritesTheRecommendedOne) {
    struct Case {
        const char* text;
        const char* normal;  // null: no address
    };
    // Output is lowercase, without leading zeros, and :: replaces the longest run of zero groups:
    // in 2001:db8:0:1:0:0:0:1 that is the last three, so the single zero stays. Zone suffixes,
    // brackets, blanks and plain IPv4 are refused.
    const Case cases[] = {
        {"::1", "::1"},
        {"::", "::"},
        {"FE80::1", "fe80::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"::ffff:192.168.1.5", "::ffff:192.168.1.5"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"fe80::1%eth0", nullptr},
        {"[::1]", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"::ffff:192.168.01.5", nullptr},
        {"10.0.0.1", nullptr},
        {"host", nullptr},
        {"", nullptr},
        {":::", nullptr},
        {"fe80::1 ", nullptr},
    };
    // The length 12 passes the NUL and the text behind it to the parser; one that stopped at the
    // NUL would see a valid fe80::1.
    EXPECT_FALSE(parse_ipv6(std::string("fe80::1\0junk", 12)));  // no stopping at a NUL
    for (const Case& c : cases) {
        const auto parsed = parse_ipv6(c.text);
        if (c.normal == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_ipv6(*parsed), c.normal) << c.text;
        }
    }
}

TEST(Ipv6, RegistryBlocksThatAreNotGlobal) {
    struct Case {
        const char* address;
        bool not_global;
    };
    // Neighbouring entries pin the prefix lengths. fe80::/10 ends at febf, so fec0::1 is outside,
    // and fc00::/7 covers fc00 to fdff. Within 2001::/23 smaller blocks override the larger one:
    // 2001:20::1 and 2001:30::1 are exceptions, while 2001:40::1 falls back to the rule for the
    // whole block.
    const Case cases[] = {
        {"::", true},
        {"::1", true},
        {"::2", false},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fe00::1", false},
        {"2001:db8::1", true},
        {"2001:db9::1", false},
        {"3fff:fff::1", true},
        {"3fff:1000::1", false},
        {"100::1", true},
        {"100:0:0:1::1", true},
        {"100:0:0:2::1", false},
        {"64:ff9b::8.8.8.8", false},
        {"64:ff9b:1::1", true},
        {"5f00::1", true},
        {"2001::1", true},       // Teredo, inside the IETF block
        {"2001:1ff::1", true},   // last /32 of 2001::/23
        {"2001:200::1", false},  // first address after 2001::/23
        {"2001:1::1", false},    // PCP anycast
        {"2001:1::4", true},
        {"2001:3::1", false},      // AMT
        {"2001:4:112::1", false},  // AS112
        {"2001:20::1", false},     // ORCHIDv2
        {"2001:2f:ffff::1", false},
        {"2001:30::1", false},  // drone remote ID
        {"2001:40::1", true},
        {"2002::1", false},  // 6to4 is not marked in the registry
        {"2606:4700::1111", false},
        {"ff02::1", false},
        {"::ffff:10.0.0.1", true},  // judged by the IPv4 address
        {"::ffff:8.8.8.8", false},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_ipv6(c.address);
        // ASSERT ends the test here, because dereferencing an empty optional below would be
        // undefined behaviour.
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(ipv6_not_global(*parsed), c.not_global) << c.address;
    }
}

TEST(IpAddress, PublicAndLocalRulesForBothFamilies) {
    struct Case {
        const char* address;
        bool not_global;
        bool local;
    };
    const Case cases[] = {
        {"192.168.1.10", true, true},      {"127.0.0.1", true, true},
        {"0.0.0.0", true, true},           {"255.255.255.255", true, true},
        {"100.64.0.1", true, false},       {"8.8.8.8", false, false},
        {"192.0.0.9", false, false},       {"224.0.0.1", false, false},
        {"fe80::1", true, true},           {"2001:db8::5", true, true},
        {"2606:4700::1111", false, false}, {"::ffff:100.64.0.1", true, false},
        {"::ffff:172.16.0.1", true, true},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_ip(c.address);
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(ip_not_global(*parsed), c.not_global) << c.address;
        EXPECT_EQ(ip_local(*parsed), c.local) << c.address;
    }
    // A leading zero is refused because some parsers read such a part as octal, which would turn
    // 010 into 8.
    EXPECT_FALSE(parse_ip("010.0.0.1"));
    EXPECT_FALSE(parse_ip("example.com"));
    EXPECT_EQ(format_ip(*parse_ip("10.0.0.5")), "10.0.0.5");
    EXPECT_EQ(format_ip(*parse_ip("2001:DB8:0:0::7")), "2001:db8::7");
}

}  // namespace
}  // namespace elmavor
