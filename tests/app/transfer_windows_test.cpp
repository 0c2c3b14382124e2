// The send and download windows and the guards of the transfer buttons, on a chat window
// with no engine or session behind it: nothing here starts a transfer.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "transfer_support.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::write_text;
using nlohmann::json;

// ME is the identity the chat is opened with and PEER the conversation it shows. Offers go from
// PEER to ME, so they belong to the conversation on screen.
constexpr const char* ME = "me";
constexpr const char* PEER = "peer1";

// Builds on a plain LAN record and merges in the file fields, so id "o1" gets the file_id "f-o1".
// The size is in bytes: 1536 is listed as 1.5 KiB.
json offer(const std::string& id, const std::string& filename, std::int64_t size,
           const std::string& state = "pending") {
    json m = lan_record(id, PEER, ME, "File offered: " + filename);
    m.update({{"file_id", "f-" + id}, {"filename", filename}, {"size", size}, {"state", state}});
    return m;
}

// Matches the whole caption, ellipsis included, and returns nullptr when no button has it. Callers
// that click the result at once rely on the exact text.
QPushButton* button(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

class TransferWindows : public ::testing::Test {
protected:
    // The files must really exist on disk, because the send window leaves out paths that lead to
    // nothing.
    void SetUp() override {
        show_chat(*h, Mode::lan, {ME, "My PC", "LAN device"}, PEER);
        write_text(files / "a.txt", "a");
        write_text(files / "b.txt", "b");
        fs::create_directories(files / "Photos" / "2024");
    }

    // Offers from PEER in the shown conversation.
    void offered(std::vector<json> offers) {
        // Each record is moved into shared ownership and stored first. One render() afterwards
        // brings the whole batch into the view and the list of offers.
        for (auto& record : offers)
            h->chat_window().store(std::make_shared<json>(std::move(record)));
        h->chat_window().render();
    }

    AppHarness h;
    elmavor::testing::TempDir scratch;
    // The send window resolves links, so the base path must be resolved too, or the expected rows
    // would differ where the temporary folder is itself reached through a link. It is initialised
    // from scratch and must stay declared after it.
    fs::path files = fs::canonical(scratch.path());
};

TEST_F(TransferWindows, NothingOpensWithoutAPerson) {
    // The room, a group and no target at all: none of them is a single person to send to.
    for (const Target& target : {Target("*"), Target("group:7"), Target()}) {
        SCOPED_TRACE(target.value_or("(none)"));
        // The count of four below holds for one pass, so what the previous target left is cleared.
        h.dialogs.shown.clear();
        h->chat_window().show_conversation(target);
        h->attachments();
        h->drop_files({QString::fromStdString((files / "a.txt").string())});
        // Queues the chooser's answer, so that folder() gets past the choice and on to the check
        // for a person.
        h.dialogs.paths.push_back(files / "Photos");
        h->folder();  // asks for the folder first
        ASSERT_EQ(h.dialogs.shown.size(), 4u);
        // Index 2 is the folder chooser. The other three are the refusals of attachments(), the
        // drop and folder(), in that order.
        for (const std::size_t i : {0, 1, 3}) {
            EXPECT_EQ(h.dialogs.shown[i].kind, "information");
            EXPECT_EQ(h.dialogs.shown[i].title, "Elmavor");
            EXPECT_EQ(h.dialogs.shown[i].text, "Select a person first.");
        }
        EXPECT_EQ(h.dialogs.shown[2].kind, "folder");
        EXPECT_EQ(h.dialogs.shown[2].title, "Choose a folder to send");
        EXPECT_EQ(send_window(*h), nullptr);
    }
    // A transfer under way opens nothing and asks nothing.
    h->chat_window().show_conversation(PEER);
    // Only the flag is set, with no transfer behind it: it is what the guards look at.
    h->shell().set_worker_busy(true);
    h.dialogs.shown.clear();
    h->attachments();
    h->receive_multiple();
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_EQ(send_window(*h), nullptr);
}

TEST_F(TransferWindows, TheSendWindowListsEachExistingItemOnce) {
    // Of the five paths handed over below, two rows remain. The missing file is dropped, and both
    // the path through ".." and the link resolve to a.txt, which is already listed.
    fs::create_symlink(files / "a.txt", files / "link to a");
    h->attachments({files / "a.txt", files / "Photos", files / "missing.txt",
                    files / "Photos" / ".." / "a.txt", files / "link to a"});
    SendWindow* window = send_window(*h);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Send files and folders");
    EXPECT_EQ(window->size(), QSize(650, 380));
    EXPECT_EQ(window->list()->selectionMode(), QAbstractItemView::ExtendedSelection);
    for (const char* text : {"Add files…", "Add folder…", "Remove", "Send all"})
        EXPECT_NE(button(window, text), nullptr) << text;
    EXPECT_EQ(window->findChild<QLabel*>()->text(),
              "Add multiple folders, or drag a mixed selection from Explorer. Folder structure "
              "is sent directly, without ZIP.");
    const QString a = QString::fromStdString((files / "a.txt").string());
    const QString photos = QString::fromStdString((files / "Photos").string());
    const QString b = QString::fromStdString((files / "b.txt").string());
    EXPECT_EQ(rows(window->list()), (QStringList{"File: " + a, "Folder: " + photos}));

    // Dropped again, or chosen again, an item stays one row; new ones are added in order.
    // Over the list, which leaves drops to its window.
    EXPECT_EQ(drop(window->list()->viewport(), {files / "b.txt", files / "a.txt", files / "gone"}),
              Qt::CopyAction);
    // Queued answers are taken in order: add_folder() gets "2024" and add_files() gets b.txt,
    // which the drop has already added. "2024" still gets a row of its own although it lies inside
    // the listed "Photos", since only the same path counts as a duplicate.
    h.dialogs.paths = {files / "Photos" / "2024", files / "b.txt"};
    window->add_folder();
    window->add_files();
    EXPECT_EQ(h.dialogs.of("folder").back().title, "Add folder");
    EXPECT_EQ(h.dialogs.of("open_files").back().title, "Add files");
    const QString year = QString::fromStdString((files / "Photos" / "2024").string());
    EXPECT_EQ(rows(window->list()),
              (QStringList{"File: " + a, "Folder: " + photos, "File: " + b, "Folder: " + year}));

    // "Remove" takes every selected row, wherever they are.
    window->list()->item(1)->setSelected(true);
    // Rows 1 and 3 are apart on purpose: once row 1 is gone, row 3 has become row 2, so removal by
    // positions noted beforehand would miss it. Rows 0 and 2 must be left.
    window->list()->item(3)->setSelected(true);
    window->remove_selected();
    EXPECT_EQ(rows(window->list()), (QStringList{"File: " + a, "File: " + b}));
    EXPECT_EQ(window->items(), (std::vector<fs::path>{files / "a.txt", files / "b.txt"}));
}

// Two separate guards: first an empty list with an idle worker, then a filled list with a busy
// one. In both cases the window stays, and with it the user's selection of files.
TEST_F(TransferWindows, SendAllWithNothingOrWhileBusyLeavesTheWindowOpen) {
    h->attachments();
    SendWindow* window = send_window(*h);
    ASSERT_NE(window, nullptr);
    button(window, "Send all")->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(h->shell().worker_busy());

    window->add({files / "a.txt"});
    h->shell().set_worker_busy(true);
    button(window, "Send all")->click();
    EXPECT_TRUE(window->isVisible());
    // Still the status line of the connected chat, so the refused click has written nothing over
    // it.
    EXPECT_EQ(status_of(*h), "Connected • encrypted connection • polls every 2 seconds");
}

TEST_F(TransferWindows, DropsOnTheConversationAndTheComposerOpenTheSendWindow) {
    const struct {
        const char* where;
        QWidget* target;
    } cases[] = {{"conversation", history_view(*h)->viewport()},
                 {"composer", composer(*h)->viewport()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(drop(c.target, {files / "a.txt", files / "Photos"}), Qt::CopyAction);
        SendWindow* window = send_window(*h);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->items(), (std::vector<fs::path>{files / "a.txt", files / "Photos"}));
        window->close();
        // Carries out a deletion that close() has only posted. The second pass must find a new
        // window, not the one from the first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(composer(*h)->get(), "");  // a drop is no text
}

// Both windows are open when the chat is left for the online login. The search below starts at the
// root window, so it finds either one if it is still alive anywhere beneath it.
TEST_F(TransferWindows, TheWindowsGoWithTheChatWindow) {
    offered({offer("o1", "a.txt", 1)});
    h->attachments({files / "a.txt"});
    h->receive_multiple();
    ASSERT_NE(send_window(*h), nullptr);
    ASSERT_NE(download_window(*h), nullptr);
    h->online_login();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(h.root.findChildren<SendWindow*>().isEmpty());
    EXPECT_TRUE(h.root.findChildren<DownloadWindow*>().isEmpty());
}

TEST_F(TransferWindows, TheDownloadWindowListsEveryOfferNotRejectedAllSelected) {
    // Four offers give three rows: the rejected o2 is left out, while the accepted o4 stays. The
    // suffix ".elmavor-folder" marks o3 as a folder; it is cut from the name, and no size is
    // shown.
    offered({offer("o1", "report.pdf", 1536), offer("o2", "old.txt", 10, "rejected"),
             offer("o3", "Photos.elmavor-folder", 300), offer("o4", "empty.txt", 0, "accepted")});
    h->receive_multiple();
    DownloadWindow* window = download_window(*h);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Download files / folders");
    EXPECT_EQ(window->size(), QSize(630, 380));
    EXPECT_EQ(window->list()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(rows(window->list()),
              (QStringList{"report.pdf — 1.5 KiB", "Folder: Photos — direct folder",
                           "empty.txt — 0.0 KiB"}));
    // Read before anything is clicked, so all three rows were selected by the window itself.
    EXPECT_EQ(window->selected().size(), 3u);
    EXPECT_EQ(window->findChild<QLabel*>()->text(),
              "Folders are saved directly with their files and subfolders.");

    // Nothing selected: no chooser. A cancelled chooser: the window stays.
    window->list()->clearSelection();
    button(window, "Download selected…")->click();
    EXPECT_TRUE(h.dialogs.of("folder").empty());
    window->list()->item(2)->setSelected(true);
    window->list()->item(0)->setSelected(true);
    // Selected last row first, yet returned in list order. Row 2 is o4, not o3, because the
    // rejected o2 has no row.
    EXPECT_EQ(window->selected(), (std::vector<Record>{h->chat_window().messages().find("o1"),
                                                       h->chat_window().messages().find("o4")}));
    button(window, "Download selected…")->click();
    // No path was queued, so the chooser counts as cancelled. The one entry shows that the earlier
    // click with nothing selected did not ask.
    ASSERT_EQ(h.dialogs.of("folder").size(), 1u);
    EXPECT_EQ(h.dialogs.of("folder")[0].title, "Download selected items to…");
    EXPECT_TRUE(window->isVisible());
    // While another transfer runs, the button asks nothing.
    h->shell().set_worker_busy(true);
    button(window, "Download selected…")->click();
    EXPECT_EQ(h.dialogs.of("folder").size(), 1u);
}

// With nothing to list, receive_multiple() returns silently: no empty window and no message,
// whether the offers are all rejected or there are none.
TEST_F(TransferWindows, OnlyRejectedOffersOpenNoDownloadWindow) {
    offered({offer("o1", "a.txt", 1, "rejected"), offer("o2", "b.txt", 1, "rejected")});
    h->receive_multiple();
    EXPECT_EQ(download_window(*h), nullptr);
    h->chat_window().show_conversation("*");  // no offers at all
    h->receive_multiple();
    EXPECT_EQ(download_window(*h), nullptr);
    EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(TransferWindows, SaveAsProposesASafeNameAndACancelEndsIt) {
    h->receive();  // no offer chosen: nothing
    EXPECT_TRUE(h.dialogs.shown.empty());
    // The first name holds a parent folder step, a colon and a question mark. The part up to the
    // backslash is dropped and both signs become underscores, which gives "q3_ plan_.pdf".
    offered({offer("o1", "..\\q3: plan?.pdf", 5), offer("o2", "Photos.elmavor-folder", 300)});
    h->receive();
    // The first receive() took o1, the entry current after rendering. Index 1 is the folder offer,
    // which asks for a destination folder instead of a file name.
    offers_list(*h)->setCurrentIndex(1);
    h->receive();
    ASSERT_EQ(h.dialogs.shown.size(), 2u);
    EXPECT_EQ(h.dialogs.shown[0].kind, "save_as");
    EXPECT_EQ(h.dialogs.shown[0].text, "q3_ plan_.pdf");
    EXPECT_EQ(h.dialogs.shown[1].kind, "folder");
    EXPECT_EQ(h.dialogs.shown[1].title, "Save folder into…");
    EXPECT_FALSE(h->shell().worker_busy());
    // A cancelled chooser must not answer the offer: it stays pending and can be saved later.
    EXPECT_EQ((*h->chat_window().messages().find("o1"))["state"], "pending");
}

}  // namespace
}  // namespace elmavor::app::testing
