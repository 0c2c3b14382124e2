#pragma once
// Byte encodings shared by every subsystem.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elmavor {

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding: only the standard alphabet, exactly the padding the length needs, no
// blanks or line breaks and no stray bits after the last byte. Absent when the text is
// not in that form.
std::optional<std::string> base64_decode(std::string_view text);

// An HTML form query ("a=1&b=x+y"): UTF-8, space as "+", every byte other than an RFC 3986
// unreserved character percent-encoded in upper case, keys in the given order.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace elmavor
