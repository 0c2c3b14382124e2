/*
 * Reads the environment and the program's path through the wide-character calls, so paths outside
 * the ANSI code page survive.
 */
#include "elmavor/platform/environment.h"

#include <windows.h>

#include <string>

namespace elmavor::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
    // Widened character by character, which suits ASCII names.
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // The count includes the NUL: 0 means unset, 1 empty.
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD written = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
    // The variable may change between the two calls; a value that no longer fits counts as absent.
    if (written == 0 || written >= needed) return std::nullopt;
    value.resize(written);
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    if (auto profile = environment_path("USERPROFILE")) return *profile;
    return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A full buffer means a cut path, so the size doubles, 260 to 520 and on, until there is
        // room to spare.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace elmavor::platform
