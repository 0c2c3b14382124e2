#pragma once
// The server address a Connection accepts: "https://{host}[:{port}][/]" and nothing else.

#include <string>
#include <string_view>

namespace elmavor::server_client {

constexpr int DEFAULT_PORT = 24444;

struct ServerAddress {
    std::string host;  // lower case; an IPv6 address without brackets
    int port = DEFAULT_PORT;

    // "host:port" with an IPv6 host in brackets, as URLs and messages write it.
    std::string authority() const;
};

// Fails with the invalid-value failure "Enter https://SERVER-IP:24444" unless the scheme
// is https, the host is present and well formed, the path is empty or "/", and there is no
// user information, query or fragment. Port 0 or a port outside 1..65535 is refused too.
ServerAddress parse_server_address(std::string_view url);

}  // namespace elmavor::server_client
