#pragma once
// Server addresses: whatever the user typed becomes one canonical form
// "https://{host}:{port}", and the stricter public form for use from the Internet. The
// parsing itself is the program's one server address parser (elmavor/core/server_address.h).

#include <string>
#include <string_view>

#include "elmavor/core/server_address.h"

namespace elmavor::onboarding {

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
