#pragma once
// Writing files that must never be seen half-written.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace elmavor {

// Writes `content` to `target` + `suffix` beside the target, flushes it to disk and renames
// it over the target in one step. On failure the target is unchanged, the temporary is
// removed and an InvalidValue naming the file is raised.
void atomic_write(const std::filesystem::path& target, std::string_view content,
                  std::string_view suffix = ".tmp");

// Flushes an open C stream's data to the storage device.
bool flush_to_disk(std::FILE* file);

// Opens a file for writing that must not exist yet (exclusive creation), in binary mode.
// Returns null when it exists or cannot be made.
std::FILE* create_exclusive(const std::filesystem::path& path);

}  // namespace elmavor
