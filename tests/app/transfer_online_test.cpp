// Files and folders online: the program signed in as ann against the real test server, with
// bob on a connection of the test's own. Each test moves into a network namespace of its own
// first, so nothing leaves the machine.

#include <gtest/gtest.h>

#include <QPushButton>
#include <algorithm>

#include "elmavor/core/paths.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/transfers/batch.h"
#include "elmavor/transfers/modes.h"
#include "elmavor/transfers/names.h"
#include "folder_fixture.h"
#include "online_support.h"
#include "transfer_support.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::listing;
using elmavor::testing::names_in;
using elmavor::testing::read_text;
using elmavor::testing::write_text;
using nlohmann::json;

void click(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text) return b->click();
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

class OnlineTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        server = std::make_unique<OnlineServer>();
        h = std::make_unique<AppHarness>();
        server->pin();  // in the program's own home
        ASSERT_TRUE(sign_in(*h, *server, "ann"));
        bob = server->session("bob");
        (*h)->chat_window().show_conversation("bob");
        // Every poll reply puts "Connected • ann • TLS encrypted" back once no transfer runs,
        // so what a transfer said is kept as it is said.
        QObject::connect(&app().shell().status(), &TextValue::changed,
                         [this](const QString& text) { statuses.push_back(text.toStdString()); });
    }

    // Whether the status line read `text` since the last check.
    bool said(const std::string& text) {
        const bool found = std::find(statuses.begin(), statuses.end(), text) != statuses.end();
        statuses.clear();
        return found;
    }

    App& app() { return **h; }
    bool idle() {
        return h->pump_until([&] { return !app().shell().worker_busy(); }, 30000);
    }
    // Bob sends `items` to ann; her poll loop lists them.
    void bob_sends(const std::vector<fs::path>& items) {
        const std::size_t before = app().chat_window().file_rows().size();
        for (const auto& sent :
             transfers::send_items(transfers::online_operations(bob, "ann"), items, {}))
            ASSERT_TRUE(sent.ok) << sent.message;
        ASSERT_TRUE(h->pump_until(
            [&] { return app().chat_window().file_rows().size() >= before + items.size(); },
            15000));
    }
    // The offers bob's poll shows from ann, by label.
    std::vector<std::string> offers_at_bob() {
        std::vector<std::string> out;
        const json polled = bob->api("/poll?after=0");
        for (const json& m : polled["messages"]) {
            if (m.value("sender", "") == "ann" && !transfers::offer_filename(m).empty() &&
                !transfers::offer_filename(m).starts_with(".elmavor-part-"))
                out.push_back(transfers::offer_label(m));
        }
        return out;
    }
    // The requests the server served since `from`.
    std::vector<std::string> requests_since(std::size_t from) {
        const auto all = (*server)->requests();
        std::vector<std::string> out;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (!all[i].starts_with("GET /poll") && !all[i].starts_with("POST /device"))
                out.push_back(all[i]);
        }
        return out;
    }

    std::unique_ptr<OnlineServer> server;
    std::unique_ptr<AppHarness> h;
    std::shared_ptr<Connection> bob;
    std::vector<std::string> statuses;
    elmavor::testing::TempDir source;
    elmavor::testing::TempDir inbox;
};

TEST_F(OnlineTransfers, ABatchOfThreeWithOneFailureSendsTheOtherTwo) {
    write_text(source / "a.txt", "a");
    write_text(source / "gone.txt", "soon gone");
    fs::create_directories(source / "Two" / "sub");
    write_text(source / "Two" / "one.txt", "one");
    write_text(source / "Two" / "sub" / "two.txt", "two");
    app().attachments({source / "a.txt", source / "gone.txt", source / "Two"});
    SendWindow* window = send_window(app());
    ASSERT_NE(window, nullptr);
    fs::remove(source / "gone.txt");  // listed, then gone before the batch reads it
    click(window, "Send all");
    EXPECT_EQ(status_of(app()), "Sending 3 items…");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(said("2/3 items sent to server"));
    const auto boxes = h->dialogs.of("error");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Some items could not be sent");
    const std::string line = boxes[0].text.toStdString();
    EXPECT_TRUE(line.starts_with(utf8(fs::canonical(source.path()) / "gone.txt") + ": ")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);  // one line: the one failure
    EXPECT_EQ(offers_at_bob(), (std::vector<std::string>{"a.txt", "Folder: Two"}));
}

TEST_F(OnlineTransfers, AFolderIsAcceptedRightBeforeEachOfItsDownloads) {
    fs::create_directories(source / "Two" / "sub");
    write_text(source / "Two" / "one.txt", "one");
    write_text(source / "Two" / "sub" / "two.txt", "two");
    bob_sends({source / "Two"});
    ASSERT_EQ(offers_list(app())->itemText(0), "Folder: Two — direct folder [pending]");
    const std::size_t before = (*server)->requests().size();
    h->dialogs.paths.push_back(inbox.path());
    app().receive();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(said("1/1 downloads complete — " + utf8(inbox.path())));
    EXPECT_EQ(h->tray->balloons.back(), "Downloads saved: 1");
    EXPECT_EQ(offers_list(app())->itemText(0), "Folder: Two — direct folder [accepted]");
    EXPECT_EQ(listing(inbox / "Two"), listing(source / "Two"));
    const std::string decided = "POST /file-decision 200";
    const std::string fetched = "GET /download 200";
    EXPECT_EQ(requests_since(before),
              (std::vector<std::string>{decided, fetched, decided, fetched, decided, fetched}));
}

TEST_F(OnlineTransfers, SameNamesAreSavedSideBySideAndFailedSavesKeepTheOffer) {
    fs::create_directories(source / "x");
    fs::create_directories(source / "y");
    write_text(source / "x" / "report.pdf", "first report");
    write_text(source / "y" / "report.pdf", "second report");
    write_text(source / "plan.txt", "the plan");
    bob_sends({source / "x" / "report.pdf", source / "y" / "report.pdf", source / "plan.txt"});
    // The plan changes on the server: its bytes no longer match its digest. The server
    // keeps files this small in its database.
    const auto change_plan = [&](const std::string& from, const std::string& to) {
        sqlite::Database db((*server)->home() / "server.db", "test", std::chrono::seconds(5));
        ASSERT_EQ(db.run("UPDATE file_contents SET content = ? WHERE content = ?", to, from), 1);
    };
    change_plan("the plan", "THE PLAN");

    // All three at once: the reports under free names, the plan in the failures' box.
    app().receive_multiple();
    DownloadWindow* window = download_window(app());
    ASSERT_NE(window, nullptr);
    h->dialogs.paths.push_back(inbox.path());
    click(window, "Download selected…");
    EXPECT_EQ(status_of(app()), "Downloading selected items…");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(said("2/3 downloads complete — " + utf8(inbox.path())));
    ASSERT_EQ(h->dialogs.of("error").size(), 1u);
    EXPECT_EQ(h->dialogs.of("error")[0].title, "Some downloads failed");
    EXPECT_EQ(h->dialogs.of("error")[0].text, "plan.txt: Integrity check failed; retry download");
    // No "Downloads saved" after a failure.
    EXPECT_TRUE(std::none_of(h->tray->balloons.begin(), h->tray->balloons.end(),
                             [](const QString& b) { return b.startsWith("Downloads saved"); }));
    EXPECT_EQ(read_text(inbox / "report.pdf"), "first report");
    EXPECT_EQ(read_text(inbox / "report (1).pdf"), "second report");
    EXPECT_EQ(offers_list(app())->itemText(0), "report.pdf — 0.0 KiB [accepted]");
    EXPECT_EQ(offers_list(app())->itemText(2), "plan.txt — 0.0 KiB [pending]");

    // "Save As…" of the plan fails with the stream's message and leaves the offer and the
    // folder as they were.
    offers_list(app())->setCurrentIndex(2);
    h->dialogs.paths.push_back(inbox / "plan.txt");
    app().receive();
    EXPECT_EQ(status_of(app()), "Downloading…");
    ASSERT_TRUE(idle());
    ASSERT_EQ(h->dialogs.of("error").size(), 2u);
    EXPECT_EQ(h->dialogs.of("error")[1].title, "Elmavor");
    EXPECT_EQ(h->dialogs.of("error")[1].text, "Integrity check failed; retry download");
    EXPECT_TRUE(said("Integrity check failed; retry download"));
    EXPECT_EQ(offers_list(app())->itemText(2), "plan.txt — 0.0 KiB [pending]");
    EXPECT_EQ(names_in(inbox.path()).size(), 2u);  // no part file beside the reports

    // Saved once more after it is mended: accepted, and told by name.
    change_plan("THE PLAN", "the plan");
    h->dialogs.paths.push_back(inbox / "kept plan.txt");
    app().receive();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(said("Download verified and saved"));
    EXPECT_EQ(h->tray->balloons.back(), "File saved: kept plan.txt");
    EXPECT_EQ(read_text(inbox / "kept plan.txt"), "the plan");
    EXPECT_EQ(offers_list(app())->itemText(2), "plan.txt — 0.0 KiB [accepted]");
}

TEST_F(OnlineTransfers, ARejectionIsToldToTheServerAndAFailedOneChangesNothing) {
    write_text(source / "a.txt", "a");
    write_text(source / "b.txt", "b");
    bob_sends({source / "a.txt", source / "b.txt"});
    const std::size_t before = (*server)->requests().size();
    app().reject();
    EXPECT_FALSE(app().shell().worker_busy());
    ASSERT_TRUE(h->pump_until(
        [&] { return offers_list(app())->itemText(0) == "a.txt — 0.0 KiB [rejected]"; }));
    EXPECT_EQ(requests_since(before), std::vector<std::string>{"POST /file-decision 200"});
    app().receive_multiple();
    ASSERT_NE(download_window(app()), nullptr);
    EXPECT_EQ(rows(download_window(app())->list()), QStringList{"b.txt — 0.0 KiB"});
    download_window(app())->close();

    // With the server gone the rejection fails: the offer stays, and a transfer started
    // meanwhile keeps its guard.
    (*server)->stop();
    offers_list(app())->setCurrentIndex(1);
    app().reject();
    app().shell().set_worker_busy(true);
    ASSERT_TRUE(h->pump_until([&] { return !h->dialogs.of("error").empty(); }, 20000));
    EXPECT_EQ(h->dialogs.of("error")[0].title, "Elmavor");
    EXPECT_FALSE(h->dialogs.of("error")[0].text.isEmpty());
    EXPECT_EQ(offers_list(app())->itemText(1), "b.txt — 0.0 KiB [pending]");
    EXPECT_TRUE(app().shell().worker_busy());
}

}  // namespace
}  // namespace elmavor::app::testing
