#pragma once
// The settings file as the windows read it.

#include <nlohmann/json.hpp>

namespace elmavor::app {

// The settings object of the application home; empty when the file is missing or unusable.
nlohmann::json read_settings();

}  // namespace elmavor::app
