#pragma once
// Reading JSON values that arrive from other devices.

#include <nlohmann/json.hpp>
#include <string>

namespace elmavor::lan {

// Truth as protocol flags carry it: false, null, zero, "", [] and {} are false; any other
// value is true.
bool truthy(const nlohmann::json& value);

// The member `key` of `object`, or null when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// The member `key` when it is a text, else null.
const std::string* text_member(const nlohmann::json& object, const char* key);

}  // namespace elmavor::lan
