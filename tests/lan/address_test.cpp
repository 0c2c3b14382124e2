/*
 * Pins down which address texts local_ip() counts as local. One table holds examples, the first
 * and last addresses of blocks with their outside neighbours, and texts that are not strict
 * dotted-decimal IPv4, which must give false rather than an error.
 */
#include <gtest/gtest.h>

#include "elmavor/lan/address.h"

namespace elmavor::lan {
namespace {

TEST(LocalIp, LanBlocksAndTheirBoundaries) {
    struct Case {
        const char* address;
        bool lan;
    };
    const Case cases[] = {
        // the documented examples
        {"10.1.2.3", true},
        {"172.31.255.255", true},
        {"192.168.0.1", true},
        {"169.254.10.20", true},
        {"127.0.0.1", true},
        {"0.1.2.3", true},
        {"240.0.0.1", true},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"224.0.0.1", false},
        {"100.64.0.1", false},
        {"8.8.8.8", false},
        {"172.32.0.1", false},
        {"192.0.0.9", false},
        {"fe80::1", false},
        {"printer.local", false},
        {"", false},
        // block edges
        {"0.255.255.255", true},
        {"1.0.0.0", false},
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"100.63.255.255", false},
        {"100.127.255.255", false},
        {"100.128.0.0", false},
        {"126.255.255.255", false},
        {"127.255.255.255", true},
        {"128.0.0.0", false},
        {"169.253.255.255", false},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.255.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"191.255.255.255", false},
        {"192.0.0.0", true},
        {"192.0.0.8", true},
        {"192.0.0.10", false},
        {"192.0.0.11", true},
        {"192.0.0.255", true},
        {"192.0.1.0", false},
        {"192.0.2.0", true},
        {"192.0.2.255", true},
        {"192.0.3.0", false},
        {"192.167.255.255", false},
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.51.99.255", false},
        {"198.51.100.0", true},
        {"198.51.100.255", true},
        {"198.51.101.0", false},
        {"203.0.112.255", false},
        {"203.0.113.0", true},
        {"203.0.113.255", true},
        {"203.0.114.0", false},
        {"239.255.255.255", false},
        {"240.0.0.0", true},
        {"255.255.255.254", true},
        // not dotted-decimal IPv4
        {"10.1.2", false},
        {"10.1.2.3.4", false},
        {"10.1.2.256", false},
        {"010.1.2.3", false},
        {"10.1.2.3 ", false},
        {" 10.1.2.3", false},
        {"10..2.3", false},
        {"10.1.2.", false},
        {"0x0a.1.2.3", false},
        {"167772161", false},
        {"::ffff:10.1.2.3", false},
        {"10.1.2.3/8", false},
        {"1000.1.2.3", false},
    };
    for (const Case& c : cases) {
        // The address is printed on failure, as the loop would otherwise not show which row broke.
        EXPECT_EQ(local_ip(c.address), c.lan) << c.address;
    }
}

}  // namespace
}  // namespace elmavor::lan
