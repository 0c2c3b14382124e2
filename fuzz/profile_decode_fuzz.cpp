// Profile decoding over arbitrary bytes, bare or ZIP: it returns a JSON value or raises one
// of the program's failures, never anything else, and what it returns holds no key text.

#include <cstdint>
#include <string_view>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/profile_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    try {
        value = elmavor::profile_zip::decode(raw);
    } catch (const elmavor::Failure&) {
        return 0;
    }
    if (size > elmavor::profile_zip::MAX_PROFILE) __builtin_trap();
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.find("PRIVATE KEY") != std::string::npos) __builtin_trap();
    return 0;
}
