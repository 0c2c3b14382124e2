// Unread marks in the people list, and notifications that open their conversation.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "app_harness.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

// LAN identities here are 64 characters long, and the display names in the people list carry six
// of them.
const std::string ME(64, 'a');
const std::string DESK(64, 'c');
const std::string LAB(64, 'd');

// A room or group record belongs to its recipient, a direct one to its sender. A record for
// someone else, or one whose sender is absent or no string, belongs nowhere and gives nullopt.
TEST(UnreadConversation, ARecordBelongsToItsRoomOrItsSender) {
    struct Case {
        const char* name;
        json record;
        std::optional<std::string> conversation;
    };
    const Case cases[] = {
        {"LAN room", {{"sender", DESK}, {"recipient", "*"}}, "*"},
        {"group", {{"sender", "bob"}, {"recipient", "group:7"}}, "group:7"},
        {"direct", {{"sender", DESK}, {"recipient", ME}}, DESK},
        {"to someone else", {{"sender", DESK}, {"recipient", LAB}}, std::nullopt},
        {"no sender", {{"recipient", ME}}, std::nullopt},
        {"not text", {{"sender", 5}, {"recipient", ME}}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(conversation_of(c.record, ME), c.conversation) << c.name;
}

// Each test starts with the window visible and the room "*" selected. Both matter, since a message
// counts as seen only if its conversation is selected and the window is there.
class Unread : public ::testing::Test {
protected:
    void SetUp() override { open(ME); }

    // Also called again after online_login() to enter LAN mode anew, with the same identity or
    // another. The people are set each time, as row() needs their entries.
    void open(const std::string& me) {
        show_chat(*h, Mode::lan, {me, "Front desk", "LAN device"}, "*");
        h.root.show();
        h->chat_window().set_peers(
            {{{"name", DESK}, {"display", "Desk · cccccc"}, {"online", true}},
             {{"name", LAB}, {"display", "Lab · dddddd"}, {"online", true}}});
    }
    // Goes through the shell's event queue as a received message would; the effect is complete
    // once drain() returns.
    void arrive(const std::string& id, const std::string& sender, const std::string& recipient) {
        h->shell().events()->put(events::LanMessage{lan_record(id, sender, recipient, "hi " + id)});
        h->drain();
    }
    // Looks up the key stored in column 0, not the display text, and gives nullptr for an unknown
    // one. The room has a row under "*" although set_peers() is not given it.
    QTreeWidgetItem* row(const std::string& key) {
        QTreeWidget* list = people_list(*h);
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == key)
                return list->topLevelItem(i);
        }
        return nullptr;
    }
    bool bold(const std::string& key) { return row(key)->font(0).bold(); }
    std::vector<QWidget*> popups() {
        std::vector<QWidget*> out;
        for (auto* widget : h.root.findChildren<QWidget*>("notification")) {
            if (widget->isVisible()) out.push_back(widget);
        }
        return out;
    }

    AppHarness h;
};

TEST_F(Unread, AnUnseenConversationIsBoldUntilSelectedAndKeepsItsMarkAcrossModes) {
    arrive("m1", DESK, ME);
    arrive("m2", DESK, ME);
    // Sent by LAB but addressed to the room, so it must not mark LAB's own row either.
    arrive("m3", LAB, "*");  // the room is in sight
    EXPECT_TRUE(bold(DESK));
    EXPECT_FALSE(bold("*"));
    EXPECT_FALSE(bold(LAB));
    for (int column = 0; column < 3; ++column) {
        EXPECT_TRUE(row(DESK)->font(column).bold());
        // The mark counts messages: m1 and m2 give the plural here, and the single m4 gives "1
        // unread message" further down.
        EXPECT_EQ(row(DESK)->toolTip(column), "2 unread messages");
        EXPECT_EQ(row(DESK)->data(column, Qt::AccessibleDescriptionRole), "2 unread messages");
    }
    EXPECT_TRUE(row("*")->toolTip(0).isEmpty());
    // The texts of the row stay as they are.
    EXPECT_EQ(row(DESK)->text(0), "Desk · cccccc");

    people_list(*h)->setCurrentItem(row(DESK));
    EXPECT_EQ(h->chat_window().target(), DESK);
    EXPECT_FALSE(bold(DESK));
    EXPECT_TRUE(row(DESK)->toolTip(0).isEmpty());

    // Muted, nothing pops up, but the mark still tells where the message went.
    h->notifier().muted().set(true);
    // Pop-ups of the earlier messages may still be open, so the count is compared with itself and
    // not with zero.
    const auto before = popups().size();
    arrive("m4", LAB, ME);
    EXPECT_EQ(popups().size(), before);
    EXPECT_EQ(row(LAB)->toolTip(0), "1 unread message");

    // Out of the mode and back within the run, the mark is still there (the room, shown on
    // entering, is seen); another identity has marks of its own.
    h->online_login();
    open(ME);
    EXPECT_TRUE(bold(LAB));
    EXPECT_FALSE(bold(DESK));
    h->online_login();
    // The same people are listed, so only the changed identity can explain why LAB is no longer
    // bold.
    open(std::string(64, 'e'));
    EXPECT_FALSE(bold(LAB));
}

TEST_F(Unread, AMessageToTheSelectedConversationCountsOnlyWhileTheWindowIsAway) {
    arrive("m1", LAB, "*");
    EXPECT_FALSE(bold("*"));
    // With a tray, hide() withdraws the window. The room stays selected, yet m2 is now unread
    // because nobody can see it.
    h->notifier().start_tray();
    h->notifier().hide();
    arrive("m2", LAB, "*");
    EXPECT_TRUE(bold("*"));
}

TEST_F(Unread, ThePopUpAndTheBalloonOpenTheirConversation) {
    h->notifier().start_tray();
    arrive("m1", DESK, ME);
    h->notifier().hide();
    ASSERT_EQ(popups().size(), 1u);
    // One click does it all: the window returns, DESK becomes the target and the current row, and
    // its mark goes.
    popups()[0]->findChild<QPushButton*>()->click();
    EXPECT_TRUE(h.root.isVisible());
    EXPECT_EQ(h->chat_window().target(), DESK);
    EXPECT_EQ(people_list(*h)->currentItem(), row(DESK));
    EXPECT_FALSE(bold(DESK));
    EXPECT_TRUE(conversation_text(*h).contains("hi m1"));

    // The tray's balloon opens the conversation of the balloon shown last.
    arrive("m2", LAB, ME);
    // m3 is the later balloon, so the click must lead to the room, not to LAB. LAB's m2 stays
    // unread.
    arrive("m3", LAB, "*");
    h->notifier().hide();
    ASSERT_TRUE(h.tray->actions.message_clicked);
    h.tray->actions.message_clicked();
    h->drain();
    EXPECT_TRUE(h.root.isVisible());
    EXPECT_EQ(h->chat_window().target(), "*");
    EXPECT_FALSE(bold("*"));
    EXPECT_TRUE(bold(LAB));

    // A pop-up of a mode that has been left only brings the window back.
    arrive("m4", DESK, ME);
    // A QPointer becomes null when its widget is destroyed, so the assertion below proves that the
    // pop-up outlived the change of mode.
    QPointer<QWidget> old = popups().back();
    h->online_login();
    open(std::string(64, 'e'));
    ASSERT_TRUE(old);
    old->findChild<QPushButton*>()->click();
    // DESK is listed for the new identity too, but the old pop-up must not select it: the target
    // remains the room chosen on entering.
    EXPECT_EQ(h->chat_window().target(), "*");
}

}  // namespace
}  // namespace elmavor::app::testing
