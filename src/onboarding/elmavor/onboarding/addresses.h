#pragma once
// Server addresses: whatever the user typed becomes one canonical form
// "https://{host}:{port}", and the stricter public form for use from the Internet.

#include <string>
#include <string_view>

namespace elmavor::onboarding {

constexpr unsigned DEFAULT_PORT = 24444;

// Host (lower case; an IPv6 address without brackets) and port of a server address.
struct ServerAddress {
    std::string host;
    unsigned port = DEFAULT_PORT;
};

// The canonical address of the text, with "https://" assumed when no scheme is given and
// port 24444 when none is. Only an https address of a host with an optional port and an
// optional "/admin" path passes; failures carry the message for the user.
std::string canonical_url(std::string_view value);

// The canonical address when its host can be reached from the Internet: a global IP
// address or a dotted name other than localhost and ".local" names.
std::string public_url(std::string_view value);

// Host and port of the canonical form of `url`.
ServerAddress server_address(std::string_view url);

}  // namespace elmavor::onboarding
