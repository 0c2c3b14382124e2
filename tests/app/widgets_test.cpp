/*
 * Drives the message editor and the conversation view with synthetic key, drag, resize and scroll
 * actions. The conversation tests share a shown view of fixed size and hand it complete lists from
 * items(), where the key of a record is its index, so a longer list looks like the same
 * conversation with new messages. They then judge the view by its scroll bar. Paragraphs are
 * measured partly in idle time, so tests that need final heights run the event loop until
 * fully_measured() is true.
 */
#include <gtest/gtest.h>

#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "composer.h"
#include "conversation_view.h"

namespace elmavor::app {
namespace {

TEST(ComposerKeys, EnterSendsAndShiftEnterBreaksTheLine) {
    Composer composer;
    int sends = 0;
    composer.on_send = [&] { ++sends; };
    QTest::keyClicks(&composer, "first");
    QTest::keyClick(&composer, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&composer, "second");
    EXPECT_EQ(composer.get(), "first\nsecond");
    // Key_Return is the main key and Key_Enter the one on the keypad; both must send. With the
    // Shift+Return above not counted, that makes two sends. The text stays, so clearing it is left
    // to the on_send handler.
    QTest::keyClick(&composer, Qt::Key_Return);
    QTest::keyClick(&composer, Qt::Key_Enter);
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(composer.get(), "first\nsecond");  // Enter added no line break
}

TEST(ComposerText, GetAndDeleteWorkLikeAOneLineField) {
    Composer composer;
    // Qt's own plain-text export turns U+00A0 into an ordinary space, so this catches a get() that
    // merely passes that on.
    composer.setPlainText(QString::fromUtf8("a\u00a0b\nc"));
    EXPECT_EQ(composer.get(), QString::fromUtf8("a\u00a0b\nc"));  // no-break space kept
    // The argument is the position from which text is removed up to the end: 2 keeps "a" and the
    // no-break space and drops "b", the line break and "c".
    composer.delete_text(2);
    EXPECT_EQ(composer.get(), QString::fromUtf8("a\u00a0"));
    composer.delete_text(0);
    EXPECT_EQ(composer.get(), "");
}

TEST(ComposerDrop, DroppedFilesGoToTheHandlerNotIntoTheText) {
    Composer composer;
    QStringList dropped;
    composer.on_drop = [&](const QStringList& paths) { dropped = paths; };
    QMimeData data;
    // One local file and one web address: the handler must get the path alone, with its space not
    // percent-encoded.
    data.setUrls({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.org/x")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // In a Qt scroll area drag events arrive at the viewport, so they are sent there and not to
    // the composer itself. The drag must be accepted first, as Qt delivers no drop to a widget
    // that refused it.
    QCoreApplication::sendEvent(composer.viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(composer.viewport(), &drop);
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_EQ(dropped, QStringList{"/tmp/a b.txt"});
    EXPECT_EQ(composer.get(), "");
}

// Builds records of three paragraphs: a header, a body and an empty one as a gap. Indexes 0, 3, 6
// and so on get the styles of own messages. The same index gives the same key whatever the prefix,
// which lets a test change the texts without changing the records.
std::vector<ViewItem> items(int count, const QString& prefix = "message") {
    std::vector<ViewItem> out;
    for (int i = 0; i < count; ++i) {
        const bool own = i % 3 == 0;
        out.push_back(
            {QString::number(i),
             {{"Desk · 07 Mar 2025 14:05:09", own ? TextStyle::sentmeta : TextStyle::meta},
              {prefix + " " + QString::number(i) + " with a few words to wrap",
               own ? TextStyle::sent : TextStyle::received},
              {{}, own ? TextStyle::sent : TextStyle::received}}});
    }
    return out;
}

class ConversationViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed size makes the wrapping and the scroll range depend on the items. Showing the
        // view and running pending events lets it take up its geometry before a test sets items.
        view.resize(500, 300);
        view.show();
        QCoreApplication::processEvents();
    }
    QScrollBar* bar() { return view.verticalScrollBar(); }

    ConversationView view;
};

TEST_F(ConversationViewTest, TextIsShownAsTypedNeverAsMarkup) {
    view.set_items({{"1",
                     {{"<i>Eve</i> · 07 Mar 2025 14:05:09", TextStyle::meta},
                      {"<b>bold?</b> &amp; <a href='x'>link</a>\nline two", TextStyle::received},
                      {{}, TextStyle::received}}}});
    // Each paragraph ends with a line break, so the empty third one accounts for the second "\n"
    // at the end. A selection has no break after its last paragraph, hence the one added in the
    // comparison below.
    EXPECT_EQ(view.plain_text(),
              "<i>Eve</i> · 07 Mar 2025 14:05:09\n<b>bold?</b> &amp; <a href='x'>link</a>\nline "
              "two\n\n");
    view.select_all();
    EXPECT_EQ(view.selected_text() + "\n", view.plain_text());
}

TEST_F(ConversationViewTest, AtTheEndTheViewFollowsNewMessages) {
    view.set_items(items(200));
    // Without a scroll range the checks for the end would hold trivially.
    ASSERT_GT(bar()->maximum(), 0);
    EXPECT_TRUE(view.at_end());
    EXPECT_EQ(bar()->value(), bar()->maximum());
    view.set_items(items(201));
    EXPECT_TRUE(view.at_end());
    EXPECT_EQ(bar()->value(), bar()->maximum());
}

TEST_F(ConversationViewTest, ScrolledUpANewMessageDoesNotMoveTheView) {
    view.set_items(items(200));
    // A third of the way down is away from both ends, so a jump to either would show.
    bar()->setValue(bar()->maximum() / 3);
    QCoreApplication::processEvents();
    const int before = bar()->value();
    ASSERT_FALSE(view.at_end());
    view.set_items(items(201));
    EXPECT_EQ(bar()->value(), before);
    EXPECT_FALSE(view.at_end());
    // Measuring the remaining paragraphs in idle time keeps the same place too.
    for (int i = 0; i < 200 && !view.fully_measured(); ++i)
        QTest::qWait(5);
    EXPECT_TRUE(view.fully_measured());
    // The value is read anew because measured heights can replace estimates above the view and
    // shift the pixel offset while the same text stays in sight.
    const int measured = bar()->value();
    view.set_items(items(202));
    EXPECT_EQ(bar()->value(), measured);
}

TEST_F(ConversationViewTest, WhenTheTopRecordIsGoneTheFractionIsKept) {
    view.set_items(items(100));
    for (int i = 0; i < 200 && !view.fully_measured(); ++i)
        QTest::qWait(5);
    view.scroll_to_fraction(0.5);
    const double fraction = view.top_fraction();
    view.set_items(items(100, "renamed"));  // same keys, new texts: measured again
    EXPECT_NEAR(view.top_fraction(), fraction, 0.05);
    auto fewer = items(100);
    // Halfway through 100 records lies near record 50, inside the removed 40 to 59. The view then
    // has no record to hold on to and must fall back on the fraction.
    fewer.erase(fewer.begin() + 40, fewer.begin() + 60);  // the record in sight disappears
    view.set_items(fewer);
    EXPECT_NEAR(view.top_fraction(), fraction, 0.05);
}

TEST_F(ConversationViewTest, ResizingKeepsTheEndInSight) {
    view.set_items(items(300));
    // Heights taken at 500 pixels no longer hold at 260, so the end moves down at once and again
    // during idle measuring. The view has to follow both times.
    view.resize(260, 300);  // narrower: every paragraph wraps more
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.at_end());
    EXPECT_EQ(bar()->value(), bar()->maximum());
    for (int i = 0; i < 400 && !view.fully_measured(); ++i)
        QTest::qWait(5);
    EXPECT_TRUE(view.fully_measured());
    EXPECT_EQ(bar()->value(), bar()->maximum());
}

}  // namespace
}  // namespace elmavor::app
