/*
 * Reads and replaces the settings object as a whole. settings() returns the caller's own copy, so
 * a changed key reaches the file only through save_settings.
 */
#include "elmavor/onboarding/settings.h"

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/paths.h"

namespace elmavor::onboarding {

// Far above any real settings file; a larger one is treated as damaged.
constexpr std::uintmax_t SETTINGS_LIMIT = 16 * 1048576;

std::filesystem::path settings_path() {
    return app_home() / "settings.json";
}

nlohmann::json settings() {
    const auto text = read_file(settings_path(), SETTINGS_LIMIT);
    if (!text) return nlohmann::json::object();
    // The false turns parse exceptions off; broken JSON gives a discarded value instead.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
    return value;
}

void save_settings(const nlohmann::json& value) {
    // settings() would read any other kind of value back as an empty object.
    if (!value.is_object()) throw InvalidValue("Settings must be a JSON object");
    atomic_write(settings_path(), spaced_json(value, true));
}

}  // namespace elmavor::onboarding
