#pragma once
// The program's single-instance identity on Windows.

#include <filesystem>
#include <string>

namespace elmavor::app {

inline constexpr const char* APP_USER_MODEL_ID = "DELQUARO.Elmavor.Messenger";
inline constexpr const char* ALREADY_OPEN =
    "Open Elmavor from the system tray. To import a profile, use Online sign in → Import "
    "connection profile in the running app.";

// "Local\Elmavor-" and the first 20 hex digits of the SHA-256 of the application home's full
// path in lower case, so each Windows user (each home) has a mutex of its own.
std::string instance_mutex_name(const std::filesystem::path& home);

}  // namespace elmavor::app
