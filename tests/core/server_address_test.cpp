#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/server_address.h"

namespace elmavor {
namespace {

// The form a server connection is made from; the typed form is tested with canonical_url.
ServerAddress connection_address(std::string_view url) {
    return parse_server_address(url, AddressForm::connection);
}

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
        const auto address = connection_address(c.url);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_EQ(connection_address("https://[::1]:9").authority(), "[::1]:9");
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
        "https://@10.0.0.5",         // an "@" of any kind
        " https://10.0.0.5",         // blanks are not trimmed here
        // The host rule the typed form applies: numeric forms a resolver would read as other
        // IPv4 addresses, and empty labels.
        "https://10.1",
        "https://010.0.0.5",
        "https://2130706433",
        "https://a..b",
        "https://.a",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        try {
            connection_address(url);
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
                    connection_address(url);
                } catch (const InvalidValue& error) {
                    EXPECT_STREQ(error.what(), "Port must be between 1 and 65535");
                    throw;
                }
            },
            InvalidValue);
    }
}

}  // namespace
}  // namespace elmavor
