#include "elmavor/core/ip_rules.h"

#include <cstring>

#include "elmavor/platform/network.h"

namespace elmavor {
namespace {

// The bits of `base` below the prefix must be zero: in_block masks the address but not the base,
// so a stray bit would make the block match nothing.
struct Block {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr bool in_block(std::uint32_t address, Block block) {
    const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
    return (address & mask) == block.base;
}

constexpr Block NOT_GLOBAL[] = {
    {ip(0, 0, 0, 0), 8},     {ip(10, 0, 0, 0), 8},      {ip(100, 64, 0, 0), 10},
    {ip(127, 0, 0, 0), 8},   {ip(169, 254, 0, 0), 16},  {ip(172, 16, 0, 0), 12},
    {ip(192, 0, 0, 0), 24},  {ip(192, 0, 2, 0), 24},    {ip(192, 168, 0, 0), 16},
    {ip(198, 18, 0, 0), 15}, {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
    {ip(240, 0, 0, 0), 4},
};

// Inside 192.0.0.0/24 but globally reachable: PCP and TURN anycast.
constexpr std::uint32_t GLOBAL_EXCEPTIONS[] = {ip(192, 0, 0, 9), ip(192, 0, 0, 10)};

struct Block6 {
    Ipv6 base;
    int prefix;
};

// Eight 16-bit groups to bytes, for writing the table below like addresses.
constexpr Ipv6 v6(std::uint16_t a, std::uint16_t b = 0, std::uint16_t c = 0, std::uint16_t d = 0,
                  std::uint16_t e = 0, std::uint16_t f = 0, std::uint16_t g = 0,
                  std::uint16_t h = 0) {
    const std::uint16_t groups[8] = {a, b, c, d, e, f, g, h};
    Ipv6 out{};
    for (int i = 0; i < 8; ++i) {
        // High byte first, as in_block6 and mapped_ipv4 expect: 0xfe80 becomes fe, 80.
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
}

constexpr bool in_block6(const Ipv6& address, const Block6& block) {
    // Compares whole bytes, then the leading bits of a last partial one. For fe80::/10 the second
    // byte has 2 bits left: 0xff00 >> 2 cut to a byte is 0xc0, so febf:: still matches and fec0::
    // does not.
    for (int bit = 0; bit < block.prefix; bit += 8) {
        const int bits = block.prefix - bit < 8 ? block.prefix - bit : 8;
        const auto mask = static_cast<std::uint8_t>(0xff00u >> bits);
        if ((address[bit / 8] & mask) != (block.base[bit / 8] & mask)) return false;
    }
    return true;
}

// The registry's entries whose "Globally Reachable" is False. IPv4-mapped addresses are
// handled apart, by their IPv4 part.
constexpr Block6 NOT_GLOBAL6[] = {
    {v6(0), 128},                       // unspecified
    {v6(0, 0, 0, 0, 0, 0, 0, 1), 128},  // loopback
    {v6(0x64, 0xff9b, 1), 48},          // local-use IPv4/IPv6 translation
    {v6(0x100), 64},                    // discard-only
    {v6(0x100, 0, 0, 1), 64},           // dummy prefix
    {v6(0x2001), 23},                   // IETF protocol assignments
    {v6(0x2001, 0xdb8), 32},            // documentation
    {v6(0x3fff), 20},                   // documentation
    {v6(0x5f00), 16},                   // segment routing SIDs
    {v6(0xfc00), 7},                    // unique-local
    {v6(0xfe80), 10},                   // link-local
};

// Inside 2001::/23 but globally reachable: anycast services, AMT, AS112, ORCHIDv2, DRIP.
constexpr Block6 GLOBAL_EXCEPTIONS6[] = {
    {v6(0x2001, 1, 0, 0, 0, 0, 0, 1), 128},
    {v6(0x2001, 1, 0, 0, 0, 0, 0, 2), 128},
    {v6(0x2001, 1, 0, 0, 0, 0, 0, 3), 128},
    {v6(0x2001, 3), 32},
    {v6(0x2001, 4, 0x112), 48},
    {v6(0x2001, 0x20), 28},
    {v6(0x2001, 0x30), 28},
};

constexpr Block6 IPV4_MAPPED = {v6(0, 0, 0, 0, 0, 0xffff), 96};

std::uint32_t mapped_ipv4(const Ipv6& address) {
    return (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) |
           (std::uint32_t{address[14]} << 8) | address[15];
}

bool ipv4_local(std::uint32_t address) {
    return ipv4_not_global(address) && !ipv4_shared_space(address);
}

}  // namespace

// Takes exactly four decimal parts of 0 to 255 with single dots between them and nothing before or
// after.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        // Stopping at three digits keeps `value` at 999 or less. A fourth digit is left over and
        // fails the test for a dot, or the end test after the last part.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // "0" passes but "00" and "010" do not, as some readers take a leading zero for octal.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        address = (address << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

bool ipv4_not_global(std::uint32_t address) {
    for (std::uint32_t exception : GLOBAL_EXCEPTIONS) {
        if (address == exception) return false;
    }
    for (const Block& block : NOT_GLOBAL) {
        if (in_block(address, block)) return true;
    }
    return false;
}

bool ipv4_shared_space(std::uint32_t address) {
    return in_block(address, {ip(100, 64, 0, 0), 10});
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    // The system reads a terminated string; longer texts are no address anyway. Only the
    // characters of the text forms: the system's reader would stop at an embedded NUL.
    if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
        return std::nullopt;
    }
    // One byte more than the longest accepted text and filled with zeros, so the copy is always
    // terminated.
    char buffer[46] = {};
    std::memcpy(buffer, text.data(), text.size());
    return platform::ipv6_from_text(buffer);
}

std::string format_ipv6(const Ipv6& address) {
    return platform::ipv6_text(address);
}

bool ipv6_not_global(const Ipv6& address) {
    if (in_block6(address, IPV4_MAPPED)) return ipv4_not_global(mapped_ipv4(address));
    for (const Block6& block : GLOBAL_EXCEPTIONS6) {
        if (in_block6(address, block)) return false;
    }
    for (const Block6& block : NOT_GLOBAL6) {
        if (in_block6(address, block)) return true;
    }
    return false;
}

// No text fits both forms, since parse_ipv6 requires a colon and parse_ipv4 refuses one.
std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return IpAddress{false, *v4, {}};
    if (auto bytes = parse_ipv6(text)) return IpAddress{true, 0, *bytes};
    return std::nullopt;
}

std::string format_ip(const IpAddress& address) {
    if (address.v6) return format_ipv6(address.bytes);
    const std::uint32_t a = address.v4;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

bool ip_not_global(const IpAddress& address) {
    return address.v6 ? ipv6_not_global(address.bytes) : ipv4_not_global(address.v4);
}

bool ip_local(const IpAddress& address) {
    if (!address.v6) return ipv4_local(address.v4);
    if (in_block6(address.bytes, IPV4_MAPPED)) return ipv4_local(mapped_ipv4(address.bytes));
    return ipv6_not_global(address.bytes);
}

}  // namespace elmavor
