#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/server_client/address.h"

namespace elmavor::server_client {
namespace {

struct Accepted {
    const char* url;
    const char* host;
    int port;
};

TEST(ServerAddress, AcceptsHttpsWithHostAndOptionalPortAndSlash) {
    const Accepted cases[] = {
        {"https://10.0.0.5", "10.0.0.5", 24444},
        {"https://10.0.0.5:8443/", "10.0.0.5", 8443},
        {"HTTPS://Chat.Example.COM:24444", "chat.example.com", 24444},
        {"https://[fe80::1]:9", "fe80::1", 9},
        {"https://[::1]", "::1", 24444},
        {"https://server?", "server", 24444},  // an empty query is no query
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = parse_server_address(c.url);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_EQ(parse_server_address("https://[::1]:9").authority(), "[::1]:9");
}

TEST(ServerAddress, RefusesAnythingElseWithTheAddressHint) {
    const char* cases[] = {
        "10.0.0.5:24444",            // no scheme
        "http://10.0.0.5",           // another scheme
        "https://10.0.0.5/admin",    // a path, even the admin page
        "https://10.0.0.5/api/",     //
        "https://bob@10.0.0.5",      // a user name
        "https://:secret@10.0.0.5",  // user information without a name
        "https://10.0.0.5/?x=1",     // a query
        "https://10.0.0.5#top",      // a fragment
        "https://",                  // no host
        "https://:24444",            //
        "https://10.0.0.5:",         // an empty port
        "https://10.0.0.5:80a",      // a port that is no number
        "https://10.0.0.5:123456",   //
        "https://exa mple.com",      // not a host name
        "https://[zz::1]:24444",     // not an IPv6 address
        "https://[::1",              //
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        try {
            parse_server_address(url);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), "Enter https://SERVER-IP:24444");
        }
    }
}

TEST(ServerAddress, RefusesPortsOutsideTheRange) {
    for (const char* url : {"https://10.0.0.5:0", "https://10.0.0.5:65536"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(
            {
                try {
                    parse_server_address(url);
                } catch (const InvalidValue& error) {
                    EXPECT_STREQ(error.what(), "Port must be between 1 and 65535");
                    throw;
                }
            },
            InvalidValue);
    }
}

}  // namespace
}  // namespace elmavor::server_client
