#pragma once
// A folder sent without packing: every file goes as a hidden part offer of its own, then
// a JSON index names each item with its file reference, digest and size. The receiver
// checks the index, fetches each file into a temporary folder, checks every digest and
// only then moves the finished folder into place. How one file is sent and one offer is
// fetched is handed in, so the same code serves both connection modes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "elmavor/transfers/progress.h"

namespace elmavor::transfers {

constexpr std::size_t MAX_INDEX = 4194304;  // bytes of the encoded index
constexpr std::size_t MAX_FOLDER_ITEMS = 10000;
// Walking a folder to send stops here: a folder this large fails the item limit whatever
// else it holds, and its paths are not all held in memory.
constexpr std::size_t FOLDER_WALK_LIMIT = 10 * MAX_FOLDER_ITEMS;
constexpr std::int64_t MAX_FOLDER_FILE = 2147483648;
constexpr std::size_t INDEX_NAME_LIMIT = 160;  // characters of the folder name in the offer

struct PlanItem {
    std::string path;  // relative, "/" between parts
    std::string kind;  // "file" or "dir"
};

// Offers the file at `path` under the offer name `name`; returns an object holding the
// offer's "file_id", "sha" and "size".
using SendFile =
    std::function<nlohmann::json(const std::filesystem::path& path, const std::string& name)>;
// Fetches the file of the offer `record` to `destination`.
using FetchFile =
    std::function<void(const nlohmann::json& record, const std::filesystem::path& destination,
                       const Progress& progress)>;
// Told, before the first file moves, how many bytes the folder's files hold in all (for a
// progress figure across the whole folder).
using FolderBytes = std::function<void(std::uint64_t bytes)>;

// Every item below `source`, folders before their contents, ordered part by part. Refuses
// links (naming them), names Windows would alter, other kinds of items and more than
// MAX_FOLDER_ITEMS items.
std::vector<PlanItem> folder_plan(const std::filesystem::path& source);

// Sends every file of `source` as a part, then the index under the folder's name (cut to
// INDEX_NAME_LIMIT characters) followed by FOLDER_SUFFIX; returns the index's send result.
nlohmann::json send_direct_folder(const std::filesystem::path& source, const SendFile& send,
                                  const FolderBytes& folder_bytes = {});

// The parsed index when `raw` passes every rule; else a failure naming the first broken one.
nlohmann::json validate_folder_index(std::string_view raw);

// Fetches the folder of the index offer `message` into `directory` and returns the new
// folder's path. On any failure nothing new is left in `directory`. `progress` is handed to
// each fetch in turn; `folder_bytes` is told the files' bytes once the index passed.
std::filesystem::path save_direct_folder(const nlohmann::json& message,
                                         const std::filesystem::path& directory,
                                         const FetchFile& fetch, const Progress& progress,
                                         const FolderBytes& folder_bytes = {});

}  // namespace elmavor::transfers
