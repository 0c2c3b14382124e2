#include <gtest/gtest.h>

#include <functional>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/addresses.h"

namespace elmavor::onboarding {
namespace {

const std::string ENTER = "Enter https://SERVER-IP:24444";
const std::string PORT = "Port must be between 1 and 65535";

std::string outcome(const std::function<std::string()>& rule) {
    try {
        return rule();
    } catch (const InvalidValue& error) {
        return std::string("! ") + error.what();
    }
}

TEST(CanonicalUrl, Table) {
    struct Case {
        const char* input;
        std::string expected;  // "! message" for a failure
    };
    const Case cases[] = {
        {"10.0.0.5", "https://10.0.0.5:24444"},
        {"HTTPS://10.0.0.5:8443/admin/", "https://10.0.0.5:8443"},
        {"https://10.0.0.5/admin", "https://10.0.0.5:24444"},
        {"https://10.0.0.5/", "https://10.0.0.5:24444"},
        {"[fe80::1]:24444", "https://[fe80::1]:24444"},
        {"https://[FE80::1]", "https://[fe80::1]:24444"},
        {"[::ffff:10.0.0.5]:1", "https://[::ffff:10.0.0.5]:1"},
        {"Server.Example.COM", "https://server.example.com:24444"},
        {"10.0.0.5 \n", "https://10.0.0.5:24444"},
        {"\t\u00a0 10.0.0.5\u3000", "https://10.0.0.5:24444"},
        {"10.0.0.5:65535", "https://10.0.0.5:65535"},
        {"10.0.0.5:08443", "https://10.0.0.5:8443"},
        {"10.0.0.5:", "https://10.0.0.5:24444"},
        {"https://10.0.0.5/?", "https://10.0.0.5:24444"},
        {"https://10.0.0.5#", "https://10.0.0.5:24444"},
        {"https://@10.0.0.5", "https://10.0.0.5:24444"},  // an empty user name is none
        {"my_server.lan.", "https://my_server.lan.:24444"},
        {"http://10.0.0.5", "! " + ENTER},
        {"ftp://10.0.0.5", "! " + ENTER},
        {"://10.0.0.5", "! " + ENTER},
        {"https://user@10.0.0.5", "! " + ENTER},
        {"https://user:pw@10.0.0.5", "! " + ENTER},
        {"https://:pw@10.0.0.5", "! " + ENTER},
        {"https://10.0.0.5/api", "! " + ENTER},
        {"https://10.0.0.5/ADMIN", "! " + ENTER},
        {"https://10.0.0.5/admin/x", "! " + ENTER},
        {"https://10.0.0.5/?x=1", "! " + ENTER},
        {"https://10.0.0.5/#top", "! " + ENTER},
        {"https://", "! " + ENTER},
        {"", "! " + ENTER},
        {"   ", "! " + ENTER},
        {"https://:24444", "! " + ENTER},
        {"https://fe80::1", "! " + ENTER},
        {"https://[fe80::1", "! " + ENTER},
        {"https://[server]", "! " + ENTER},
        {"https://[fe80::1\t]", "! " + ENTER},
        {"https://[::1]x", "! " + ENTER},
        {"https://exa mple.com", "! " + ENTER},
        {"https://b\u00fccher.example", "! " + ENTER},
        {"https://a..b", "! " + ENTER},
        {"https://.a", "! " + ENTER},
        // Numeric forms a resolver would read as other IPv4 addresses.
        {"010.0.0.5", "! " + ENTER},
        {"10.1", "! " + ENTER},
        {"2130706433", "! " + ENTER},
        {"10.0x0", "! " + ENTER},
        {"10.0.0.256", "! " + ENTER},
        {"https://10.0.0.5:abc", "! " + ENTER},
        {"https://10.0.0.5:+80", "! " + ENTER},
        {"https://10.0.0.5:1:2", "! " + ENTER},
        {"https://10.0.0.5:0", "! " + PORT},
        {"https://10.0.0.5:000", "! " + PORT},
        {"https://10.0.0.5:65536", "! " + PORT},
        {"https://10.0.0.5:99999999999999999999", "! " + PORT},
        {"http://10.0.0.5:0", "! " + ENTER},  // the shape is checked first
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return canonical_url(c.input); }), c.expected) << c.input;
}

TEST(CanonicalUrl, OneServerWrittenManyWays) {
    for (const char* same : {"server.example", "https://server.example:24444",
                             "HTTPS://SERVER.example:24444/admin", "server.example/admin/ "}) {
        EXPECT_EQ(canonical_url(same), "https://server.example:24444") << same;
    }
    const ServerAddress v6 = server_address("[::1]:5");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 5);
    EXPECT_EQ(server_address("h.example").port, DEFAULT_PORT);
}

TEST(PublicUrl, Table) {
    const std::string lan =
        "! Internet address must be a public IP or public DNS name, not "
        "localhost/LAN name";
    const std::string private_ip = "! A private/LAN IP cannot be used from the Internet";
    const std::string no_dot = "! Use a public DNS name or public IP";
    struct Case {
        const char* input;
        std::string expected;
    };
    const Case cases[] = {
        {"8.8.8.8", "https://8.8.8.8:24444"},
        {"chat.example.com:443", "https://chat.example.com:443"},
        {"10.example.com", "https://10.example.com:24444"},  // names are not looked up
        {"[2606:4700::1111]", "https://[2606:4700::1111]:24444"},
        {"192.0.0.9", "https://192.0.0.9:24444"},
        {"192.168.1.10", private_ip},
        {"127.0.0.1", private_ip},
        {"100.64.0.1", private_ip},
        {"0.0.0.0", private_ip},
        {"255.255.255.255", private_ip},
        {"203.0.113.7", private_ip},
        {"[fe80::1]", private_ip},
        {"[fd12::1]", private_ip},
        {"[::1]", private_ip},
        {"[2001:db8::1]", private_ip},
        {"[::ffff:192.168.1.10]", private_ip},
        {"localhost", lan},
        {"LOCALHOST:8443", lan},
        {"localhost.", lan},
        {"printer.local", lan},
        {"nas.office.local", lan},
        {"server", no_dot},
        {"http://8.8.8.8", "! " + ENTER},
        {"8.8.8.8:0", "! " + PORT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return public_url(c.input); }), c.expected) << c.input;
}

}  // namespace
}  // namespace elmavor::onboarding
