#pragma once

#include <string_view>

namespace elmavor::lan {

// Whether a peer may take part from this address: a dotted-decimal IPv4 address in a
// block that is not globally reachable, other than the shared space 100.64.0.0/10, the
// unspecified address and the limited broadcast address. Loopback counts. Never fails.
bool local_ip(std::string_view value);

}  // namespace elmavor::lan
