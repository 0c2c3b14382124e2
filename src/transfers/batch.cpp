#include "elmavor/transfers/batch.h"

#include <algorithm>

#include "elmavor/core/paths.h"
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
    // A folder's bytes are known once its plan is made; a file's now.
    std::vector<bool> folders;
    std::vector<std::uint64_t> sizes;
    for (const fs::path& item : items) {
        std::error_code error;
        folders.push_back(fs::is_directory(item, error));
        const auto size = folders.back() ? 0 : fs::file_size(item, error);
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
                    std::error_code error;
                    const auto size = fs::file_size(path, error);
                    return operations.send(path, name, batch.part(error ? 0 : size));
                },
                [&](std::uint64_t bytes) { batch.grow(bytes); });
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
    // A folder offer's size is its index's; its files' bytes come with the index.
    std::vector<std::uint64_t> sizes;
    for (const auto& offer : offers)
        sizes.push_back(declared_size(offer));
    BatchProgress batch(progress, sizes);

    std::vector<SavedOffer> results;
    for (std::size_t i = 0; i < offers.size(); ++i) {
        batch.start_item(i);
        SavedOffer result{offers[i], false, {}, {}};
        result.message = attempt([&] {
            if (folder_offer(offers[i])) {
                result.saved = save_direct_folder(
                    offers[i], directory,
                    [&](const nlohmann::json& record, const fs::path& destination,
                        const Progress&) {
                        operations.fetch(record, destination, batch.part(declared_size(record)));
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
