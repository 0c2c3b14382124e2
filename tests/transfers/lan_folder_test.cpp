// A folder end to end between two real LAN engines, through the operations the transfer
// windows use: offers and downloads over real TLS sessions, inside a network namespace of
// the test's own.

#include <gtest/gtest.h>

#include <fstream>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/modes.h"
#include "elmavor/transfers/names.h"
#include "folder_fixture.h"
#include "lan_support.h"
#include "own_network.h"

namespace elmavor::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::listing;
using testing::names_in;

class LanFolder : public ::testing::Test {
protected:
    void SetUp() override {
        testing::enter_own_network();
        ELMAVOR_REQUIRE_ISOLATED_NETWORK();
        alice = std::make_unique<testing::Node>("alice");
        bob = std::make_unique<testing::Node>("bob");
        alice->start();
        bob->start();
        testing::introduce(*alice, *bob);
        testing::introduce(*bob, *alice);
    }

    // Sends `folder` from alice to bob and returns the folder offer as bob received it.
    json send(const fs::path& folder) {
        // Each offer copies and then hashes its file: one figure still runs once to full.
        testing::ProgressLog progress;
        const auto sent =
            send_items(lan_operations(alice->engine, (*bob)->id()), {folder}, progress.callback());
        EXPECT_TRUE(sent.at(0).ok) << sent.at(0).message;
        EXPECT_EQ(progress.reports.back().first, progress.reports.back().second);
        std::optional<json> offer;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& record : (*bob)->history()) {
                    if (folder_offer(record)) offer = record;
                }
                return offer.has_value();
            },
            std::chrono::seconds(15)));  // a row queued while a pass runs waits for the next
        return offer.value_or(json::object());
    }

    std::unique_ptr<testing::Node> alice;
    std::unique_ptr<testing::Node> bob;
    testing::TempDir source;
    testing::TempDir inbox;
};

TEST_F(LanFolder, ArrivesIdenticalWithOneProgressFigure) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    EXPECT_EQ(offer_label(offer), "Folder: Projekt Größe");

    testing::ProgressLog progress;
    const auto saved =
        save_offers(lan_operations(bob->engine), {offer}, inbox.path(), progress.callback());
    ASSERT_EQ(saved.size(), 1u);
    testing::expect_arrived_identical(saved[0], folder, inbox.path(), progress);
}

TEST_F(LanFolder, AnAlteredPartFailsTheWholeFolderAndLeavesNothing) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    // The sender's outbox copy of one part changes after it was offered: its bytes no
    // longer match the digest the offer carries.
    bool altered = false;
    for (const auto& entry : fs::recursive_directory_iterator(alice->dir / "lan" / "outbox")) {
        if (entry.is_regular_file() && testing::read_text(entry.path()) == "top level") {
            testing::write_text(entry.path(), "TOP LEVEL");
            altered = true;
        }
    }
    ASSERT_TRUE(altered);
    const auto saved = save_offers(lan_operations(bob->engine), {offer}, inbox.path(), {});
    EXPECT_FALSE(saved.at(0).ok);
    EXPECT_EQ(saved[0].message, "LAN file integrity check failed");
    EXPECT_TRUE(fs::is_empty(inbox.path())) << names_in(inbox.path()).size();
}

TEST_F(LanFolder, ASenderThatGoesAwayMidwayLeavesNothing) {
    const fs::path folder = testing::make_sample_folder(source.path());
    const json offer = send(folder);
    Operations operations = lan_operations(bob->engine);
    int fetched = 0;
    const FetchFile fetch = operations.fetch;
    operations.fetch = [&](const json& record, const fs::path& destination,
                           const Progress& progress) {
        if (++fetched == 3) alice->close();  // after the index and one part
        fetch(record, destination, progress);
    };
    const auto saved = save_offers(operations, {offer}, inbox.path(), {});
    EXPECT_FALSE(saved.at(0).ok);
    EXPECT_FALSE(saved[0].message.empty());
    EXPECT_EQ(fetched, 3);
    EXPECT_TRUE(fs::is_empty(inbox.path())) << names_in(inbox.path()).size();
}

}  // namespace
}  // namespace elmavor::transfers
