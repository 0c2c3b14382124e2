/*
 * Checks text for control bytes and cuts a path down to its last component.
 */
#include "elmavor/lan/text.h"

#include <algorithm>

namespace elmavor::lan {

bool has_control(std::string_view text) {
    // Without the cast, UTF-8 bytes from 0x80 up would count as negative where char is signed.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string kept_file_name(std::string_view name) {
    // Both separators count on every platform; "a/" gives an empty name.
    const std::size_t last = name.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? name : name.substr(last + 1));
}

}  // namespace elmavor::lan
