#pragma once
// The settings file "settings.json" in the application home: one JSON object, the
// program's only configuration. Keys: "server", "username", "remember", "public_server",
// "lan_server" and the older "certificate"; unknown keys are kept.

#include <filesystem>
#include <nlohmann/json.hpp>

namespace elmavor::onboarding {

std::filesystem::path settings_path();

// The settings object; an empty object when the file is missing, unreadable, not JSON or
// not an object. Never fails.
nlohmann::json settings();

// Writes the whole object (plain ASCII, ", " and ": " separators) in one atomic replace;
// on failure the previous file stays. Callers read, change their keys and write back.
void save_settings(const nlohmann::json& value);

}  // namespace elmavor::onboarding
