#pragma once
// Text rules of LAN packets. Lengths count code points (elmavor/core/utf8.h).

#include <string>
#include <string_view>

#include "elmavor/core/utf8.h"

namespace elmavor::lan {

// Whether any character lies below U+0020.
bool has_control(std::string_view text);

// What a receiver keeps of an offered file name: what follows the last slash or backslash.
std::string kept_file_name(std::string_view name);

}  // namespace elmavor::lan
