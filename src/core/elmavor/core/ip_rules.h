#pragma once
// Address classification shared by the LAN rules and the server address rules.

#include <cstdint>
#include <optional>
#include <string_view>

namespace elmavor {

// Strict dotted-decimal IPv4: four parts of 1 to 3 digits, each at most 255, no leading
// zeros (so "010.0.0.1" is no address). Host byte order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// True when the address lies in a block that the IANA IPv4 Special-Purpose Address
// Registry marks as not globally reachable (shared space 100.64.0.0/10 included).
bool ipv4_not_global(std::uint32_t address);

// True for 100.64.0.0/10, the carrier-grade NAT space.
bool ipv4_shared_space(std::uint32_t address);

}  // namespace elmavor
