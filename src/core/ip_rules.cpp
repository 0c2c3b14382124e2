#include "elmavor/core/ip_rules.h"

namespace elmavor {
namespace {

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

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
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

}  // namespace elmavor
