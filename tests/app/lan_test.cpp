// LAN mode with real engines, inside a network namespace of this process's own.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <atomic>

#include "app_harness.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/lan/engine.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

// The text is one character repeated 64 times, so device('b') shows up in the people list by its
// first six characters, as "Laptop · bbbbbb".
std::string device(char digit) {
    return std::string(64, digit);
}

// What a device's broadcast would deliver.
void hear(lan::Engine& engine, const std::string& id, const std::string& name, int port) {
    // Handing the JSON straight to announce() needs no datagram and no wait: the tests use the
    // peer as soon as the call returns. The address is always loopback, so `port` alone decides
    // whether something answers there.
    const json announcement{
        {"active", true}, {"app", "ElmavorLAN2"}, {"id", id}, {"name", name}, {"port", port}};
    engine.announce(announcement.dump(), "127.0.0.1");
}

// Each test begins with a running engine and the App still at the login window; enter() makes the
// switch to LAN mode. What a test records or announces before enter() therefore reaches the
// engine, but not the conversation.
class LanMode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        // The engine reads this clock instead of the real time, so a test can make a peer fall
        // silent by adding seconds, without waiting. It is set before the harness starts the
        // engine that shares it.
        clock->store(1'800'000'000.0);
        h = std::make_unique<AppHarness>(
            HarnessOptions().with_engine(lan_starter(scratch / "pc", "Front desk", clock)));
        ASSERT_TRUE(h->wait_for_engine());
    }

    App& app() { return **h; }
    // The fallback is fired by hand instead of waiting for its delay, and the entry then finishes
    // while events are pumped. A failed ASSERT in here leaves only enter(), not the test that
    // called it.
    void enter() {
        h->scheduler.fire("fallback_lan");
        ASSERT_TRUE(h->wait_for_lan());
    }

    // Members are destroyed in reverse order, so `h` goes first and the directory that holds the
    // engine's files is removed only after the App has ended.
    elmavor::testing::TempDir scratch;
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>();
    std::unique_ptr<AppHarness> h;
};

TEST_F(LanMode, TheFallbackEntersLanModeOnceTheEngineRuns) {
    // The tick is already scheduled before LAN mode is entered; it doesn't start with enter().
    EXPECT_EQ(h->scheduler.delay("lan_tick"), 2000);
    enter();
    EXPECT_TRUE(app().chat_window().logged_in());
    EXPECT_EQ(app().chat_window().me(), app().lan().lan_engine()->id());
    EXPECT_EQ(app().chat_window().identity().display_name, "Front desk");
    EXPECT_EQ(app().chat_window().identity().role, "LAN device");
    EXPECT_EQ(app().chat_window().target(), "*");
    EXPECT_TRUE(app().lan().lan_engine()->active);
    EXPECT_EQ(app().chat_window().heading(), "LAN common room");
    EXPECT_EQ(app().shell().status().get(), "LAN mode • no login • looking for nearby PCs…");
    EXPECT_TRUE(h->tray->made);
    EXPECT_EQ(h->scheduler.delay("probe_online"), 15000);
    EXPECT_EQ(h->scheduler.pending("fallback_lan"), 0);  // the fallback is over
}

TEST_F(LanMode, TheConversationIsRebuiltFromTheStoredHistory) {
    // Both records go into the engine's store while the App is at the login window. Once their
    // events are dropped, the two messages found after enter() can only have been read back from
    // that store.
    app().lan().lan_engine()->record(
        lan_record("11111111-1111-4111-8111-111111111111", device('a'), "*", "stored first"));
    app().lan().lan_engine()->record(
        lan_record("22222222-2222-4222-8222-222222222222", device('b'), "*", "stored second"));
    h->pump_until([] { return false; }, 50);  // their events arrive before LAN mode: dropped
    EXPECT_TRUE(app().chat_window().messages().empty());
    enter();
    ASSERT_EQ(app().chat_window().messages().size(), 2u);
    const QString text = conversation_text(app());
    EXPECT_LT(text.indexOf("stored first"), text.indexOf("stored second"));
}

TEST_F(LanMode, TheWindowKeepsTurningWhileAnotherConnectionHoldsTheStore) {
    app().lan().lan_engine()->record(
        lan_record("33333333-3333-4333-8333-333333333333", device('a'), "*", "stored"));
    h->pump_until([] { return false; }, 20);  // its event, before LAN mode: dropped
    {
        // The write lock, as a delivery pass of another connection holds it.
        sqlite::Database other(app().lan().lan_engine()->home() / "history.db", "test",
                               std::chrono::seconds(1));
        // The transaction lives until the end of this block. As long as it does, the entry into
        // LAN mode can't complete, which is what the checks below rely on.
        sqlite::Transaction writing(other);
        QElapsedTimer call;
        call.start();
        app().enter_lan();
        // enter_lan() has to come back at once although the store is locked: the waiting must not
        // happen on the UI thread.
        EXPECT_LT(call.elapsed(), 1000);
        // The UI thread goes on meanwhile: its timers tick and its events are handled.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(10);
        app().shell().events()->put(events::Status{"still turning"});
        h->pump_until([] { return false; }, 300);
        // A 10 ms timer could tick about 30 times in 300 ms. Asking for 5 leaves room for a slow
        // machine, yet a blocked event loop would still give 0.
        EXPECT_GE(ticks, 5);
        EXPECT_EQ(app().shell().status().get(), "still turning");
        // The window changes only after the history has been read, so until then the user keeps
        // the login window rather than an empty conversation.
        EXPECT_EQ(app().chat_window().mode(), Mode::none);
        EXPECT_TRUE(app().login_window().shown());
    }  // the lock is given up
    // enter_lan() is not called again: the entry begun under the lock completes by itself once the
    // lock is gone.
    ASSERT_TRUE(h->wait_for_lan());
    EXPECT_EQ(app().chat_window().messages().size(), 1u);
    EXPECT_TRUE(conversation_text(app()).contains("stored"));
}

TEST_F(LanMode, AStoreThatCannotBeReadLeavesTheProgramWhereItWas) {
    {
        // The engine keeps its connection open, so the history is taken from under it.
        sqlite::Database other(app().lan().lan_engine()->home() / "history.db", "test",
                               std::chrono::seconds(1));
        other.exec("DROP TABLE history");
    }
    // The failure arrives later, as an error dialog, so the test pumps until one is there. The
    // checks after it hold that a failed entry changes nothing: the engine stays inactive, the
    // status keeps its welcome text and no online probe is scheduled.
    app().enter_lan();
    ASSERT_TRUE(h->pump_until([&] { return !h->dialogs.of("error").empty(); }));
    EXPECT_EQ(h->dialogs.of("error")[0].title, "Elmavor");
    EXPECT_EQ(app().chat_window().mode(), Mode::none);
    EXPECT_TRUE(app().login_window().shown());
    EXPECT_FALSE(app().lan().lan_engine()->active);
    EXPECT_EQ(app().shell().status().get(), "Welcome to Elmavor");
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
}

TEST_F(LanMode, TickListsEveryPeerAndCountsTheOnlineOnes) {
    hear(*app().lan().lan_engine(), device('b'), "Laptop", 40001);
    // The clock moves between the two announcements. At the tick Laptop was last heard 30 seconds
    // ago and Desk 0 seconds ago, so one is offline and the other online, and the status counts 1
    // device although both are listed.
    clock->store(clock->load() + 30);  // Laptop falls silent
    hear(*app().lan().lan_engine(), device('c'), "Desk", 40002);
    enter();
    h->scheduler.fire("lan_tick");
    EXPECT_EQ(h->scheduler.delay("lan_tick"), 2000);
    // Row 0 is the common room, so two peers make three rows and the peers start at row 1.
    ASSERT_EQ(people_list(app())->topLevelItemCount(), 3);
    EXPECT_EQ(people_list(app())->topLevelItem(1)->text(0), "Laptop · bbbbbb");
    EXPECT_EQ(people_list(app())->topLevelItem(1)->text(2), "Offline");
    EXPECT_EQ(people_list(app())->topLevelItem(2)->text(0), "Desk · cccccc");
    EXPECT_EQ(people_list(app())->topLevelItem(2)->text(2), "Online");
    EXPECT_EQ(app().shell().status().get(),
              "LAN mode • 1 nearby device(s) • no login • TLS encrypted");
    // A running operation keeps its own status.
    app().shell().set_worker_busy(true);
    app().shell().set_status("Sending…");
    // The tick still runs while a worker is busy, but must leave the status line alone, or
    // "Sending…" would vanish within two seconds.
    h->scheduler.fire("lan_tick");
    EXPECT_EQ(app().shell().status().get(), "Sending…");
}

TEST_F(LanMode, OnlineSignInLeavesLanModeForTheLoginWindow) {
    enter();
    // A busy worker makes online_login() refuse with a dialog and stay in LAN mode; the same call
    // succeeds once the flag is cleared.
    app().shell().set_worker_busy(true);
    app().online_login();
    EXPECT_EQ(h->dialogs.of("information").back().text, "Finish the current operation first.");
    EXPECT_EQ(app().chat_window().mode(), Mode::lan);
    app().shell().set_worker_busy(false);
    app().online_login();
    EXPECT_EQ(app().chat_window().mode(), Mode::none);
    EXPECT_FALSE(app().chat_window().logged_in());
    // Leaving also ends the automatic fallback, which would otherwise take the user back to LAN
    // mode from the login window. Only the automatic way is closed: enter_lan() still works at the
    // end of this test.
    EXPECT_FALSE(app().lan().auto_lan());
    EXPECT_FALSE(app().lan().lan_engine()->active);
    EXPECT_TRUE(app().chat_window().messages().empty());
    EXPECT_TRUE(app().login_window().shown());
    EXPECT_EQ(app().shell().status().get(),
              "Sign in for Internet/server messaging, or choose LAN mode.");
    // The probe chain ends with LAN mode.
    h->scheduler.fire("probe_online");
    // A probe that fires after LAN mode has ended must not schedule the next one.
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
    // Entering again by the button works; a running operation blocks it.
    app().shell().set_worker_busy(true);
    app().enter_lan();
    // No entry is expected here, so the wait runs to its end; 200 ms keeps that short.
    EXPECT_FALSE(h->wait_for_lan(200));
    app().shell().set_worker_busy(false);
    app().enter_lan();
    EXPECT_TRUE(h->wait_for_lan());
}

// Four records arrive and all four join the conversation, but only m1 and m4 raise a balloon. m2
// is silent because its sender is this device, and m3 because its file name marks it as a part of
// a larger transfer.
TEST_F(LanMode, IncomingRecordsNotifyExceptOwnAndPartMessages) {
    enter();
    auto& queue = *app().shell().events();
    queue.put(events::LanMessage{lan_record("m1", device('c'), "*", "hello room")});
    json own = lan_record("m2", app().chat_window().me(), "*", "mine");
    own["delivery"] = "queued";
    queue.put(events::LanMessage{own});
    json part = lan_record("m3", device('c'), app().chat_window().me(), "File offered: x");
    part["file_id"] = "f3";
    // m3 and m4 have the same sender and target and both carry a file_id; the name starting with
    // ".elmavor-part-" is what sets m3 apart.
    part["filename"] = ".elmavor-part-0001";
    queue.put(events::LanMessage{part});
    json file = lan_record("m4", device('c'), app().chat_window().me(), "File offered: a.txt");
    file["file_id"] = "f4";
    file["filename"] = "a.txt";
    queue.put(events::LanMessage{file});
    // The events are handled here directly, in the order they were put, so the checks need no
    // pumping.
    app().drain();
    EXPECT_EQ(app().chat_window().messages().size(), 4u);
    EXPECT_EQ(h->tray->balloons,
              (std::vector<QString>{"Message: Desk — hello room",
                                    "File received: Desk — File offered: a.txt"}));
    EXPECT_TRUE(conversation_text(app()).contains("Queued locally — waiting for LAN recipient"));
    // The same record comes back with another delivery state. It has to replace the entry with its
    // nonce, not add a second one, and must not raise a balloon.
    own["delivery"] = "delivered";
    queue.put(events::LanDelivery{own});
    app().drain();
    EXPECT_FALSE(conversation_text(app()).contains("Queued locally"));
    // The room is on show, and m3 and m4 were addressed to this device rather than to "*", so m2
    // is the last item although it was not the last to arrive. The key is the nonce as JSON text,
    // hence the inner quotes.
    EXPECT_EQ(history_view(app())->items().back().key, "\"m2\"");  // replaced in place
    EXPECT_EQ(h->tray->balloons.size(), 2u);
}

TEST_F(LanMode, SendingReusesTheNonceOfAFailedTryAndKeepsNewText) {
    enter();
    // The surrounding blanks tell two rules apart: the message to send is trimmed to "hello all",
    // while the composer keeps exactly what was typed.
    composer(app())->setPlainText("  hello all \n");
    QTest::keyClick(composer(app()), Qt::Key_Return);
    EXPECT_TRUE(app().shell().worker_busy());
    EXPECT_EQ(app().shell().status().get(), "Sending…");
    ASSERT_TRUE(h->pump_until([&] { return !h->dialogs.of("error").empty(); }));
    EXPECT_EQ(h->dialogs.of("error")[0].text,
              "No known LAN devices. Open Elmavor on the other PC at least once.");
    EXPECT_FALSE(app().shell().worker_busy());
    ASSERT_TRUE(app().chat_window().pending_send());
    // The nonce identifies the message across tries. If a retry made a new one, a message that had
    // got through after all could appear twice.
    const std::string nonce = app().chat_window().pending_send()->nonce;
    EXPECT_EQ(app().chat_window().pending_send()->text, "hello all");
    EXPECT_EQ(composer(app())->get(), "  hello all \n");  // kept for the retry

    // Sent again unchanged, it keeps its nonce.
    app().chat_window().send();
    // No device is known yet, so this try fails as well, and the pending message stays with its
    // nonce.
    ASSERT_TRUE(h->pump_until([&] { return !app().shell().worker_busy(); }));
    EXPECT_EQ(app().chat_window().pending_send()->nonce, nonce);

    // With a known (unreachable) device the message waits in the outbox under that nonce.
    hear(*app().lan().lan_engine(), device('d'), "Far away", 1024);
    app().chat_window().send();
    // The text changes while the send is still running. Its success may clear the composer only if
    // the sent text is still in it; here "typed meanwhile" has to survive.
    composer(app())->setPlainText("typed meanwhile");
    ASSERT_TRUE(h->pump_until([&] { return !app().shell().worker_busy(); }, 15000));
    EXPECT_EQ(app().shell().status().get(), "Queued locally — keep LAN mode open for delivery");
    EXPECT_FALSE(app().chat_window().pending_send());
    EXPECT_EQ(composer(app())->get(), "typed meanwhile");
    // The worker finishing and the record reaching the conversation are separate events, so the
    // message is waited for on its own.
    ASSERT_TRUE(
        h->pump_until([&] { return app().chat_window().messages().find(nonce) != nullptr; }));
    // A different text is a new message with a nonce of its own.
    app().chat_window().send();
    ASSERT_TRUE(h->pump_until([&] { return !app().shell().worker_busy(); }, 15000));
    // Four sends leave two records: the two failed tries stored nothing, the third stored "hello
    // all" under the first nonce, and the fourth stored the new text under another.
    const auto stored = app().lan().lan_engine()->history();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["nonce"], nonce);
    EXPECT_EQ(stored[0]["body"], "hello all");
    EXPECT_NE(stored[1]["nonce"], nonce);
    EXPECT_TRUE(conversation_text(app()).contains("hello all\n\nQueued locally"));
}

TEST_F(LanMode, ARejectedOfferIsPendingAgainAtTheNextVisit) {
    json file = lan_record("55555555-5555-4555-8555-555555555555", device('c'),
                           app().lan().lan_engine()->id(), "File offered: plan.pdf");
    // An offer is an ordinary record with these file fields added. It is stored before enter(), so
    // the App gets it from the history and not from an event.
    file.update({{"file_id", "66666666-6666-4666-8666-666666666666"},
                 {"filename", "plan.pdf"},
                 {"size", 2048},
                 {"sha", std::string(64, '0')},
                 {"state", "pending"}});
    app().lan().lan_engine()->record(file);
    enter();
    // The offer runs between device c and this one, so it doesn't belong to the common room shown
    // at entry; that device's conversation has to be opened before the offer is listed.
    app().chat_window().show_conversation(device('c'));
    app().chat_window().render();
    ASSERT_EQ(offers_list(app())->count(), 1);
    app().reject();
    // The size is shown in units of 1024: 2048 bytes become "2.0 KiB".
    EXPECT_EQ(offers_list(app())->itemText(0), "plan.pdf — 2.0 KiB [rejected]");
    // Rejecting is local: the store keeps the offer as it came.
    EXPECT_EQ(app().lan().lan_engine()->history()[0]["state"], "pending");

    // Leaving LAN mode empties the conversation and entering reads it from the store again. The
    // rejection lived only in the conversation, so it is gone and the offer is "pending" once
    // more.
    app().online_login();
    app().enter_lan();
    ASSERT_TRUE(h->wait_for_lan());
    const auto again = app().chat_window().messages().find(file["id"]);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["state"], "pending");
}

TEST(LanTray, AMissingTrayIsTriedAgainAtTheNextChatWindowAndThenKept) {
    if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    elmavor::testing::TempDir scratch;
    // The first attempt to make a tray icon fails and the next one works. The attempt counter then
    // shows when the App tries: once for each visit to LAN mode until it has an icon, and not
    // again after that.
    AppHarness h(
        HarnessOptions().with_engine(lan_starter(scratch / "pc", "Desk")).with_trays_missing(1));
    ASSERT_TRUE(h.wait_for_engine());
    // The window must be visible first, or the later checks for minimized and hidden would say
    // nothing about hide().
    h.root.show();
    h->enter_lan();
    ASSERT_TRUE(h.wait_for_lan());
    EXPECT_EQ(h.tray->attempts, 1);
    EXPECT_FALSE(h->notifier().has_tray());
    h->notifier().hide();
    EXPECT_TRUE(h.root.isMinimized());  // no tray to withdraw to
    // Brings the minimized window back before the next visit.
    h->notifier().show();

    h->online_login();
    h->enter_lan();
    ASSERT_TRUE(h.wait_for_lan());
    EXPECT_EQ(h.tray->attempts, 2);
    ASSERT_TRUE(h->notifier().has_tray());
    // Back at the login window the icon stays, and the next visit makes no second one.
    h->online_login();
    EXPECT_TRUE(h->notifier().has_tray());
    h->enter_lan();
    ASSERT_TRUE(h.wait_for_lan());
    EXPECT_EQ(h.tray->attempts, 2);
    h->notifier().hide();
    // With an icon to return from, hide() withdraws the window completely instead of minimizing
    // it.
    EXPECT_FALSE(h.root.isVisible());
}

// Both Apps live on this one thread, so they get turns of 10 ms each; pumping only one would leave
// the other's events waiting. The predicates that stay false make each turn use its full time.
// Running out of time is not reported: the caller has to check the outcome itself.
void pump_both(AppHarness& a, AppHarness& b, const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < until) {
        a.pump_until([] { return false; }, 10);
        b.pump_until([] { return false; }, 10);
    }
}

TEST(LanEndToEnd, AMessageTypedOnOnePcArrivesOnTheOther) {
    if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    elmavor::testing::TempDir scratch;
    AppHarness a(HarnessOptions().with_engine(lan_starter(scratch / "a", "PC A")));
    AppHarness b(HarnessOptions().with_engine(lan_starter(scratch / "b", "PC B")));
    ASSERT_TRUE(a.wait_for_engine());
    ASSERT_TRUE(b.wait_for_engine());
    auto& engine_a = *a->lan().lan_engine();
    auto& engine_b = *b->lan().lan_engine();
    // Their broadcasts would cross on a real network.
    hear(engine_a, engine_b.id(), "PC B", engine_b.port());
    hear(engine_b, engine_a.id(), "PC A", engine_a.port());

    a.scheduler.fire("fallback_lan");
    ASSERT_TRUE(a.wait_for_lan());
    a.scheduler.fire("lan_tick");
    ASSERT_EQ(people_list(*a)->topLevelItemCount(), 2);
    // Row 1 is the other PC, since row 0 is the common room. Selecting it turns the target from
    // "*" into B's id, so the message goes to B alone.
    people_list(*a)->setCurrentItem(people_list(*a)->topLevelItem(1));
    ASSERT_EQ(a->chat_window().target(), engine_b.id());
    EXPECT_EQ(a->chat_window().heading(),
              "PC B · " + QString::fromStdString(engine_b.id().substr(0, 6)) + " · Online");

    // B is not in LAN mode yet, so A's message waits in its outbox.
    QTest::keyClicks(composer(*a), "Hello <b>B</b>");
    QTest::keyClick(composer(*a), Qt::Key_Return);
    pump_both(
        a, b, [&] { return !a->shell().worker_busy(); }, 15000);
    EXPECT_EQ(a->shell().status().get(), "Queued locally — keep LAN mode open for delivery");
    EXPECT_EQ(composer(*a)->get(), "");
    EXPECT_TRUE(conversation_text(*a).contains("Hello <b>B</b>\n\nQueued locally"));

    b.scheduler.fire("fallback_lan");
    ASSERT_TRUE(b.wait_for_lan());
    // Delivery is finished only when both ends show it: B has its balloon, and A has dropped the
    // "Queued" mark. Stopping at the balloon could check A too early.
    pump_both(
        a, b,
        [&] { return !b.tray->balloons.empty() && !conversation_text(*a).contains("Queued"); },
        20000);
    ASSERT_EQ(b.tray->balloons.size(), 1u);
    EXPECT_EQ(b.tray->balloons[0], "Message: PC A — Hello <b>B</b>");
    EXPECT_FALSE(conversation_text(*a).contains("Queued locally"));
    // The tick fills B's people list, so it has to come before the row of PC A can be selected.
    b.scheduler.fire("lan_tick");
    people_list(*b)->setCurrentItem(people_list(*b)->topLevelItem(1));
    EXPECT_TRUE(conversation_text(*b).contains("Hello <b>B</b>\n"));
    EXPECT_EQ(history_view(*b)->items().back().paragraphs[1].style, TextStyle::received);
}

}  // namespace
}  // namespace elmavor::app::testing
