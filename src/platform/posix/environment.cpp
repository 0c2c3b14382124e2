/*
 * Answers from the environment first and falls back to the system: the password database, then the
 * current folder, stand in for a missing HOME. The program's own path comes from the /proc link,
 * so a system without it gives an empty path.
 */
#include "elmavor/platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace elmavor::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    if (auto home = environment_path("HOME")) return *home;
    // getpwuid gives null when the user id has no entry, as can happen in containers.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace elmavor::platform
