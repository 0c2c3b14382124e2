// The find bar: what it finds, stepping through the hits, and the view following them.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include "app_harness.h"
#include "find_bar.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;
using Highlight = ConversationView::Highlight;

const std::string ME(64, 'a');
const std::string DESK(64, 'c');

TEST(FindHits, CaseFoldedNonOverlappingAndInTextOrder) {
    const std::vector<ViewItem> items = {
        {"1",
         {{"Desk · 07 Mar 2025", TextStyle::meta}, {"Hello hello HELLO", TextStyle::received}}},
        {"2", {{"aaaa", TextStyle::sent}, {"", TextStyle::sent}}},
        {"3",
         {{"Größe ÄRGER ärger", TextStyle::received}, {"line one\nline two", TextStyle::sent}}},
        {"4", {{"😀 smile 😀", TextStyle::received}}},
    };
    struct Case {
        const char* needle;
        std::vector<Highlight> hits;
    };
    const Case cases[] = {
        {"hello", {{0, 1, 0, 5}, {0, 1, 6, 5}, {0, 1, 12, 5}}},
        {"aa", {{1, 0, 0, 2}, {1, 0, 2, 2}}},  // never overlapping
        {"desk", {{0, 0, 0, 4}}},              // the header line is searched too
        {"ärger", {{2, 0, 6, 5}, {2, 0, 12, 5}}},
        {"two", {{2, 1, 14, 3}}},   // offsets count the line end
        {"smile", {{3, 0, 3, 5}}},  // an emoji is two code units before it
        {"😀", {{3, 0, 0, 2}, {3, 0, 9, 2}}},
        {"", {}},
        {"hello hello hello hello", {}},  // longer than any paragraph
        {"zebra", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_hits(items, QString::fromUtf8(c.needle)), c.hits) << c.needle;
}

// A long conversation in the LAN room with the word "needle" in records 5, 100 (twice) and
// 199 of 200, and the view at its end.
class FindBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        show_chat(*h, Mode::lan, {ME, "Front desk", "LAN device"}, "*");
        h.root.resize(1000, 700);
        h.root.show();
        h.root.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&h.root));
        for (int i = 0; i < 200; ++i)
            add(i, body(i));
        h->chat_window().render();
        view = history_view(*h);
        bar = h.root.centralWidget()->findChild<FindBar*>(QStringLiteral("find_bar"));
        ASSERT_TRUE(view && bar);
        QCoreApplication::processEvents();
        view->scroll_to_end();
    }
    static std::string body(int i) {
        if (i == 5 || i == 199) return "a needle in record " + std::to_string(i);
        if (i == 100) return "Needle, and NEEDLE again";
        return "record " + std::to_string(i) + " says nothing much";
    }
    void add(int i, const std::string& text) {
        h->chat_window().store(std::make_shared<json>(
            lan_record("r" + std::to_string(i), i % 2 ? DESK : ME, "*", text, 1741356309.0 + i)));
    }
    // The record of the current hit, which must be in sight: in the view, below the bar.
    int current_record() {
        if (bar->current() < 0) return -1;
        const Highlight& hit = bar->hits()[static_cast<std::size_t>(bar->current())];
        QRect sight = view->viewport()->rect();
        sight.setTop(bar->geometry().bottom() + 1 - view->geometry().top());
        EXPECT_TRUE(sight.intersects(view->item_rect(hit.item)))
            << "hit in record " << hit.item << " is out of sight";
        EXPECT_EQ(view->current_highlight(), bar->current());
        return hit.item;
    }
    QLineEdit* entry() { return bar->findChild<QLineEdit*>(QStringLiteral("find_entry")); }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(entry(), Qt::Key(key), modifiers);
    }

    AppHarness h;
    ConversationView* view = nullptr;
    FindBar* bar = nullptr;
};

TEST_F(FindBarTest, CtrlFOpensTheBarAndTypingFindsFromTheReadingPosition) {
    EXPECT_FALSE(bar->isVisible());
    QTest::keyClick(composer(*h), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), entry());

    QTest::keyClicks(entry(), "NeEdLe");
    EXPECT_EQ(bar->hits().size(), 4U);
    EXPECT_EQ(view->highlights(), bar->hits());
    // The view was at its end: the first hit from there is the last record's.
    EXPECT_EQ(current_record(), 199);
    EXPECT_EQ(bar->count_text(), "4 of 4");
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("find_count"))->text(), "4 of 4");
}

TEST_F(FindBarTest, EnterAndShiftEnterStepAndWrapScrollingToEachHit) {
    bar->open();
    bar->find(QStringLiteral("needle"));
    ASSERT_EQ(current_record(), 199);
    struct Step {
        bool back;
        int record;
        const char* count;
    };
    const Step steps[] = {
        {false, 5, "1 of 4"},   {false, 100, "2 of 4"}, {false, 100, "3 of 4"},
        {false, 199, "4 of 4"}, {false, 5, "1 of 4"},   {true, 199, "4 of 4"},
        {true, 100, "3 of 4"},
    };
    for (const Step& step : steps) {
        press(Qt::Key_Return, step.back ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(current_record(), step.record) << step.count;
        EXPECT_EQ(bar->count_text(), step.count);
    }
    // Refining the needle keeps looking from the current hit.
    press(Qt::Key_Backspace);
    EXPECT_EQ(bar->needle(), "needl");
    EXPECT_EQ(bar->count_text(), "3 of 4");

    // No hit: nothing highlighted, and Enter does nothing.
    QTest::keyClicks(entry(), "zzz");
    EXPECT_EQ(bar->count_text(), "No matches");
    EXPECT_TRUE(view->highlights().empty());
    press(Qt::Key_Return);
    EXPECT_EQ(bar->current(), -1);
}

TEST_F(FindBarTest, HitsFollowNewRecordsAndOtherConversationsWithoutMovingTheView) {
    bar->open();
    bar->find(QStringLiteral("needle"));
    press(Qt::Key_Return);  // record 5, far from the end
    ASSERT_EQ(current_record(), 5);
    const int value = view->verticalScrollBar()->value();

    add(200, "one more needle");
    h->chat_window().render();
    EXPECT_EQ(bar->hits().size(), 5U);
    EXPECT_EQ(current_record(), 5);
    EXPECT_EQ(bar->count_text(), "1 of 5");
    EXPECT_EQ(view->verticalScrollBar()->value(), value);

    // A conversation without the word: no hits; back in the room they return.
    h->chat_window().show_conversation(DESK);
    EXPECT_EQ(bar->count_text(), "No matches");
    EXPECT_TRUE(view->highlights().empty());
    h->chat_window().show_conversation("*");
    EXPECT_EQ(bar->hits().size(), 5U);
    EXPECT_EQ(view->highlights(), bar->hits());
}

TEST_F(FindBarTest, EscapeClosesTheBarAndRemovesTheHighlights) {
    bar->open();
    bar->find(QStringLiteral("needle"));
    ASSERT_FALSE(view->highlights().empty());
    press(Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(view->highlights().empty());
    EXPECT_EQ(QApplication::focusWidget(), view);
    // A new record while closed finds nothing; opening again searches the kept needle.
    add(200, "needle");
    h->chat_window().render();
    EXPECT_TRUE(view->highlights().empty());
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->hits().size(), 5U);
    EXPECT_EQ(entry()->selectedText(), "needle");
}

}  // namespace
}  // namespace elmavor::app::testing
