/*
 * Checks how the app tells the user about events, withdraws to the tray and ends. The harness
 * records balloons, holds timers until a test fires them and exposes the tray's menu actions as
 * plain calls. notify() leads to a balloon and a pop-up under the root window, and muting stops
 * both. Menu actions only queue work, so a test must call drain() before it sees their effect.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTest>

#include "app_harness.h"

namespace elmavor::app::testing {
namespace {

// A closed pop-up can remain a child of the root until its posted deletion runs, so only visible
// ones count.
std::vector<QWidget*> popups(AppHarness& h) {
    std::vector<QWidget*> out;
    for (auto* widget : h.root.findChildren<QWidget*>("notification")) {
        if (widget->isVisible()) out.push_back(widget);
    }
    return out;
}

TEST(Notifications, BalloonAndPopUpUnlessMuted) {
    AppHarness h;
    h->notifier().start_tray();
    ASSERT_TRUE(h->notifier().has_tray());
    // The markup in the text must come out letter for letter. A QLabel left to detect the format
    // itself would show "hi" in bold, hence the check for PlainText below.
    h->notifier().notify("Message: Desk — <b>hi</b>");
    EXPECT_EQ(h.tray->balloons, std::vector<QString>{"Message: Desk — <b>hi</b>"});
    ASSERT_EQ(popups(h).size(), 1u);
    QWidget* popup = popups(h)[0];
    EXPECT_EQ(popup->windowTitle(), "Elmavor notification");
    EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* words = popup->findChild<QLabel*>();
    EXPECT_EQ(words->text(), "Message: Desk — <b>hi</b>");
    EXPECT_EQ(words->textFormat(), Qt::PlainText);

    h->notifier().muted().set(true);
    h->notifier().notify("second");
    // Both counts are still those of the first message, so muting silences the balloon as well as
    // the pop-up.
    EXPECT_EQ(h.tray->balloons.size(), 1u);
    EXPECT_EQ(popups(h).size(), 1u);
    h->notifier().muted().set(false);
    h->notifier().notify("third");  // each notification opens its own pop-up
    EXPECT_EQ(popups(h).size(), 2u);
}

TEST(Notifications, TheMuteBoxDrivesMuted) {
    AppHarness h;
    show_chat(*h);
    h.root.centralWidget()->findChild<QCheckBox*>("mute")->click();
    EXPECT_TRUE(h->notifier().muted().get());
    h->notifier().notify("quiet");
    EXPECT_TRUE(popups(h).empty());
}

TEST(Notifications, ThePopUpClosesItselfAfterTenSeconds) {
    AppHarness h;
    h->notifier().notify("first");
    h->notifier().notify("second");
    EXPECT_EQ(h.scheduler.delay("popup_close"), 10000);
    ASSERT_EQ(popups(h).size(), 2u);
    popups(h)[0]->close();  // closed by hand first: its timer does nothing
    // The first pop-up must really be destroyed before the timers fire; otherwise the test would
    // not cover a timer that outlives its window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Two pop-ups were opened, but only the second still has something to close, so the count is
    // 1.
    EXPECT_EQ(h.scheduler.fire("popup_close"), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popups(h).empty());
}

TEST(Notifications, ThePopUpButtonBringsTheWindowBackFromTheTray) {
    AppHarness h;
    h.root.show();
    h->notifier().start_tray();
    h->notifier().hide();
    EXPECT_FALSE(h.root.isVisible());  // withdrawn: only the tray icon remains
    h->notifier().notify("File saved: a.txt");
    auto* open = popups(h)[0]->findChild<QPushButton*>();
    EXPECT_EQ(open->text(), "Open Elmavor");
    open->click();
    EXPECT_TRUE(h.root.isVisible());
    EXPECT_TRUE(popups(h).empty());
}

TEST(Tray, MenuItemsRunThroughTheEventQueue) {
    AppHarness h;
    h.root.show();
    h->notifier().start_tray();
    ASSERT_TRUE(h.tray->made);
    h.root.close();  // with a tray, closing withdraws the window
    QCoreApplication::processEvents();
    EXPECT_FALSE(h.root.isVisible());
    h.tray->actions.open();
    EXPECT_FALSE(h.root.isVisible());  // nothing happens until the pump runs
    h->drain();
    EXPECT_TRUE(h.root.isVisible());
}

// Without a tray icon a withdrawn window could not be brought back, so hide() minimises it
// instead.
TEST(Tray, NoTrayMeansMinimisingAndThePopUpStillComes) {
    AppHarness h(HarnessOptions().without_tray());
    h->notifier().start_tray();
    EXPECT_FALSE(h->notifier().has_tray());
    h.root.show();
    h->notifier().hide();
    EXPECT_TRUE(h.root.isMinimized());
    h->notifier().notify("still told");
    EXPECT_EQ(popups(h).size(), 1u);
}

TEST(Exit, ExitFromTheTrayAndTheWindowQuitsOnce) {
    AppHarness h;
    show_chat(*h);
    h->notifier().start_tray();
    h.root.show();
    // The first of three requests to quit. The button click and the callback dispatched below are
    // the others, and the program must still end exactly once.
    h.tray->actions.exit();  // queued, not yet handled
    QPushButton* exit = nullptr;
    for (auto* button : h.root.centralWidget()->findChildren<QPushButton*>()) {
        if (button->text() == "Exit") exit = button;
    }
    ASSERT_NE(exit, nullptr);
    exit->click();
    EXPECT_TRUE(h->quitting());
    EXPECT_TRUE(h->session().stop()->is_set());
    EXPECT_FALSE(h->chat_window().logged_in());
    EXPECT_FALSE(h->notifier().has_tray());
    EXPECT_TRUE(h.tray->stopped);
    EXPECT_FALSE(h.root.isVisible());
    Event again = events::Callback{[&h] { h->quit(); }};
    h->dispatch_event(again);
    // Handles whatever is still queued, so that a late tray request also meets an app that is
    // already quitting.
    h->drain();
    EXPECT_EQ(h.programs_ended, 1);
}

}  // namespace
}  // namespace elmavor::app::testing
