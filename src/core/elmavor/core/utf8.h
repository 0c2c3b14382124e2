#pragma once
// Code points of UTF-8 text: every length limit on names and messages counts them. Broken
// text is read the way ICU and the Unicode standard's recommended practice read it: each
// maximal ill-formed part of a sequence stands for one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace elmavor {

// The text's code points, U+FFFD for each ill-formed part.
std::u32string decode_utf8(std::string_view text);
// UTF-8 of code points; anything that is no Unicode scalar value becomes U+FFFD.
std::string encode_utf8(std::u32string_view points);

// How many code points `text` holds.
std::size_t code_points(std::string_view text);
// The first `limit` code points of `text`, always valid UTF-8: an ill-formed part among
// them comes out as U+FFFD.
std::string first_code_points(std::string_view text, std::size_t limit);

}  // namespace elmavor
