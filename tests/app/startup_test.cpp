/*
 * Exercises the App from start-up to closing through a harness that stands in for timers, dialogs
 * and the tray, so what was armed or shown can be asked for afterwards. Tests put events on the
 * shell's queue and call drain() themselves, or fire a named timer on the scheduler, then read the
 * status line, the busy flags and the recorded dialogs. Where work runs on another thread or at
 * its own pace, pump_until waits for the effect instead. BoxWatch covers the case that needs real
 * message boxes, by running an event loop and closing them. The start-up tests mostly check which
 * timers the constructor armed, so they look before draining.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app_harness.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"

namespace elmavor::app::testing {
namespace {

using elmavor::testing::read_text;
using elmavor::testing::TempDir;

// The callback holds a reference to the caller's counter, not a copy, so the counter has to
// outlive the queued event.
std::function<void()> counting(int& count) {
    return [&count] { ++count; };
}

// Both busy flags are raised first, so finding them down afterwards shows that the recovery
// lowered them. The good callback sits between two failing ones: ran reaches 1 only if the pump
// carried on after the first throw.
TEST(EventPump, AFailingHandlerIsRecordedAndTheNextEventsStillRun) {
    AppHarness h;
    int ran = 0;
    h->shell().set_worker_busy(true);
    h->shell().set_login_busy(true);
    h->shell().events()->put(events::Callback{[] { throw InvalidValue("display broke"); }});
    h->shell().events()->put(events::Callback{counting(ran)});
    h->shell().events()->put(events::Callback{[] { throw 42; }});  // not even a std::exception
    h->drain();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(h->shell().worker_busy());
    EXPECT_FALSE(h->shell().login_busy());
    EXPECT_EQ(h->shell().status().get(),
              "Recovered from a display error; connection still running. See client-errors.log");
    const std::string log = read_text(app_home() / "client-errors.log");
    // The log entry names the exception's type but must leave out its message, which could hold
    // user data; "display broke" is therefore searched for below and must be absent.
    const auto first = log.find(" event:callback elmavor::InvalidValue ");
    EXPECT_NE(first, std::string::npos) << log;
    // Starting one past the first hit keeps the search from finding the same entry again. This one
    // is for the thrown int, which has no type name to look for.
    EXPECT_NE(log.find(" event:callback ", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("display broke"), std::string::npos);
    // The next tick goes on as usual.
    h->shell().events()->put(events::Callback{counting(ran)});
    h->drain();
    EXPECT_EQ(ran, 2);
}

TEST(EventPump, AtMostAHundredEventsPerTickInOrder) {
    AppHarness h;
    std::vector<int> order;
    for (int i = 0; i < 150; ++i)
        h->shell().events()->put(events::Callback{[&order, i] { order.push_back(i); }});
    // Start-up has already armed a drain. Dropping it means the delay read below can only come
    // from the drain() call that follows.
    h.scheduler.forget("drain");
    h->drain();
    // 150 events were queued, so the first tick takes 100 and leaves 50 for the timer fired below.
    // The values 0 to 149 then have to stand at their own index, which also rules out a loss or a
    // repeat at the boundary.
    EXPECT_EQ(order.size(), 100u);
    EXPECT_EQ(h.scheduler.delay("drain"), 100);  // armed before anything was handled
    h.scheduler.fire("drain");
    ASSERT_EQ(order.size(), 150u);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(EventPump, QuittingEndsThePumpForGood) {
    AppHarness h;
    int ran = 0;
    h->quit();
    // Clears whatever is still armed, so that a pending count of 0 at the end means drain() did
    // not arm itself again after quit().
    h.scheduler.forget("drain");
    h->shell().events()->put(events::Callback{counting(ran)});
    h->drain();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(h.scheduler.pending("drain"), 0);
}

// Watches Qt's real boxes over the App's window: each box's text as it shows, the status
// line as it closes, and how many were open at once. Each box is left open for a few pump
// ticks, then closed as a user would.
struct BoxWatch {
    std::vector<std::string> texts;
    std::vector<std::string> statuses;
    int most_open = 0;

    // Returns once the given number of boxes has been closed, or after ten seconds. On a timeout
    // the vectors are simply shorter than expected, so the caller's comparisons fail instead of
    // the test hanging.
    void run(AppHarness& h, std::size_t boxes) {
        const bool quit_on_close = QApplication::quitOnLastWindowClosed();
        // This setting belongs to the whole process. It is switched off so that closing a box
        // cannot end the application, and put back afterwards for later tests.
        QApplication::setQuitOnLastWindowClosed(false);
        QEventLoop loop;
        QTimer watch;
        // A QPointer turns null when its box is destroyed, so a new box that happens to get the
        // same address is still seen as new.
        QPointer<QMessageBox> current;
        QElapsedTimer shown;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            int open = 0;
            // Counts visible boxes on every tick, before looking at the active one, so that a
            // second box opened on top of the first shows up in most_open.
            for (auto* box : h.root.findChildren<QMessageBox*>())
                open += box->isVisible() ? 1 : 0;
            most_open = std::max(most_open, open);
            auto* active = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (active == nullptr) return;
            if (active != current) {
                current = active;
                texts.push_back(active->text().toStdString());
                shown.start();
            } else if (shown.elapsed() > 350) {  // three pump ticks at least
                // Read before done(), while the box is still open: an event handled behind the box
                // would already have changed the status line.
                statuses.push_back(h->shell().status().get().toStdString());
                active->done(QMessageBox::Ok);
                if (statuses.size() == boxes) loop.quit();
            }
        });
        watch.start(20);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        QApplication::setQuitOnLastWindowClosed(quit_on_close);
    }
};

// In the first case a status event lies between two errors. The status is still "first" when the
// first box closes, so "later" had not been handled while it was open. In the second case the box
// comes from a button, and the queued error has to wait for that one too, leaving the welcome text
// in place.
TEST(EventPump, EventsWaitWhileABoxIsOpenSoBoxesComeOneAfterAnother) {
    const struct {
        const char* name;
        std::function<void(AppHarness&)> arrange;
        std::vector<std::string> texts;
        std::vector<std::string> statuses;  // as each box closes
    } cases[] = {
        {"two failures",
         [](AppHarness& h) {
             h->shell().events()->put(events::Error{"first"});
             h->shell().events()->put(events::Status{"later"});
             h->shell().events()->put(events::Error{"second"});
         },
         {"first", "second"},
         {"first", "second"}},
        {"a failure while a button's box is open",
         [](AppHarness& h) {
             h->shell().events()->put(events::Error{"failed meanwhile"});
             // "Web admin" with an address it refuses shows its box.
             h->login_window().url().set(QStringLiteral("http://server.lan"));
             // Deferred until the event loop in BoxWatch runs. Called directly, it would open its
             // box before anything was there to watch and close it.
             QTimer::singleShot(0, h->shell().guard(), [&h] { h->login_window().open_admin(); });
         },
         {"Enter https://SERVER-IP:24444", "failed meanwhile"},
         {"Welcome to Elmavor", "failed meanwhile"}},
    };
    for (const auto& c : cases) {
        AppHarness h(HarnessOptions().with_real_boxes());
        c.arrange(h);
        BoxWatch watch;
        watch.run(h, c.texts.size());
        EXPECT_EQ(watch.texts, c.texts) << c.name;
        EXPECT_EQ(watch.statuses, c.statuses) << c.name;
        // Exactly 1: 0 would mean that no box was seen, 2 that one opened over another.
        EXPECT_EQ(watch.most_open, 1) << c.name;
    }
}

TEST(Events, ErrorClearsBusyFlagsShowsTheBoxAndEnablesSignIn) {
    AppHarness h;
    ASSERT_TRUE(h->login_window().shown());
    // Disabled by hand, so that finding it enabled after the drain is the error handler's doing.
    sign_in_button(*h)->setEnabled(false);
    h->shell().set_login_busy(true);
    h->shell().set_worker_busy(true);
    h->shell().events()->put(events::Error{"Server said <no>"});
    h->drain();
    EXPECT_TRUE(sign_in_button(*h)->isEnabled());
    EXPECT_FALSE(h->shell().login_busy() || h->shell().worker_busy());
    EXPECT_EQ(h->shell().status().get(), "Server said <no>");
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_EQ(h.dialogs.of("error")[0].title, "Elmavor");
    EXPECT_EQ(h.dialogs.of("error")[0].text, "Server said <no>");

    // With the chat window shown there is no sign-in button; the box still comes.
    show_chat(*h);
    EXPECT_FALSE(h->login_window().shown());
    h->shell().set_worker_busy(true);
    h->shell().events()->put(events::Error{"LAN outbox is full. Wait for queued deliveries."});
    h->drain();
    EXPECT_FALSE(h->shell().worker_busy());
    // The dialog record keeps growing, so 2 means one further box since the check above.
    EXPECT_EQ(h.dialogs.of("error").size(), 2u);
}

// A fresh App has not entered LAN mode. Both kinds of event must then leave no trace: no message
// in the conversation, no tray balloon and no notification widget.
TEST(Events, LanEventsOutsideLanModeAreDropped) {
    AppHarness h;
    h->shell().events()->put(events::LanMessage{lan_record("m1", "peer", "*", "hello")});
    h->shell().events()->put(events::LanDelivery{lan_record("m2", "me", "*", "sent")});
    h->drain();
    EXPECT_TRUE(h->chat_window().messages().empty());
    EXPECT_TRUE(h.tray->balloons.empty());
    EXPECT_TRUE(h->shell().root()->findChildren<QWidget*>("notification").isEmpty());
}

TEST(Events, StatusAndProgress) {
    AppHarness h;
    h->shell().events()->put(events::Status{"LAN unavailable: x"});
    h->drain();
    EXPECT_EQ(h->shell().status().get(), "LAN unavailable: x");
    show_chat(*h);
    // join() makes sure that progress() has returned before the queue is drained. 3 of 8 is 37.5
    // percent, which is shown rounded up as 38 in both the bar and the status line.
    std::thread([&h] { h->shell().progress(3, 8); }).join();  // from any thread
    h->drain();
    EXPECT_EQ(progress_bar(*h)->value(), 38);
    EXPECT_EQ(h->shell().status().get(), "Transferring: 38%");
}

TEST(Tasks, ResultsComeBackAsCallbacksAndFailuresAsErrors) {
    AppHarness h;
    int got = 0;
    const auto caller = std::this_thread::get_id();
    // Atomic because the task writes it on another thread while this one is pumping.
    std::atomic<bool> off_thread{false};
    h->shell().task(
        [&] {
            off_thread = std::this_thread::get_id() != caller;
            return 42;
        },
        [&](int value) { got = value; });
    ASSERT_TRUE(h.pump_until([&] { return got == 42; }));
    EXPECT_TRUE(off_thread);
    // No result handler is given, as the failure takes the other way back: the exception's own
    // text becomes the error box. An exception thrown inside a queued callback differs, as it gets
    // only the general status line and a log entry.
    h->shell().task([]() -> int { throw InvalidValue("Enter https://SERVER-IP:24444"); });
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of("error").empty(); }));
    EXPECT_EQ(h.dialogs.of("error")[0].text, "Enter https://SERVER-IP:24444");
}

TEST(StartUp, WindowImagesAndIcon) {
    AppHarness h;
    EXPECT_EQ(h.root.windowTitle(), "DELQUARO Elmavor • Messenger");
    EXPECT_EQ(h.root.size(), QSize(1100, 760));
    EXPECT_EQ(h.root.minimumSize(), QSize(960, 680));
    EXPECT_EQ(h.root.palette().color(QPalette::Window), QColor("#f2f5f9"));
    ASSERT_TRUE(h->shell().images().contains("logo"));
    EXPECT_EQ(h->shell().images().at("logo").size(), QSize(76, 64));
    EXPECT_EQ(h->shell().images().at("wordmark").size(), QSize(225, 40));
    const QImage& icon = h->shell().images().at("app_icon");
    // Only the longer side is fixed at 64, so the icon may be other than square.
    EXPECT_EQ(std::max(icon.width(), icon.height()), 64);
    EXPECT_FALSE(icon.hasAlphaChannel());
    EXPECT_FALSE(h.root.windowIcon().isNull());
}

TEST(StartUp, AMissingAssetStopsTheLoadingThereAndStartUpGoesOn) {
    QApplication::setWindowIcon(QIcon());  // an earlier App in this process may have set one
    TempDir assets;
    for (const char* name : {"logo.png", "wordmark.png"})
        std::filesystem::copy_file(resource_dir() / "assets" / name, assets / name);
    AppHarness h(HarnessOptions().with_assets(assets.path()));
    EXPECT_TRUE(h->shell().images().contains("logo"));
    EXPECT_TRUE(h->shell().images().contains("wordmark"));
    EXPECT_FALSE(h->shell().images().contains("app_icon"));
    // A window without an icon of its own reports the application's, which is why that one was
    // cleared at the top.
    EXPECT_TRUE(h.root.windowIcon().isNull());
    EXPECT_TRUE(h->login_window().shown());

    // The wordmark is still in the directory, so an empty image map shows that loading stopped at
    // the logo and did not just skip it.
    std::filesystem::remove(assets / "logo.png");
    AppHarness bare(HarnessOptions().with_assets(assets.path()));
    EXPECT_TRUE(bare->shell().images().empty());  // the wordmark after the missing logo is skipped
}

TEST(StartUp, ArmsTheProfileImportOrTheSessionRestore) {
    TempDir with_default;
    elmavor::testing::write_text(with_default / "default.elmavor", "{}");
    // A timer's name carries the file after the colon, so the delay lookup below checks which
    // profile would be imported as well as when.
    const std::string fallback = "import_profile:" + utf8(with_default / "default.elmavor");
    const struct {
        const char* name;
        HarnessOptions options;
        std::string armed;
        int ms;
    } cases[] = {
        {"profile argument", HarnessOptions().with_arguments({"--profile", "C:/x/team.elmavor"}),
         "import_profile:C:/x/team.elmavor", 100},
        {"profile argument given twice",
         HarnessOptions().with_arguments(
             {"--profile", "C:/x/old.elmavor", "--profile", "C:/x/new.elmavor"}),
         "import_profile:C:/x/new.elmavor", 100},
        {"default profile, no saved server", HarnessOptions().with_assets(with_default.path()),
         fallback, 100},
        {"default profile, empty saved server",
         HarnessOptions().with_assets(with_default.path()).with_settings(R"({"server": ""})"),
         fallback, 100},
        {"default profile, saved server",
         HarnessOptions()
             .with_assets(with_default.path())
             .with_settings(R"({"server": "https://h:24444"})"),
         "restore_session", 200},
        {"nothing to import", {}, "restore_session", 200},
    };
    for (const auto& c : cases) {
        AppHarness h(c.options);
        const int imports = h.scheduler.pending("import_profile");
        const int restores = h.scheduler.pending("restore_session");
        // Import and restore exclude each other: the sum shows that one of them is armed, and the
        // delay on the next line shows which.
        EXPECT_EQ(imports + restores, 1) << c.name;
        EXPECT_EQ(h.scheduler.delay(c.armed), c.ms) << c.name;
        EXPECT_EQ(h.scheduler.delay("fallback_lan"), 5000) << c.name;
        EXPECT_EQ(h.scheduler.delay("drain"), 100) << c.name;
    }
    // "--profile" as the last argument arms neither, also after an earlier one with a file.
    for (const auto& arguments : {std::vector<std::string>{"--profile"},
                                  std::vector<std::string>{"--profile", "a.zip", "--profile"}}) {
        // The second list has a usable file earlier on, yet the trailing option without a value
        // still wins, so there is no falling back to "a.zip".
        AppHarness last(HarnessOptions().with_arguments(arguments));
        EXPECT_EQ(last.scheduler.pending("import_profile"), 0) << arguments.size();
        EXPECT_EQ(last.scheduler.pending("restore_session"), 0) << arguments.size();
    }
}

TEST(StartUp, ALanEngineThatCannotStartIsReported) {
    // The engine factory throws in place of a real port conflict. Its text ends up in the middle
    // of the status line, between the "LAN unavailable" prefix and the advice.
    AppHarness h(HarnessOptions().with_engine(
        [](const std::shared_ptr<EventQueue>&) -> std::shared_ptr<lan::Engine> {
            throw ConnectionError("Address already in use");
        }));
    ASSERT_TRUE(h.pump_until([&] { return h->shell().status().get() != "Welcome to Elmavor"; }));
    EXPECT_EQ(h->shell().status().get(),
              "LAN unavailable: Address already in use • close any other Elmavor instance");
    EXPECT_FALSE(h->lan().lan_engine());
    // The fallback keeps waiting for an engine, and the LAN button says why it cannot go.
    h.scheduler.fire("fallback_lan");
    // Start-up armed this timer with 5000 ms; firing it without an engine arms it again with 2000.
    EXPECT_EQ(h.scheduler.delay("fallback_lan"), 2000);
    h->enter_lan();
    ASSERT_EQ(h.dialogs.of("information").size(), 1u);
    EXPECT_EQ(h.dialogs.of("information")[0].title, "Elmavor LAN");
    EXPECT_EQ(h.dialogs.of("information")[0].text,
              "LAN engine is starting or its port is unavailable.");
    // The refusal must leave the mode unchanged, not half entered.
    EXPECT_EQ(h->chat_window().mode(), Mode::none);
}

TEST(StartUp, ClosingTheWindowMinimisesItBeforeAnyTray) {
    AppHarness h;
    h.root.show();
    // The close request is turned into minimising: the App is not quitting and the harness has
    // counted no program end.
    h.root.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(h->quitting());
    EXPECT_TRUE(h.root.isMinimized());
    EXPECT_EQ(h.programs_ended, 0);
}

}  // namespace
}  // namespace elmavor::app::testing
