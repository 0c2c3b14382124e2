/*
 * Reads settings.json afresh on each call; parsing reports malformed text as a discarded value
 * rather than throwing, so one object check rejects every unusable root.
 */
#include "settings_access.h"

#include <fstream>
#include <sstream>

#include "elmavor/core/paths.h"

namespace elmavor::app {

nlohmann::json read_settings() {
    std::ifstream in(app_home() / "settings.json", std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    if (!value.is_object()) return nlohmann::json::object();
    return value;
}

}  // namespace elmavor::app
