// parse_server_address (the connection form) over arbitrary text: it accepts or refuses with the
// program's invalid-value failure, and an accepted address written back as "https://{authority}"
// parses to the same host and port.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/core/server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    elmavor::ServerAddress address;
    try {
        address = elmavor::parse_server_address(text, elmavor::AddressForm::connection);
    } catch (const elmavor::InvalidValue&) {
        return 0;
    }
    if (address.host.empty() || address.port < 1 || address.port > 65535) std::abort();
    const auto again =
        elmavor::parse_server_address(address.url(), elmavor::AddressForm::connection);
    if (again.host != address.host || again.port != address.port) std::abort();
    return 0;
}
