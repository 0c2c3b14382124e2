#pragma once
// Where the process lives: environment folders and its own executable.

#include <filesystem>
#include <optional>

namespace elmavor::platform {

// The folder an environment variable names; absent when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder (USERPROFILE on Windows, HOME or the password database elsewhere).
std::filesystem::path home_folder();

// The full path of the running program; empty when the system cannot tell.
std::filesystem::path executable_path();

}  // namespace elmavor::platform
