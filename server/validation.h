#pragma once
// Checks of request fields that the server applies on top of the shared account rules.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "elmavor/testserver/store.h"

namespace elmavor::testserver {

// 12 to 256 characters, else a 400 refusal.
void check_password(const std::string& password);

// The text under `key` of a JSON object; a 400 refusal when it is missing or no text.
std::string required_text(const nlohmann::json& request, const char* key);

// Whether the text holds a character below U+0020 or U+007F.
bool has_control(std::string_view text);

// The account a registration or an administrator asks for: the user name and the personal
// fields checked and normalised by the account rules (their messages on failure). The
// names are required when `names_required`.
NewAccount account_request(const nlohmann::json& fields, bool names_required);

}  // namespace elmavor::testserver
