/*
 * Drives the chat window through the app harness and reads the result back from its Qt widgets, in
 * LAN and in online mode. `open_chat` comes first and puts the window into a mode; a test then
 * feeds it peers, online rows or message records. After storing records the tests call `render()`
 * before they look, whereas `set_peers` and `set_online_rows` are followed directly by the checks.
 * Every test builds its own harness, so no messages, selection or dialogs carry over from one test
 * to the next.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLayout>
#include <QLineEdit>
#include <QTest>

#include "app_harness.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

constexpr const char* ME = "me";
constexpr const char* PEER = "peer1";

// The chat window as entering a mode leaves it, without a LAN engine behind it.
void open_chat(AppHarness& h, Mode mode = Mode::lan, const char* role = "LAN device") {
    // LAN mode starts in the common room, whose target is "*". Online mode starts with an empty
    // target, meaning no conversation is chosen yet; the heading and send checks further down rely
    // on that.
    show_chat(*h, mode, {ME, "My PC", role}, mode == Mode::lan ? Target("*") : Target());
}

void add(AppHarness& h, json record) {
    // The record arrives by value, so a test may go on changing its own copy without touching what
    // the window holds. Storing a changed copy under the same id replaces the earlier one, which
    // the queued-message test depends on.
    h->chat_window().store(std::make_shared<json>(std::move(record)));
}

// Builds a file offer as a LAN message record with the file fields added. The file id is derived
// from the message id, "o1" giving "f-o1", so offers with different ids do not share a file.
json offer(const std::string& id, const std::string& sender, const std::string& recipient,
           const std::string& filename, std::int64_t size) {
    json m = lan_record(id, sender, recipient, "File offered: " + filename);
    m["file_id"] = "f-" + id;
    m["filename"] = filename;
    m["size"] = size;
    m["state"] = "pending";
    return m;
}

// The search goes through all descendants and also returns hidden widgets. A caption reported as
// absent therefore belongs to no button or label in the window, not merely to an invisible one.
QStringList texts(QWidget* window, bool buttons) {
    QStringList out;
    if (buttons) {
        for (auto* b : window->findChildren<QPushButton*>())
            out << b->text();
    } else {
        for (auto* l : window->findChildren<QLabel*>())
            out << l->text();
    }
    return out;
}

// Reads the name column of the rows in their displayed order, so comparing with a list checks both
// the filtering and the sequence.
QStringList people_names(AppHarness& h) {
    QStringList out;
    for (int i = 0; i < people_list(*h)->topLevelItemCount(); ++i)
        out << people_list(*h)->topLevelItem(i)->text(0);
    return out;
}

QStringList offer_entries(AppHarness& h) {
    QStringList out;
    for (int i = 0; i < offers_list(*h)->count(); ++i)
        out << offers_list(*h)->itemText(i);
    return out;
}

TEST(ChatWindow, LanLayoutCaptions) {
    AppHarness h;
    open_chat(h);
    QWidget* window = h.root.centralWidget();
    const QStringList buttons = texts(window, true);
    for (const char* text :
         {"Check updates", "Chat / call history", "Exit", "Online sign in", "Send",
          "Files / folders", "Folder", "Voice call", "Save As…", "Reject", "Download multiple…"})
        EXPECT_TRUE(buttons.contains(text)) << text;
    for (const char* text : {"Sign out", "LAN mode", "Web admin"})
        EXPECT_FALSE(buttons.contains(text)) << text;
    const QStringList labels = texts(window, false);
    // Whole label texts are compared, so the leading blanks, the runs of spaces and the line break
    // are part of what is expected.
    for (const char* text :
         {"  My PC  ·  LAN device", "YOUR NETWORK", "LAN common room",
          "LAN device identities · no account login", "● Online     ○ Offline\nSearch people above",
          "Drop files or folders onto the chat to prepare a transfer."})
        EXPECT_TRUE(labels.contains(text)) << text;
    EXPECT_EQ(window->findChild<QCheckBox*>("mute")->text(), "Mute");
    EXPECT_EQ(group_filter(*h)->currentText(), "All my groups");
    EXPECT_EQ(people_list(*h)->headerItem()->text(0), "User / Name");
    EXPECT_EQ(people_list(*h)->headerItem()->text(1), "Group");
    EXPECT_EQ(people_list(*h)->headerItem()->text(2), "Status");
    EXPECT_EQ(offers_list(*h)->placeholderText(), "No incoming file selected");
}

// The top bar's check box and buttons from left to right.
QStringList top_bar(AppHarness& h) {
    // The bar is found through its "mute" check box, so this helper depends on that object name
    // and on the box sitting in the same row as the buttons.
    auto* mute = h.root.centralWidget()->findChild<QCheckBox*>("mute");
    QLayout* row = mute->parentWidget()->layout();
    QStringList out;
    for (int i = 0; i < row->count(); ++i) {
        QWidget* widget = row->itemAt(i)->widget();
        // Layout items such as stretches have no widget. `qobject_cast` turns a null pointer into
        // null, so they are passed over without a check of their own.
        if (auto* box = qobject_cast<QCheckBox*>(widget)) out << box->text();
        if (auto* button = qobject_cast<QPushButton*>(widget)) out << button->text();
    }
    return out;
}

TEST(ChatWindow, TheTopBarReadsFromTheRightEdgeLeftwards) {
    // The role matters only within online mode here: "Web admin" appears for an admin and not for
    // a user. In LAN mode "Online sign in" stands where the online bar has "LAN mode" and "Sign
    // out".
    const struct {
        Mode mode;
        const char* role;
        QStringList order;
    } cases[] = {
        {Mode::online,
         "admin",
         {"Mute", "Web admin", "LAN mode", "Sign out", "Exit", "Chat / call history",
          "Check updates"}},
        {Mode::online,
         "user",
         {"Mute", "LAN mode", "Sign out", "Exit", "Chat / call history", "Check updates"}},
        {Mode::lan,
         "LAN device",
         {"Mute", "Online sign in", "Exit", "Chat / call history", "Check updates"}},
    };
    for (const auto& c : cases) {
        AppHarness h;
        open_chat(h, c.mode, c.role);
        EXPECT_EQ(top_bar(h), c.order) << c.role;
    }
}

TEST(ChatWindow, OnlineAdminCaptions) {
    AppHarness h;
    open_chat(h, Mode::online, "admin");
    const QStringList buttons = texts(h.root.centralWidget(), true);
    for (const char* text : {"Sign out", "LAN mode", "Web admin"})
        EXPECT_TRUE(buttons.contains(text)) << text;
    EXPECT_FALSE(buttons.contains("Online sign in"));
    EXPECT_EQ(h->chat_window().heading(), "Select a user or group");
    EXPECT_TRUE(
        texts(h.root.centralWidget(), false).contains("TLS protected connection · account login"));
}

TEST(PeopleList, RowsColoursAndOwnRowLeftOut) {
    AppHarness h;
    open_chat(h);
    // The user's own entry is among the peers on purpose, to show that it is dropped. The room
    // takes row 0, so the two others land on rows 1 and 2, and `keys()` follows the same order as
    // the rows.
    h->chat_window().set_peers(
        {{{"name", ME}, {"display", "Me · me"}, {"online", true}},
         {{"name", PEER}, {"display", "Desk · peer1"}, {"online", true}},
         {{"name", "peer2"}, {"display", "Laptop · peer2"}, {"online", false}}});
    EXPECT_EQ(people_names(h), (QStringList{"LAN common room", "Desk · peer1", "Laptop · peer2"}));
    EXPECT_EQ(h->chat_window().keys(), (std::vector<std::string>{"*", PEER, "peer2"}));
    auto* room = people_list(*h)->topLevelItem(0);
    EXPECT_EQ(room->text(1), "LAN");
    EXPECT_EQ(room->text(2), "Room");
    EXPECT_EQ(room->foreground(0).color(), QColor("#245ea0"));
    // The online colour is checked on the status column, the offline grey on the name column.
    EXPECT_EQ(people_list(*h)->topLevelItem(1)->foreground(2).color(), QColor("#168449"));
    EXPECT_EQ(people_list(*h)->topLevelItem(2)->foreground(0).color(), QColor("#8a96a2"));
    EXPECT_EQ(people_list(*h)->topLevelItem(2)->text(2), "Offline");
    // The current target is selected.
    ASSERT_EQ(people_list(*h)->selectedItems().size(), 1);
    EXPECT_EQ(people_list(*h)->selectedItems()[0], room);
}

TEST(PeopleList, UnchangedRowsAreNotRebuiltAndTheSelectionStays) {
    AppHarness h;
    open_chat(h);
    std::vector<json> rows{{{"name", PEER}, {"display", "Desk · peer1"}, {"online", true}}};
    h->chat_window().set_peers(rows);
    // Changing the current item in code stands in for a click: the list reports the change and the
    // window moves its target and heading to that person.
    people_list(*h)->setCurrentItem(people_list(*h)->topLevelItem(1));  // the user picks the person
    EXPECT_EQ(h->chat_window().target(), PEER);
    EXPECT_EQ(h->chat_window().heading(), "Desk · peer1 · Online");
    // Rows are told apart by address. After a render with unchanged data the same pointer must
    // still be in place, as a rebuilt list would hold new row objects.
    auto* item = people_list(*h)->topLevelItem(1);
    h->chat_window().render_people();
    EXPECT_EQ(people_list(*h)->topLevelItem(1), item);  // same row object: not rebuilt
    // The person goes offline: the list is rebuilt and the selection follows the target.
    rows[0]["online"] = false;
    h->chat_window().set_peers(rows);
    EXPECT_NE(people_list(*h)->topLevelItem(1), item);
    // The row object is a new one now, so the selection is checked by the name it shows; it was
    // carried over by target and not by item.
    ASSERT_EQ(people_list(*h)->selectedItems().size(), 1);
    EXPECT_EQ(people_list(*h)->selectedItems()[0]->text(0), "Desk · peer1");
    EXPECT_EQ(h->chat_window().heading(), "Desk · peer1 · Offline");
}

TEST(PeopleList, SearchingFiltersPersonsNotTheRoom) {
    AppHarness h;
    open_chat(h);
    h->chat_window().set_peers({{{"name", "a1"}, {"display", "Alice · a1"}, {"online", true}},
                                {{"name", "b1"}, {"display", "Bob · b1"}, {"online", true}}});
    auto* finder = h.root.centralWidget()->findChild<QLineEdit*>("search");
    // Capital letters find "Alice", so the search ignores case. The room stays listed although its
    // name does not match.
    QTest::keyClicks(finder, "ALI");
    EXPECT_EQ(people_names(h), (QStringList{"LAN common room", "Alice · a1"}));
    // Every keystroke counts at once, the last one too.
    finder->clear();
    QTest::keyClicks(finder, "b");
    EXPECT_EQ(people_names(h), (QStringList{"LAN common room", "Bob · b1"}));
    // Deleting the last character empties the search, and an empty search lets everybody through
    // again.
    QTest::keyClick(finder, Qt::Key_Backspace);
    EXPECT_EQ(people_names(h), (QStringList{"LAN common room", "Alice · a1", "Bob · b1"}));
}

TEST(PeopleList, TheGroupFilterKeepsItsGroupAndFallsBackWhenTheGroupIsGone) {
    AppHarness h;
    open_chat(h, Mode::online, "user");
    const json a{{"id", "1"}, {"name", "A"}}, b{{"id", "2"}, {"name", "B"}};
    const std::vector<json> users{
        {{"name", "alice"}, {"online", true}, {"groups", json::array({a, b})}},
        {{"name", "bob"}, {"online", false}, {"groups", json::array({a})}},
        {{"name", "carol"}, {"online", true}}};
    h->chat_window().set_online_rows(users, {a, b});
    // The three entries are "All my groups" followed by A and B, which makes index 2 group B in
    // the next step.
    ASSERT_EQ(group_filter(*h)->count(), 3);
    group_filter(*h)->setCurrentIndex(2);
    // Setting the index in code does not raise `activated`, which Qt keeps for choices made by the
    // user, so the test sends it by hand.
    emit group_filter(*h)->activated(2);
    // Alice is the one user in B. Bob is only in A and Carol has no groups, so both drop out, and
    // so does the row of group A. The key of a group row is built from its id, not its name:
    // "group:2".
    EXPECT_EQ(people_names(h), (QStringList{"# B", "alice"}));
    EXPECT_EQ(h->chat_window().keys(), (std::vector<std::string>{"group:2", "alice"}));
    // The next poll still has B: the choice stays.
    h->chat_window().render_people();
    EXPECT_EQ(group_filter(*h)->currentText(), "B");

    // Alice's own entry still mentions B, but B is no longer in the group list passed alongside.
    // That list decides whether the chosen filter still exists.
    h->chat_window().set_online_rows(users, {a});
    EXPECT_EQ(group_filter(*h)->currentText(), "All my groups");
    EXPECT_EQ(people_names(h), (QStringList{"# A", "alice", "bob", "carol"}));
    // Row 3 is Carol, after "# A", Alice and Bob. Her entry has no `groups` key at all, which
    // shows as a dash.
    EXPECT_EQ(people_list(*h)->topLevelItem(3)->text(1), "—");
}

TEST(Conversation, RoomAndDirectRecordsShowOnlyInTheirConversation) {
    AppHarness h;
    open_chat(h);
    // One record for the room, one in each direction between the user and the peer, and one from
    // somebody else to the user. The last shares its recipient with "d1", so the sender has to be
    // compared as well.
    add(h, lan_record("r1", PEER, "*", "room hello"));
    add(h, lan_record("d1", PEER, ME, "direct <b>hi</b>"));
    add(h, lan_record("d2", ME, PEER, "direct reply"));
    add(h, lan_record("x1", "peer2", ME, "someone else"));
    // A file name with this prefix marks one part of a transfer. The record is stored like the
    // others but must appear neither as a message nor as an offer.
    json part = offer("p1", PEER, ME, ".elmavor-part-0001-a.txt", 10);
    add(h, part);
    h->chat_window().render();
    QString text = conversation_text(*h);
    EXPECT_TRUE(text.contains("room hello"));
    EXPECT_FALSE(text.contains("direct"));

    h->chat_window().show_conversation(PEER);
    h->chat_window().render();
    text = conversation_text(*h);
    EXPECT_FALSE(text.contains("room hello"));
    EXPECT_FALSE(text.contains("someone else"));
    EXPECT_TRUE(text.contains("direct <b>hi</b>"));  // as typed, never markup
    EXPECT_FALSE(text.contains("elmavor-part"));
    EXPECT_EQ(offers_list(*h)->count(), 0);  // the part message is no offer either

    // The two items are "d1" and "d2". In each, paragraph 0 is the line about the message and
    // paragraph 1 its text; both take the sent styles when the user is the sender, otherwise the
    // received ones.
    const auto& items = history_view(*h)->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].paragraphs[0].style, TextStyle::meta);
    EXPECT_EQ(items[0].paragraphs[1].style, TextStyle::received);
    EXPECT_EQ(items[1].paragraphs[0].style, TextStyle::sentmeta);
    EXPECT_EQ(items[1].paragraphs[1].style, TextStyle::sent);
    EXPECT_TRUE(items[0].paragraphs[0].text.startsWith("Desk · "));
}

TEST(Conversation, QueuedOwnRecordsCarryANote) {
    AppHarness h;
    open_chat(h);
    json mine = lan_record("q1", ME, "*", "waiting");
    mine["delivery"] = "queued";
    add(h, mine);
    h->chat_window().render();
    EXPECT_TRUE(
        conversation_text(*h).contains("waiting\n\nQueued locally — waiting for LAN recipient\n"));
    // The same id is stored again with a new delivery state, as happens once the recipient is
    // reached. The note must vanish from the existing message.
    mine["delivery"] = "delivered";
    add(h, mine);
    h->chat_window().render();
    EXPECT_FALSE(conversation_text(*h).contains("Queued locally"));
}

TEST(Offers, IncomingOffersAreListedAndTheChoiceIsKept) {
    AppHarness h;
    open_chat(h);
    h->chat_window().show_conversation(PEER);
    // Sizes are shown in KiB with one decimal: 1536 / 1024 gives 1.5, and 256 / 1024 = 0.25 comes
    // out as 0.2, not 0.3. A folder offer loses its ".elmavor-folder" suffix and shows "direct
    // folder" in place of a size.
    add(h, offer("o1", PEER, ME, "report.pdf", 1536));
    add(h, offer("o2", PEER, ME, "empty.txt", 0));
    add(h, offer("o3", PEER, ME, "quarter.bin", 256));
    add(h, offer("o4", PEER, ME, "Photos.elmavor-folder", 300));
    add(h, offer("o5", ME, PEER, "mine.txt", 2048));  // sent by me: not listed
    h->chat_window().render();
    EXPECT_EQ(offer_entries(h),
              (QStringList{"report.pdf — 1.5 KiB [pending]", "empty.txt — 0.0 KiB [pending]",
                           "quarter.bin — 0.2 KiB [pending]",
                           "Folder: Photos — direct folder [pending]"}));
    EXPECT_TRUE(conversation_text(*h).contains("Folder offered: Photos\n"));
    EXPECT_EQ(offers_list(*h)->currentIndex(), 0);

    // Index 2 is "o3", away from the default first entry, so a render that reset the choice would
    // be noticed. The pointers are compared to show that `chosen()` hands out the stored record
    // itself.
    offers_list(*h)->setCurrentIndex(2);
    add(h, lan_record("m9", PEER, ME, "new message"));
    h->chat_window().render();
    EXPECT_EQ(h->chat_window().chosen(), h->chat_window().messages().find("o3"));

    // The rejection acts on the chosen offer. Both the stored state and the entry's text are
    // checked without another `render()`, and the entry keeps its place in the list.
    h->reject();  // LAN: local only
    EXPECT_EQ((*h->chat_window().messages().find("o3"))["state"], "rejected");
    EXPECT_EQ(offers_list(*h)->itemText(2), "quarter.bin — 0.2 KiB [rejected]");
    EXPECT_EQ(offers_list(*h)->currentIndex(), 2);

    // The offers belong to the conversation with the peer, so the room has none. Index -1 and a
    // null `chosen()` go together: code that uses the choice has to expect null.
    h->chat_window().show_conversation("*");
    h->chat_window().render();
    EXPECT_EQ(offers_list(*h)->count(), 0);
    EXPECT_EQ(offers_list(*h)->currentIndex(), -1);  // shows "No incoming file selected"
    EXPECT_EQ(h->chat_window().chosen(), nullptr);
}

TEST(ChatGuards, ActionsThatNeedAPersonOrAnOnlineSession) {
    AppHarness h;
    open_chat(h);
    // The target is still the common room, which cannot receive attachments, so a person is asked
    // for. The other two calls are turned down because the mode is LAN.
    h->attachments();
    h->voice_call();
    h->open_history();
    const auto boxes = h.dialogs.of("information");
    // Must stop the test on a wrong count, since the boxes are indexed right after it.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Select a person first.");
    EXPECT_EQ(boxes[1].title, "Voice call");
    EXPECT_EQ(boxes[1].text, "Sign in to your Elmavor Server to use voice calling.");
    EXPECT_EQ(boxes[2].title, "History");
    EXPECT_EQ(boxes[2].text,
              "LAN chat history is stored locally and shown in the conversation. Server call "
              "history requires online sign-in.");
    // A send with no conversation chosen asks for one first.
    open_chat(h, Mode::online, "user");
    composer(*h)->setPlainText("hello");
    h->chat_window().send();
    // The harness is the same one, so its list still holds the three LAN boxes; the newest entry
    // is the one this send caused.
    EXPECT_EQ(h.dialogs.of("information").back().text, "Select a user or group first.");
    EXPECT_FALSE(h->shell().worker_busy());
    // A composer holding only blanks sends nothing at all.
    composer(*h)->setPlainText("  \n\t ");
    // No conversation is chosen here either. The blank text must therefore be noticed before the
    // missing target, or the send would add another "Select a user or group first." box and change
    // the count.
    const auto before = h.dialogs.shown.size();
    h->chat_window().send();
    EXPECT_EQ(h.dialogs.shown.size(), before);
}

}  // namespace
}  // namespace elmavor::app::testing
