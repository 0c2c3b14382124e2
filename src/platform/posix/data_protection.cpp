/*
 * Reports the service as unavailable on each call, whatever the input.
 */
#include "elmavor/platform/data_protection.h"

namespace elmavor::platform {

ProtectionResult protect_for_user(std::string_view, bool, const wchar_t*) {
    return {};
}

}  // namespace elmavor::platform
