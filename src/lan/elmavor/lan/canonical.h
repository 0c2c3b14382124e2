#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace elmavor::lan {

// The one encoding that is framed, signed and verified: keys sorted by code point at every
// level, no white space, every character outside U+0020..U+007E escaped (\u with lowercase
// hex, surrogate pairs above U+FFFF, the short escapes where JSON has them). Pure ASCII.
// Fails with an InvalidValue when a string holds invalid UTF-8.
std::string canonical(const nlohmann::json& value);

}  // namespace elmavor::lan
