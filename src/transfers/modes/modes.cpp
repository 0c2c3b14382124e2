#include "elmavor/transfers/modes.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "elmavor/core/errors.h"
#include "elmavor/lan/engine.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/names.h"

namespace elmavor::transfers {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

static_assert(lan::PART_OFFER_PREFIX == PART_PREFIX, "the engine keeps part offers lightly");

// An offer copies the file into the outbox and then hashes it, each pass reporting 0 to
// 100 percent; one figure that runs once through both halves.
lan::Progress two_passes(const Progress& progress) {
    if (!progress) return {};
    struct State {
        bool first_done = false;
        bool second = false;
    };
    auto state = std::make_shared<State>();
    return [progress, state](std::int64_t done, std::int64_t total) {
        const std::int64_t size = std::max<std::int64_t>(total, 1);
        const auto whole = static_cast<std::uint64_t>(size);
        const auto now = static_cast<std::uint64_t>(std::clamp<std::int64_t>(done, 0, size));
        if (state->first_done) state->second = true;
        progress(state->second ? whole + now : now, 2 * whole);
        if (now >= whole) state->first_done = true;
    };
}

lan::Progress lan_progress(const Progress& progress) {
    if (!progress) return {};
    return [progress](std::int64_t done, std::int64_t total) {
        progress(static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0)),
                 static_cast<std::uint64_t>(std::max<std::int64_t>(total, 1)));
    };
}

// One keep-alive connection for the calls of one batch: its files and a folder's parts go
// one after another on the batch's worker, and a TLS set-up for each call (three per
// folder part) cost more than the part itself. The lock keeps two threads from ever
// sharing the connection, should they share the operations.
class SharedLink {
public:
    explicit SharedLink(std::shared_ptr<const server_client::Connection> connection)
        : connection_(std::move(connection)) {}

    template <class Call>
    decltype(auto) use(Call&& call) {
        std::lock_guard guard(mutex_);
        if (!link_) {
            link_ = connection_->open();
            link_->set_max_idle(server_client::SHARED_IDLE);
        }
        return call(*connection_, *link_);
    }

private:
    std::shared_ptr<const server_client::Connection> connection_;
    std::mutex mutex_;
    std::unique_ptr<server_client::HttpsConnection> link_;
};

std::string file_id_of(const json& record) {
    const auto id = record.is_object() ? record.find("file_id") : record.end();
    if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        throw InvalidValue("Not a file offer");
    }
    return id->get<std::string>();
}

}  // namespace

Operations lan_operations(std::shared_ptr<lan::Engine> engine, std::string target) {
    Operations operations;
    operations.send = [engine, target](const fs::path& path, const std::string& name,
                                       const Progress& progress) {
        // A folder's index goes last, and its synced commit puts its parts on disk with it;
        // without the index nobody fetches them. The next part is copied and hashed while
        // the delivery thread offers the one before.
        const bool part = name.size() == PART_PREFIX.size() + 32 && name.starts_with(PART_PREFIX);
        return engine->offer(path, target, two_passes(progress), name,
                             part ? lan::Engine::Queueing::leading : lan::Engine::Queueing::now);
    };
    operations.fetch = [engine](const json& record, const fs::path& destination,
                                const Progress& progress) {
        // A folder's index and parts go into its temporary folder, which puts its files on
        // disk itself, all of them while the next ones travel, before it takes its name.
        engine->download(record, destination, lan_progress(progress), !folder_offer(record));
    };
    return operations;
}

Operations online_operations(std::shared_ptr<const server_client::Connection> connection,
                             std::string target) {
    auto shared = std::make_shared<SharedLink>(std::move(connection));
    Operations operations;
    operations.send = [shared, target](const fs::path& path, const std::string& name,
                                       const Progress& progress) {
        return shared->use([&](const server_client::Connection& server,
                               server_client::HttpsConnection& link) {
            return server.upload(link, path, target, progress,
                                 name.empty() ? std::nullopt : std::optional<std::string>(name));
        });
    };
    operations.fetch = [shared](const json& record, const fs::path& destination,
                                const Progress& progress) {
        const std::string id = file_id_of(record);
        nlohmann::ordered_json decision;
        decision["id"] = id;
        decision["decision"] = "accepted";
        shared->use(
            [&](const server_client::Connection& server, server_client::HttpsConnection& link) {
                server.api(link, "/file-decision", decision);
                server.download(link, id, destination, progress);
            });
    };
    return operations;
}

}  // namespace elmavor::transfers
