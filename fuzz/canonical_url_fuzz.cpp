// The server address rules over arbitrary text: a failure of the program's own kind, or a
// canonical address that is its own canonical form, and a public form that, when there is
// one, is the same address.

#include <cstdint>
#include <string>
#include <string_view>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string url;
    try {
        url = elmavor::onboarding::canonical_url(text);
    } catch (const elmavor::InvalidValue&) {
        return 0;
    }
    if (!url.starts_with("https://")) __builtin_trap();
    if (url.find_first_of(" \t\r\n/?#@", 8) != std::string::npos) __builtin_trap();
    if (elmavor::onboarding::canonical_url(url) != url) __builtin_trap();
    try {
        if (elmavor::onboarding::public_url(text) != url) __builtin_trap();
    } catch (const elmavor::InvalidValue&) {
    }
    return 0;
}
