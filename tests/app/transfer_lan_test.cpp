// Files and folders between two programs in LAN mode, each with a real engine, inside a
// network namespace of the test's own: sent from the send window, saved through "Save As…"
// and the download window, over real TLS sessions.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QThread>
#include <algorithm>

#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "elmavor/transfers/constants.h"
#include "folder_fixture.h"
#include "transfer_support.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::listing;
using elmavor::testing::names_in;
using elmavor::testing::read_text;
using elmavor::testing::write_text;
using nlohmann::json;

// What each PC's broadcast would tell the other.
void hear(lan::Engine& engine, const lan::Engine& other, const std::string& name) {
    const json announcement{{"active", true},
                            {"app", "ElmavorLAN2"},
                            {"id", other.id()},
                            {"name", name},
                            {"port", other.port()}};
    engine.announce(announcement.dump(), "127.0.0.1");
}

void click(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text) return b->click();
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

class LanTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        a = std::make_unique<AppHarness>(
            HarnessOptions().with_engine(lan_starter(scratch / "a", "PC A")));
        b = std::make_unique<AppHarness>(
            HarnessOptions().with_engine(lan_starter(scratch / "b", "PC B")));
        ASSERT_TRUE(a->wait_for_engine());
        ASSERT_TRUE(b->wait_for_engine());
        hear(engine(*a), engine(*b), "PC B");
        hear(engine(*b), engine(*a), "PC A");
        for (AppHarness* h : {a.get(), b.get()}) {
            h->scheduler.fire("fallback_lan");
            ASSERT_TRUE(h->wait_for_lan());
        }
        (*a)->chat_window().show_conversation(engine(*b).id());
        (*b)->chat_window().show_conversation(engine(*a).id());
    }

    static lan::Engine& engine(AppHarness& h) { return *h->lan().lan_engine(); }

    // Runs both programs until `done` holds; the "progress" figures each is given are kept.
    bool pump(const std::function<bool()>& done, int ms = 30000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            for (AppHarness* h : {a.get(), b.get()}) {
                while (auto event = (*h)->shell().events()->take()) {
                    if (const auto* moved = std::get_if<events::Progress>(&*event))
                        percents[h].push_back(moved->percent);
                    (*h)->dispatch_event(*event);
                }
            }
            // Qt's own events only: the App's queue is handled above, so none slips past.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QThread::msleep(2);
        }
        return true;
    }
    bool idle(AppHarness& h) {
        return pump([&] { return !h->shell().worker_busy(); });
    }

    // Sends `items` from A's send window and waits for the batch to end.
    void send_from_a(const std::vector<fs::path>& items) {
        (*a)->attachments(items);
        SendWindow* window = send_window(**a);
        ASSERT_NE(window, nullptr);
        click(window, "Send all");
        EXPECT_TRUE((*a)->shell().worker_busy());
        ASSERT_TRUE(idle(*a));
    }

    // Waits until B lists `count` offers from A.
    bool offers_at_b(std::size_t count) {
        return pump([&] { return (*b)->chat_window().file_rows().size() >= count; });
    }

    // Downloads every row of B's download window into `inbox`.
    void download_all_at_b() {
        (*b)->receive_multiple();
        DownloadWindow* window = download_window(**b);
        ASSERT_NE(window, nullptr);
        b->dialogs.paths.push_back(inbox.path());
        click(window, "Download selected…");
        ASSERT_TRUE(idle(*b));
    }

    QStringList offer_entries_at_b() {
        QStringList out;
        for (int i = 0; i < offers_list(**b)->count(); ++i)
            out << offers_list(**b)->itemText(i);
        return out;
    }

    elmavor::testing::TempDir scratch;
    elmavor::testing::TempDir source;
    elmavor::testing::TempDir inbox;
    std::unique_ptr<AppHarness> a;
    std::unique_ptr<AppHarness> b;
    std::map<AppHarness*, std::vector<int>> percents;
};

// Percents that only ever grow and end full: one figure for the whole batch.
void expect_one_figure(const std::vector<int>& percents) {
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()))
        << ::testing::PrintToString(percents);
    EXPECT_EQ(percents.back(), 100);
}

TEST_F(LanTransfers, ADroppedFileAndFolderArriveIdentical) {
    const fs::path folder = elmavor::testing::make_sample_folder(source.path());
    write_text(source / "notes.txt", "see the folder");
    EXPECT_EQ(drop(history_view(**a)->viewport(), {source / "notes.txt", folder}), Qt::CopyAction);
    SendWindow* window = send_window(**a);
    ASSERT_NE(window, nullptr);
    // The batch goes to the person chosen when the window opened.
    (*a)->chat_window().show_conversation("*");
    click(window, "Send all");
    EXPECT_EQ(status_of(**a), "Sending 2 items…");
    ASSERT_TRUE(idle(*a));
    EXPECT_EQ(status_of(**a), "2/2 items sent / queued locally; keep LAN mode open");
    EXPECT_TRUE(a->dialogs.of("error").empty());
    expect_one_figure(percents[a.get()]);

    ASSERT_TRUE(offers_at_b(2));
    EXPECT_EQ(offer_entries_at_b(),
              (QStringList{"notes.txt — 0.0 KiB [pending]",
                           "Folder: Projekt Größe — direct folder [pending]"}));
    // "Save As…" of the folder asks for the folder to save it into.
    offers_list(**b)->setCurrentIndex(1);
    b->dialogs.paths.push_back(inbox.path());
    (*b)->receive();
    EXPECT_EQ(b->dialogs.of("folder").back().title, "Save folder into…");
    EXPECT_EQ(status_of(**b), "Downloading selected items…");
    ASSERT_TRUE(idle(*b));
    EXPECT_EQ(status_of(**b), "1/1 downloads complete — " + utf8(inbox.path()));
    EXPECT_EQ(listing(inbox / utf8_path("Projekt Größe")), listing(folder));
    expect_one_figure(percents[b.get()]);
    EXPECT_EQ(progress_bar(**b)->value(), 100);

    // Then both through the download window: the folder again beside the first copy.
    download_all_at_b();
    EXPECT_EQ(status_of(**b), "2/2 downloads complete — " + utf8(inbox.path()));
    EXPECT_EQ(b->tray->balloons.back(), "Downloads saved: 2");
    EXPECT_EQ(offer_entries_at_b(),
              (QStringList{"notes.txt — 0.0 KiB [accepted]",
                           "Folder: Projekt Größe — direct folder [accepted]"}));
    EXPECT_EQ(read_text(inbox / "notes.txt"), "see the folder");
    EXPECT_EQ(listing(inbox / utf8_path("Projekt Größe (1)")), listing(folder));
    EXPECT_EQ(names_in(inbox.path()).size(), 3u);  // nothing half-written beside them
}

TEST_F(LanTransfers, AFolderHoldingALinkFailsAloneAndTheOthersGo) {
    write_text(source / "first.txt", "1");
    write_text(source / "last.txt", "3");
    const fs::path linked = fs::canonical(source.path()) / "Linked";
    fs::create_directories(linked / "inner");
    write_text(linked / "inner" / "real.txt", "real");
    fs::create_symlink(source / "first.txt", linked / "inner" / "shortcut");
    send_from_a({source / "first.txt", linked, source / "last.txt"});
    EXPECT_EQ(status_of(**a), "2/3 items sent / queued locally; keep LAN mode open");
    const auto boxes = a->dialogs.of("error");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Some items could not be sent");
    EXPECT_EQ(boxes[0].text.toStdString(), utf8(linked) +
                                               ": Linked files/folders are not supported: " +
                                               utf8(linked / "inner" / "shortcut"));
    EXPECT_FALSE((*a)->shell().worker_busy());

    ASSERT_TRUE(offers_at_b(2));
    EXPECT_EQ(offer_entries_at_b(),
              (QStringList{"first.txt — 0.0 KiB [pending]", "last.txt — 0.0 KiB [pending]"}));
}

TEST_F(LanTransfers, SameNamesAreSavedSideBySideAndAFailedSaveKeepsTheOffer) {
    fs::create_directories(source / "x");
    fs::create_directories(source / "y");
    write_text(source / "x" / "report.pdf", "first report");
    write_text(source / "y" / "report.pdf", "second report");
    write_text(source / "plan.txt", "the plan");
    write_text(source / "draft.txt", "the draft");
    send_from_a({source / "x" / "report.pdf", source / "y" / "report.pdf", source / "plan.txt",
                 source / "draft.txt"});
    ASSERT_TRUE(offers_at_b(4));

    // "Save As…" of the third offer.
    offers_list(**b)->setCurrentIndex(2);
    b->dialogs.paths.push_back(inbox / "kept plan.txt");
    (*b)->receive();
    EXPECT_EQ(status_of(**b), "Downloading…");
    ASSERT_TRUE(idle(*b));
    EXPECT_EQ(status_of(**b), "Download verified and saved");
    EXPECT_EQ(b->tray->balloons.back(), "File saved: kept plan.txt");
    EXPECT_EQ(read_text(inbox / "kept plan.txt"), "the plan");
    EXPECT_EQ(offers_list(**b)->itemText(2), "plan.txt — 0.0 KiB [accepted]");

    // Both reports into one folder, each under a free name.
    offers_list(**b)->setCurrentIndex(0);
    (*b)->receive_multiple();
    DownloadWindow* window = download_window(**b);
    ASSERT_NE(window, nullptr);
    window->list()->item(2)->setSelected(false);
    window->list()->item(3)->setSelected(false);
    b->dialogs.paths.push_back(inbox.path());
    click(window, "Download selected…");
    ASSERT_TRUE(idle(*b));
    EXPECT_EQ(status_of(**b), "2/2 downloads complete — " + utf8(inbox.path()));
    EXPECT_EQ(read_text(inbox / "report.pdf"), "first report");
    EXPECT_EQ(read_text(inbox / "report (1).pdf"), "second report");

    // A's copy of the draft changes after it was offered: saving it fails with the
    // stream's own message, and the offer keeps its state.
    bool altered = false;
    for (const auto& entry : fs::recursive_directory_iterator(engine(*a).home() / "outbox")) {
        if (entry.is_regular_file() && read_text(entry.path()) == "the draft") {
            write_text(entry.path(), "THE DRAFT");
            altered = true;
        }
    }
    ASSERT_TRUE(altered);
    offers_list(**b)->setCurrentIndex(3);
    b->dialogs.paths.push_back(inbox / "again.txt");
    (*b)->receive();
    ASSERT_TRUE(idle(*b));
    const auto boxes = b->dialogs.of("error");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Elmavor");
    EXPECT_EQ(boxes[0].text, "LAN file integrity check failed");
    EXPECT_EQ(status_of(**b), "LAN file integrity check failed");
    EXPECT_EQ(offers_list(**b)->itemText(3), "draft.txt — 0.0 KiB [pending]");
    EXPECT_FALSE((*b)->shell().worker_busy());
    EXPECT_FALSE(fs::exists(inbox / "again.txt"));
    EXPECT_EQ(names_in(inbox.path()).size(), 3u);  // no part file left beside them
}

TEST_F(LanTransfers, AFolderFailsAsOneOfferOfTheBatchAndLeavesNothing) {
    fs::create_directories(source / "Two" / "sub");
    write_text(source / "Two" / "one.txt", "part one");
    write_text(source / "Two" / "sub" / "two.txt", "part two");
    write_text(source / "notes.txt", "the notes");
    send_from_a({source / "Two", source / "notes.txt"});
    ASSERT_TRUE(offers_at_b(2));
    // A's copy of the folder's second part changes after it was offered.
    bool altered = false;
    for (const auto& entry : fs::recursive_directory_iterator(engine(*a).home() / "outbox")) {
        if (entry.is_regular_file() && read_text(entry.path()) == "part two") {
            write_text(entry.path(), "PART TWO");
            altered = true;
        }
    }
    ASSERT_TRUE(altered);

    download_all_at_b();
    EXPECT_EQ(status_of(**b), "1/2 downloads complete — " + utf8(inbox.path()));
    const auto boxes = b->dialogs.of("error");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Some downloads failed");
    EXPECT_EQ(boxes[0].text.toStdString(),
              "Two" + std::string(transfers::FOLDER_SUFFIX) + ": LAN file integrity check failed");
    EXPECT_TRUE(
        std::none_of(b->tray->balloons.begin(), b->tray->balloons.end(),
                     [](const QString& text) { return text.startsWith("Downloads saved"); }));
    EXPECT_EQ(offer_entries_at_b(), (QStringList{"Folder: Two — direct folder [pending]",
                                                 "notes.txt — 0.0 KiB [accepted]"}));
    // The first part, fetched and verified, went with the rest of the folder.
    EXPECT_EQ(names_in(inbox.path()), std::vector<std::string>{"notes.txt"});
    expect_one_figure(percents[b.get()]);
}

TEST_F(LanTransfers, ARejectionStaysOnThisPC) {
    write_text(source / "unwanted.txt", "no thanks");
    write_text(source / "wanted.txt", "yes please");
    send_from_a({source / "unwanted.txt", source / "wanted.txt"});
    ASSERT_TRUE(offers_at_b(2));
    const auto at_a = engine(*a).history();

    offers_list(**b)->setCurrentIndex(0);
    (*b)->reject();
    EXPECT_FALSE((*b)->shell().worker_busy());
    EXPECT_EQ(offer_entries_at_b(),
              (QStringList{"unwanted.txt — 0.0 KiB [rejected]", "wanted.txt — 0.0 KiB [pending]"}));
    (*b)->receive_multiple();
    ASSERT_NE(download_window(**b), nullptr);
    EXPECT_EQ(rows(download_window(**b)->list()), QStringList{"wanted.txt — 0.0 KiB"});
    b->dialogs.paths.push_back(inbox.path());
    click(download_window(**b), "Download selected…");
    ASSERT_TRUE(idle(*b));
    EXPECT_EQ(names_in(inbox.path()), std::vector<std::string>{"wanted.txt"});

    // A heard nothing of it, though B fetched from A after rejecting; B's store keeps the
    // offer as it came.
    EXPECT_EQ(engine(*a).history(), at_a);
    for (const auto& record : engine(*b).history()) {
        if (record.value("filename", "") == "unwanted.txt") {
            EXPECT_EQ(record["state"], "pending");
        }
    }
}

}  // namespace
}  // namespace elmavor::app::testing
