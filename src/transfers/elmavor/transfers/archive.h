#pragma once
// Folder archives: packing a folder into a ZIP file, and unpacking one only after every
// entry has passed the safety rules, into a fresh folder that appears whole or not at all.

#include <cstdint>
#include <filesystem>

namespace elmavor::transfers {

constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 10000;
constexpr std::uint64_t MAX_ARCHIVE_BYTES = 10737418240;  // 10 GiB, declared uncompressed

// Writes `destination` (replacing a file there) with a directory entry for the folder and
// every regular file and folder below it, named from the folder's own name down. Links and
// other kinds of items are left out.
void zip_folder(const std::filesystem::path& source, const std::filesystem::path& destination);

// Unpacks `archive` into a new folder "{stem} - extracted" (numbered when taken) in
// `directory` and returns it. The whole archive is checked first: entry count and total
// size, every name (no NUL, backslash, leading "/", "..", or part that safe_name would
// change), no links or special files, no two names equal without regard to case. Content
// is extracted into a temporary folder and moved into place only when complete. The
// archive itself is never removed.
std::filesystem::path unpack_folder(const std::filesystem::path& archive,
                                    const std::filesystem::path& directory);

}  // namespace elmavor::transfers
