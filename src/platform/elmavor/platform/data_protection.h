#pragma once
// Protecting small secrets for the current user account (Windows DPAPI). Elsewhere the
// service is unavailable and every call says so.

#include <string>
#include <string_view>

namespace elmavor::platform {

struct ProtectionResult {
    bool available = false;  // false: this system has no such service
    bool ok = false;
    std::string bytes;  // the output when ok
    std::string error;  // the system's message when available but not ok
};

// Protects `raw` for the current user with `description` stored beside it, or, with
// `decrypt`, unprotects what an earlier call produced. Never shows any user interface.
ProtectionResult protect_for_user(std::string_view raw, bool decrypt,
                                  const wchar_t* description = L"");

}  // namespace elmavor::platform
