#pragma once
// UUIDs in their canonical text form: 36 lowercase characters, hyphens at 8-4-4-4-12.

#include <optional>
#include <string>
#include <string_view>

namespace elmavor {

// A random version 4 UUID from the cryptographically secure generator.
std::string uuid4();

// Reads 32 hex digits, with or without the four hyphens, in either case; returns the
// canonical form, or absent when the text is not a UUID.
std::optional<std::string> parse_uuid(std::string_view text);

// The 32 hex digits of a UUID without hyphens.
std::string uuid_hex(std::string_view canonical);

}  // namespace elmavor
