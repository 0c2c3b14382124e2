#pragma once
// Checks of request fields that the server applies on top of the account rules.

#include <string>
#include <string_view>

namespace elmavor::testserver {

// Blanks at both ends removed, ASCII letters in lower case; what sign-in compares.
std::string normal_username(std::string_view value);

// 12 to 256 characters, else a 400 refusal.
void check_password(const std::string& password);

// Whether the text holds a character below U+0020 or U+007F.
bool has_control(std::string_view text);

}  // namespace elmavor::testserver
