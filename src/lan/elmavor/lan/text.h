#pragma once
// Character counts of UTF-8 text: limits on names and messages count code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace elmavor::lan {

// Code points in `text` (a byte that starts no valid sequence counts as one).
std::size_t code_points(std::string_view text);

// The first `limit` code points of `text`.
std::string first_code_points(std::string_view text, std::size_t limit);

// Whether any character lies below U+0020.
bool has_control(std::string_view text);

// What a receiver keeps of an offered file name: what follows the last slash or backslash.
std::string kept_file_name(std::string_view name);

}  // namespace elmavor::lan
