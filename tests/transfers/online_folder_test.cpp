// A folder end to end through the project's test server, through the operations the
// transfer windows use: uploads by one user, decisions and verified downloads by another.

#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/modes.h"
#include "elmavor/transfers/names.h"
#include "folder_fixture.h"
#include "temp_dir.h"

namespace elmavor::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server_client::Connection;
using testing::listing;
using testing::names_in;

constexpr const char* PASSWORD = "correct horse battery";

// Each test gets its own server, two signed-in users and empty directories. Members are destroyed
// in reverse order, so the connections go before the server, and the server goes before the
// directory that holds its files.
class OnlineFolder : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<testserver::TestServerProcess>(home / "server");
        // The accounts must exist before signed_in can log in to them.
        server->add_user("alice", PASSWORD);
        server->add_user("bob", PASSWORD);
        alice = signed_in("alice");
        bob = signed_in("bob");
    }

    std::shared_ptr<Connection> signed_in(const std::string& name) const {
        auto conn = std::make_shared<Connection>(server->url(), server->certificate());
        const auto reply = conn->api(
            "/login", json{{"username", name}, {"password", PASSWORD}, {"remember", false}});
        // The token goes onto the connection before anyone else holds it, so the operations built
        // from this connection start out signed in.
        conn->set_token(reply["token"]);
        return conn;
    }

    // Sends `folder` from alice to bob; returns the folder offer as bob's poll shows it.
    json send(const fs::path& folder) {
        const auto sent = send_items(online_operations(alice, "bob"), {folder}, {});
        EXPECT_TRUE(sent.at(0).ok) << sent.at(0).message;
        json offer = json::object();
        // `after` is the highest message id seen so far, so the next poll asks for what follows
        // it. An empty page ends the loop, and the limit of 20 pages keeps a server that repeats
        // itself from hanging the test.
        std::int64_t after = 0;
        for (int page = 0; page < 20; ++page) {
            const json polled = bob->api("/poll?after=" + std::to_string(after));
            if (polled["messages"].empty()) break;
            for (const json& message : polled["messages"]) {
                after = std::max(after, message["id"].get<std::int64_t>());
                // Messages that are not folder offers still move `after` forward but are otherwise
                // skipped. If several folder offers arrive, the last one is returned.
                if (folder_offer(message)) offer = message;
            }
        }
        // Without a matching message `offer` is still the empty object, which folder_offer
        // rejects, so a missing offer is reported here and not later as a failed download.
        EXPECT_TRUE(folder_offer(offer));
        return offer;
    }

    testing::TempDir home;
    testing::ScopedEnv appdata{"APPDATA", (home / "appdata").string()};
    std::unique_ptr<testserver::TestServerProcess> server;
    std::shared_ptr<Connection> alice;
    std::shared_ptr<Connection> bob;
    testing::TempDir source;
    testing::TempDir inbox;
};

TEST_F(OnlineFolder, ArrivesIdenticalWithOneProgressFigure) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    EXPECT_EQ(offer_label(offer), "Folder: Projekt Größe");

    testing::ProgressLog progress;
    const auto saved =
        save_offers(online_operations(bob), {offer}, inbox.path(), progress.callback());
    // An ASSERT is needed here because the next line reads saved[0], which must not happen on an
    // empty result.
    ASSERT_EQ(saved.size(), 1u);
    testing::expect_arrived_identical(saved[0], folder, inbox.path(), progress);
}

TEST_F(OnlineFolder, AcceptsRightBeforeEachDownload) {
    const fs::path folder = source / "Two";
    fs::create_directories(folder / "sub");
    testing::write_text(folder / "one.txt", "one");
    testing::write_text(folder / "sub" / "two.txt", "two");
    const json offer = send(folder);
    // Marks where the log stands after the upload, so that the requests made by `send` can be left
    // out of the comparison.
    const std::size_t before = server->requests().size();

    const auto saved = save_offers(online_operations(bob), {offer}, inbox.path(), {});
    ASSERT_TRUE(saved.at(0).ok) << saved.at(0).message;
    const auto requests = server->requests();
    // The server logs a request once its reply is out, so the last "/poll" of `send` may be
    // logged after `before` was taken; only the transfer's own requests count here.
    std::vector<std::string> made;
    for (auto it = requests.begin() + static_cast<long>(before); it != requests.end(); ++it)
        if (!it->starts_with("GET /poll ")) made.push_back(*it);
    const std::vector<std::string> decided = {"POST /file-decision 200", "GET /download 200"};
    // Two files lead to three decisions and three downloads, one transfer more than the files
    // themselves. The strict alternation is the point: accepting everything first and downloading
    // afterwards would fail here.
    EXPECT_EQ(made, (std::vector<std::string>{decided[0], decided[1], decided[0], decided[1],
                                              decided[0], decided[1]}));
}

TEST_F(OnlineFolder, AnAlteredPartFailsTheWholeFolderAndLeavesNothing) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    // One stored part changes on the server: its bytes no longer match its digest. The
    // server keeps parts this small in its database.
    {
        sqlite::Database db(server->home() / "server.db", "test", std::chrono::seconds(5));
        // The new text has the same nine bytes as the old one except for case, so the size still
        // fits and only the digest can reveal the change. The result of 1 confirms that exactly
        // one stored part was hit; with 0 the rest of the test would prove nothing.
        ASSERT_EQ(db.run("UPDATE file_contents SET content = ? WHERE content = ?", "TOP LEVEL",
                         "top level"),
                  1);
    }
    const auto saved = save_offers(online_operations(bob), {offer}, inbox.path(), {});
    EXPECT_FALSE(saved.at(0).ok);
    EXPECT_EQ(saved[0].message, "Integrity check failed; retry download");
    // The other parts were unaltered, yet none of them may stay in the inbox: a folder arrives
    // whole or not at all.
    EXPECT_TRUE(fs::is_empty(inbox.path())) << names_in(inbox.path()).size();
}

TEST_F(OnlineFolder, AServerThatGoesAwayMidwayLeavesNothing) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    Operations operations = online_operations(bob);
    // The original function is copied out before the member is replaced. Calling operations.fetch
    // from inside the wrapper would make it call itself without end.
    const FetchFile fetch = operations.fetch;
    bool stopped = false;
    operations.fetch = [&](const json& record, const fs::path& destination,
                           const Progress& progress) {
        // The wrapper passes the real fetch its own progress callback, which gives the test a
        // place to act while a download is running.
        fetch(record, destination, [&](std::uint64_t done, std::uint64_t total) {
            // Midway through the large part.
            if (!stopped && total > 1048576) {
                // Progress is reported repeatedly, so the flag makes sure the server is stopped
                // once. Parts of 1 MiB or less never trigger it.
                stopped = true;
                server->stop();
            }
            progress(done, total);
        });
    };
    const auto saved = save_offers(operations, {offer}, inbox.path(), {});
    // Shows that the shutdown really happened during the large part; otherwise the failure checked
    // below could have another cause.
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(saved.at(0).ok);
    EXPECT_FALSE(saved[0].message.empty());
    EXPECT_TRUE(fs::is_empty(inbox.path())) << names_in(inbox.path()).size();
}

}  // namespace
}  // namespace elmavor::transfers
