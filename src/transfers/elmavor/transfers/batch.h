#pragma once
// What the transfer windows run on their worker thread, apart from any widget: a batch of
// files and folders sent to one person, and a batch of received offers saved into one
// folder, through the send and fetch operations of either connection mode, with one
// progress figure for the whole batch. Each item stands alone: a failure is recorded with
// its message and the next item goes on.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "elmavor/transfers/direct_folder.h"
#include "elmavor/transfers/progress.h"

namespace elmavor::transfers {

// How one file is sent and one offer fetched in one connection mode, bound to the batch's
// recipient (see modes.h for the two modes).
struct Operations {
    // Offers the file at `path` under `name` (the file's own name when empty), reporting
    // progress; returns an object holding the offer's "file_id", "sha" and "size".
    std::function<nlohmann::json(const std::filesystem::path& path, const std::string& name,
                                 const Progress& progress)>
        send;
    // Fetches the file of the offer `record` to `destination`, reporting progress.
    FetchFile fetch;
};

struct SentItem {
    std::string path;  // as given, UTF-8
    bool ok = false;
    std::string message;  // the failure's, empty on success
};

struct SavedOffer {
    nlohmann::json offer;
    bool ok = false;
    std::string message;          // the failure's, empty on success
    std::filesystem::path saved;  // the new file or folder, on success
};

// Sends every item in order: a folder by send_direct_folder, a file under its own name.
// `progress` gets one figure for the whole batch (see BatchProgress).
std::vector<SentItem> send_items(const Operations& operations,
                                 const std::vector<std::filesystem::path>& items,
                                 const Progress& progress);

// Saves every offer in order into `directory`: a folder offer by save_direct_folder, a file
// offer to unique_path(directory, its "filename"). `progress` as for send_items.
std::vector<SavedOffer> save_offers(const Operations& operations,
                                    const std::vector<nlohmann::json>& offers,
                                    const std::filesystem::path& directory,
                                    const Progress& progress);

// Fetches one file offer to the path the user chose; failures pass on.
void save_offer_as(const Operations& operations, const nlohmann::json& offer,
                   const std::filesystem::path& destination, const Progress& progress);

}  // namespace elmavor::transfers
