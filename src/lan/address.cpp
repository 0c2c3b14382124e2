/*
 * Parses the text into a 32-bit number and refuses its two extremes before asking the shared range
 * rules.
 */
#include "elmavor/lan/address.h"

#include "elmavor/core/ip_rules.h"

namespace elmavor::lan {

bool local_ip(std::string_view value) {
    const auto address = parse_ipv4(value);
    if (!address || *address == 0 || *address == 0xffffffffu) return false;
    return ipv4_not_global(*address) && !ipv4_shared_space(*address);
}

}  // namespace elmavor::lan
