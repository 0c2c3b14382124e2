#pragma once
// Address classification shared by the LAN rules and the server address rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

using Ipv6 = std::array<std::uint8_t, 16>;

// An IPv6 address in any of its text forms (compressed, full, with an embedded IPv4
// part), without brackets or zone; absent for anything else.
std::optional<Ipv6> parse_ipv6(std::string_view text);

// The address in its recommended text form (RFC 5952: lower case, longest zero run
// compressed, "::ffff:a.b.c.d" for IPv4-mapped addresses).
std::string format_ipv6(const Ipv6& address);

// True when the address lies in a block that the IANA IPv6 Special-Purpose Address
// Registry marks as not globally reachable. An IPv4-mapped address (::ffff:0:0/96) is
// judged by the IPv4 address it carries, as dual-stack sockets report IPv4 peers so.
bool ipv6_not_global(const Ipv6& address);

// An IP address of either family, as read from text.
struct IpAddress {
    bool v6 = false;
    std::uint32_t v4 = 0;
    Ipv6 bytes{};
};

std::optional<IpAddress> parse_ip(std::string_view text);
std::string format_ip(const IpAddress& address);

// The one rule for "not reachable from the Internet": IPv4 by ipv4_not_global, IPv6 by
// ipv6_not_global.
bool ip_not_global(const IpAddress& address);

// Addresses that belong to a local network: IPv4 in the not-global blocks other than the
// shared space 100.64.0.0/10 (0.0.0.0 and 255.255.255.255 count), IPv6 not global.
bool ip_local(const IpAddress& address);

}  // namespace elmavor
