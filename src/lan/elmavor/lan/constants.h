#pragma once

#include <cstdint>

namespace elmavor::lan {

constexpr std::uint16_t TCP_PORT = 24445;      // TLS session listener
constexpr std::uint16_t UDP_PORT = 24446;      // discovery announcements
constexpr std::int64_t MAX_FILE = 2147483648;  // largest offered file, inclusive
constexpr std::size_t MAX_PACKET = 65536;      // largest packet body

}  // namespace elmavor::lan
