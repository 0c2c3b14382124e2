#include "elmavor/transfers/batch.h"

#include <algorithm>

#include "elmavor/core/paths.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/direct_folder.h"
#include "elmavor/transfers/names.h"

namespace elmavor::transfers {
namespace fs = std::filesystem;
namespace {

// The offer's declared "size", for the progress figure only: 0 when missing or not a size,
// and never above the largest file, whatever the other party wrote.
std::uint64_t declared_size(const nlohmann::json& offer) {
    const auto size = offer.is_object() ? offer.find("size") : offer.end();
    if (size == offer.end() || !size->is_number_integer()) return 0;
    const auto largest = static_cast<std::uint64_t>(MAX_FOLDER_FILE);
    if (size->is_number_unsigned()) return std::min(size->get<std::uint64_t>(), largest);
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(size->get<std::int64_t>(), 0, MAX_FOLDER_FILE));
}

// The bytes of the regular files below `folder`, links not followed: what its parts will
// move, known before the first of them goes, so that the figure of a batch does not fall
// back when the folder's plan comes in. Whatever cannot be read counts as nothing here; the
// plan itself reports it. The walk stops where the plan's own walk gives up, so a folder far
// too large to send fails as soon as the plan finds out instead of after a full count.
std::uint64_t bytes_below(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    for (const fs::recursive_directory_iterator end;
         !error && walk != end && entries++ < FOLDER_WALK_LIMIT; walk.increment(error)) {
        std::error_code ignored;
        if (walk->is_regular_file(ignored) && !walk->is_symlink(ignored)) {
            const auto size = walk->file_size(ignored);
            if (!ignored) bytes += size;
        }
    }
    return bytes;
}

// Runs `step`; the failure's message when it fails.
template <class Step>
std::string attempt(Step&& step) {
    try {
        step();
        return {};
    } catch (const std::exception& failure) {
        const std::string message = failure.what();
        return message.empty() ? "Transfer failed" : message;
    }
}

}  // namespace

std::vector<SentItem> send_items(const Operations& operations, const std::vector<fs::path>& items,
                                 const Progress& progress) {
    // Every item's bytes up front, a folder's from a walk below it.
    std::vector<bool> folders;
    std::vector<std::uint64_t> sizes;
    for (const fs::path& item : items) {
        std::error_code error;
        folders.push_back(fs::is_directory(item, error));
        const auto size = folders.back() ? bytes_below(item) : fs::file_size(item, error);
        sizes.push_back(error ? 0 : size);
    }
    BatchProgress batch(progress, sizes);

    std::vector<SentItem> results;
    for (std::size_t i = 0; i < items.size(); ++i) {
        batch.start_item(i);
        SentItem result{utf8(items[i]), false, {}};
        result.message = attempt([&] {
            if (!folders[i]) {
                operations.send(items[i], {}, batch.part(sizes[i]));
                return;
            }
            send_direct_folder(
                items[i],
                [&](const fs::path& path, const std::string& name) {
                    // The index, sent last, is not among the bytes the walk counted; it
                    // moves nothing, so the full bar never falls back for it.
                    std::error_code error;
                    const auto size = fs::file_size(path, error);
                    const bool part = name.starts_with(PART_PREFIX);
                    return operations.send(path, name, batch.part(error || !part ? 0 : size));
                },
                // Only what the walk missed (files that came meanwhile) is added.
                [&, known = sizes[i]](std::uint64_t bytes) {
                    if (bytes > known) batch.grow(bytes - known);
                });
        });
        result.ok = result.message.empty();
        results.push_back(std::move(result));
    }
    batch.finish();
    return results;
}

std::vector<SavedOffer> save_offers(const Operations& operations,
                                    const std::vector<nlohmann::json>& offers,
                                    const fs::path& directory, const Progress& progress) {
    // A folder's bytes are its files', known only once its index is in; the index itself,
    // fetched first, does not move the figure, so a lone folder's bar does not fill with the
    // index and then fall back when the files are added.
    std::vector<std::uint64_t> sizes;
    for (const auto& offer : offers)
        sizes.push_back(folder_offer(offer) ? 0 : declared_size(offer));
    BatchProgress batch(progress, sizes);

    std::vector<SavedOffer> results;
    for (std::size_t i = 0; i < offers.size(); ++i) {
        batch.start_item(i);
        SavedOffer result{offers[i], false, {}, {}};
        result.message = attempt([&] {
            if (folder_offer(offers[i])) {
                bool index = true;  // the first fetch of a folder is its index
                result.saved = save_direct_folder(
                    offers[i], directory,
                    [&](const nlohmann::json& record, const fs::path& destination,
                        const Progress&) {
                        const auto bytes = index ? 0 : declared_size(record);
                        index = false;
                        operations.fetch(record, destination, batch.part(bytes));
                    },
                    {}, [&](std::uint64_t bytes) { batch.grow(bytes); });
                return;
            }
            const fs::path destination = unique_path(directory, offer_filename(offers[i]));
            operations.fetch(offers[i], destination, batch.part(sizes[i]));
            result.saved = destination;
        });
        result.ok = result.message.empty();
        results.push_back(std::move(result));
    }
    batch.finish();
    return results;
}

void save_offer_as(const Operations& operations, const nlohmann::json& offer,
                   const fs::path& destination, const Progress& progress) {
    BatchProgress batch(progress, {declared_size(offer)});
    batch.start_item(0);
    operations.fetch(offer, destination, batch.part(declared_size(offer)));
    batch.finish();
}

}  // namespace elmavor::transfers
