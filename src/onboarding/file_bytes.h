#pragma once
// Reading small files whole, with an upper bound so that a huge file is never loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace elmavor::onboarding::detail {

// The file's bytes when it can be read and holds at most `limit` bytes; absent otherwise.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace elmavor::onboarding::detail
