#pragma once
// Writing files that must never be seen half-written.

#include <filesystem>
#include <string_view>

namespace elmavor {

// Writes `content` to a temporary file beside `target`, flushes it to disk and renames it
// over the target in one step. The temporary is the target's name with ".tmp" in place of
// its extension ("settings.json" -> "settings.tmp"), or `temporary_name` when given. On
// failure the target is unchanged, the temporary is removed and an InvalidValue naming the
// file is raised.
void atomic_write(const std::filesystem::path& target, std::string_view content);
void atomic_write(const std::filesystem::path& target, std::string_view content,
                  const std::filesystem::path& temporary_name);

}  // namespace elmavor
