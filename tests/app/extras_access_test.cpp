// What a screen reader and a keyboard user get: the conversation's records through Qt's
// accessibility interfaces, a name for every control of both windows, and the Tab order.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <set>

#include "app_harness.h"
#include "elmavor/core/local_time.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

// ME is the sender id that open_chat signs in with and DESK is the other device. add compares each
// sender with ME to decide whose name a record gets.
const std::string ME(64, 'a');
const std::string DESK(64, 'c');

// An object without an accessibility interface gives an empty string, so a caller that tests for
// an empty name catches both a missing interface and a missing name.
QString name_of(QObject* object) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// The controls a user reaches: buttons, entries, lists and choosers, but not the parts that
// Qt builds inside them (a list's header, a drop-down's pop-up).
std::vector<QWidget*> controls(QWidget* page) {
    std::vector<QWidget*> out;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        // The scroll area test takes in plain text edits, which are neither buttons nor entries
        // nor item views.
        const bool control =
            qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
            qobject_cast<QAbstractItemView*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QAbstractScrollArea*>(widget) || qobject_cast<QProgressBar*>(widget);
        // A QHeaderView is itself a QAbstractItemView and passes the test above, so it has to be
        // dropped by its own type.
        if (!control || qobject_cast<QHeaderView*>(widget)) continue;
        bool inner = false;
        // findChildren goes down through all levels, so parts inside a drop-down or a list turn up
        // as well. The walk starts at the parent, not at the widget: a combo box is kept, while
        // the list in its pop-up has the combo box above it and is left out.
        for (QWidget* up = widget->parentWidget(); up && up != page; up = up->parentWidget())
            inner = inner || qobject_cast<QComboBox*>(up) || qobject_cast<QAbstractItemView*>(up);
        if (!inner) out.push_back(widget);
    }
    return out;
}

class Access : public ::testing::Test {
protected:
    // LAN mode opens on the shared "*" conversation, online mode with no conversation chosen. A
    // test may call this again to change the mode; the central widget should then be fetched anew.
    void open_chat(Mode mode, const std::string& role) {
        show_chat(*h, mode, {ME, "Front desk", role}, mode == Mode::lan ? Target("*") : Target());
        h.root.resize(1000, 700);
        h.root.show();
        QCoreApplication::processEvents();  // a page put into a shown window shows queued
    }
    // This only stores the record; the test calls render() afterwards to get it into the view.
    // Without a delivery argument the record stays as lan_record made it.
    void add(const std::string& id, const std::string& sender, const std::string& body,
             const char* delivery = nullptr) {
        json m = lan_record(id, sender, "*", body);
        if (sender == ME) m["sender_name"] = "Front desk";
        if (delivery) m["delivery"] = delivery;
        h->chat_window().store(std::make_shared<json>(std::move(m)));
    }
    QAccessibleInterface* conversation() {
        return QAccessible::queryAccessibleInterface(history_view(*h));
    }

    AppHarness h;
};

TEST_F(Access, EachRecordIsAListItemWithSenderTimeTextAndDeliveryNote) {
    open_chat(Mode::lan, "LAN device");
    // The tags must come back as typed and the line break must survive, because the accessible
    // name is compared with the plain body.
    add("m1", DESK, "<b>not markup</b>\nsecond line");
    add("m2", ME, "on its way", "queued");
    h->chat_window().render();
    QCoreApplication::processEvents();

    QAccessibleInterface* list = conversation();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), "Conversation");
    EXPECT_TRUE(list->state().readOnly);
    // This has to stop the test on failure, since the loop below asks for children 0 and 1.
    ASSERT_EQ(list->childCount(), 2);
    // add passes no time, so this number has to equal the one lan_record fills in by itself.
    // Formatting it with format_local_time keeps the expected text right in any time zone.
    const QString time = QString::fromStdString(format_local_time(1741356309.0));
    const QString expected[] = {
        "Desk · " + time + "\n<b>not markup</b>\nsecond line",
        "Front desk · " + time + "\non its way\nQueued locally — waiting for LAN recipient",
    };
    for (int i = 0; i < 2; ++i) {
        QAccessibleInterface* item = list->child(i);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->isValid());
        EXPECT_EQ(item->role(), QAccessible::ListItem);
        EXPECT_EQ(item->text(QAccessible::Name), expected[i]);
        EXPECT_EQ(item->parent(), list);
        EXPECT_EQ(list->indexOfChild(item), i);
        EXPECT_EQ(list->child(i), item);  // asked again: the same interface
        // Where the reader points, the same record answers.
        const QRect box = item->rect();
        ASSERT_FALSE(box.isEmpty());
        EXPECT_EQ(list->childAt(box.center().x(), box.center().y()), item);
    }
    // With two records, 2 is the first index past the end and -1 lies before the start; both must
    // give null instead of a neighbouring item.
    EXPECT_EQ(list->child(2), nullptr);
    EXPECT_EQ(list->child(-1), nullptr);

    // Rebuilt for another conversation and back with a delivered record: the items tell the
    // new records, not the ones first asked for.
    h->chat_window().show_conversation(DESK);
    EXPECT_EQ(conversation()->childCount(), 0);
    // This carries the id of the queued record and arrives while another conversation is shown.
    // The count of two afterwards shows that it replaced the old record, and the queued note must
    // be gone from its name.
    h->chat_window().store(std::make_shared<json>(json{{"id", "m2"},
                                                       {"nonce", "m2"},
                                                       {"sender", ME},
                                                       {"sender_name", "Front desk"},
                                                       {"recipient", "*"},
                                                       {"body", "on its way"},
                                                       {"created", 1741356309.0},
                                                       {"delivery", "delivered"},
                                                       {"file_id", nullptr}}));
    h->chat_window().show_conversation("*");
    ASSERT_EQ(conversation()->childCount(), 2);
    EXPECT_EQ(conversation()->child(1)->text(QAccessible::Name),
              "Front desk · " + time + "\non its way");
}

TEST_F(Access, EveryControlOfBothWindowsHasAName) {
    // A failed ASSERT returns from the lambda only, so the remaining windows are still checked.
    const auto check = [](QWidget* page, const char* window) {
        ASSERT_NE(page, nullptr) << window;
        const auto found = controls(page);
        // Without a minimum, a page where controls() found nothing would pass the loop below
        // unnoticed.
        EXPECT_GT(found.size(), 3U) << window;
        for (QWidget* widget : found) {
            EXPECT_FALSE(name_of(widget).trimmed().isEmpty())
                << window << ": " << widget->metaObject()->className() << " "
                << widget->objectName().toStdString();
        }
    };
    // The login page has to be checked before open_chat puts the chat window in its place.
    check(h.root.centralWidget(), "login window");
    open_chat(Mode::online, "admin");  // every button of the top bar
    check(h.root.centralWidget(), "chat window online");
    open_chat(Mode::lan, "LAN device");
    check(h.root.centralWidget(), "chat window on the LAN");
}

// Tab from the people search through the window until it comes back.
std::vector<QWidget*> tab_round(QWidget* start) {
    // start stands once at the front of the result and is not added again when the focus returns
    // to it. The window must be active, or there is no focus widget to send the keys to.
    std::vector<QWidget*> out{start};
    start->setFocus(Qt::TabFocusReason);
    // The limit ends the round when Tab is caught in a circle that leaves start out. The caller
    // notices because the focus is then not on start.
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == start || now == nullptr) break;
        out.push_back(now);
    }
    return out;
}

TEST_F(Access, TabGoesSearchFilterPeopleConversationComposerThenButtons) {
    for (const Mode mode : {Mode::lan, Mode::online}) {
        open_chat(mode, mode == Mode::lan ? "LAN device" : "admin");
        h.root.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&h.root));
        QWidget* page = h.root.centralWidget();
        auto* search = page->findChild<QWidget*>(QStringLiteral("search"));
        const auto round = tab_round(search);
        ASSERT_EQ(QApplication::focusWidget(), search) << "Tab never came back";
        const std::vector<QWidget*> first = {search, group_filter(*h), people_list(*h),
                                             history_view(*h), composer(*h)};
        // Both ranges below begin or end at the fifth element, so a shorter round must stop here.
        ASSERT_GE(round.size(), first.size());
        EXPECT_EQ(std::vector<QWidget*>(round.begin(), round.begin() + 5), first);
        // Then every visible button (and the offers list among them), each once.
        std::set<QWidget*> rest(round.begin() + 5, round.end());
        // A set drops duplicates: if 12 widgets were visited, 7 must remain after the first five,
        // and a widget met twice would leave 6.
        EXPECT_EQ(rest.size(), round.size() - 5);
        for (auto* button : page->findChildren<QAbstractButton*>()) {
            // Buttons hidden in this mode are skipped. One that is visible but disabled fails
            // below, because Tab passes over it.
            if (!button->isVisibleTo(page)) continue;
            EXPECT_TRUE(rest.count(button)) << button->text().toStdString();
        }
        EXPECT_TRUE(rest.count(offers_list(*h)));
        // Tab in the composer moves on instead of typing a tab; Shift+Tab goes back.
        composer(*h)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(composer(*h), Qt::Key_Tab);
        EXPECT_TRUE(composer(*h)->toPlainText().isEmpty());
        EXPECT_NE(QApplication::focusWidget(), composer(*h));
        composer(*h)->setFocus(Qt::TabFocusReason);
        // Qt reports Shift+Tab as Key_Backtab with the Shift modifier, so a plain Key_Tab would
        // not test the way back.
        QTest::keyClick(composer(*h), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), history_view(*h));
    }
}

}  // namespace
}  // namespace elmavor::app::testing
