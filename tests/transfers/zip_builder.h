#pragma once
// Builds ZIP archives in memory for tests, including the odd ones real tools rarely make
// (encrypted entries, link modes, names that escape, lying sizes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elmavor::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    bool directory = false;
    bool encrypted = false;  // traditional PKWARE encryption
    bool stored = false;     // no compression, so the data can be found and altered
    std::optional<std::uint32_t> unix_mode = std::nullopt;  // full st_mode with type bits
};

std::string build_zip(const std::vector<ZipEntry>& entries);

// Rewrites the uncompressed sizes that the entries declare, in archive order, in both the
// local and the central headers (sizes below 4 GiB).
std::string declare_sizes(std::string bytes, const std::vector<std::uint32_t>& sizes);

// Stored entries whose uncompressed sizes are declared in ZIP64 extra fields, so that any
// 64-bit size can be declared whatever the data holds. Only the names and data of
// `entries` are used.
std::string declare_zip64_sizes(const std::vector<ZipEntry>& entries,
                                const std::vector<std::uint64_t>& sizes);

// Replaces every occurrence of `from` in `bytes` by `to` of the same length.
std::string patch(std::string bytes, const std::string& from, const std::string& to);

}  // namespace elmavor::testing
