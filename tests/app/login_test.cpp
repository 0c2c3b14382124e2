/*
 * Drives the login window through its real widgets, with timers fired by hand and with dialogs and
 * opened pages recorded instead of shown. Each case builds an App of its own, because typing,
 * saved settings and the automatic fallback to LAN mode leave state behind. Much of it concerns
 * that fallback: what the user does in the form decides whether the program may still switch to
 * LAN mode by itself. The rest covers how saved and typed server addresses are used, for the form,
 * the admin page and the pinned certificate.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "app_harness.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/identity.h"
#include "elmavor/onboarding/trust.h"

namespace elmavor::app::testing {
namespace {

// The search goes through all levels below `window`, so a button is found however deeply the
// layout nests it.
QStringList button_texts(QWidget* window) {
    QStringList out;
    for (auto* button : window->findChildren<QPushButton*>())
        out << button->text();
    return out;
}

QStringList label_texts(QWidget* window) {
    QStringList out;
    for (auto* label : window->findChildren<QLabel*>())
        out << label->text();
    return out;
}

// The field is looked up by object name in the window shown at this moment. A pointer from before
// the window was replaced must not be kept; call this again instead. The result is null if the
// current window has no such field.
QLineEdit* field(AppHarness& h, const char* name) {
    return h.root.centralWidget()->findChild<QLineEdit*>(name);
}

TEST(LoginWindow, EveryButtonAndTextIsThere) {
    AppHarness h;
    QWidget* window = h.root.centralWidget();
    const QStringList buttons = button_texts(window);
    for (const char* text : {"Sign in securely  →", "Import connection profile", "Web admin",
                             "LAN (no login)", "Register account", "Check updates"})
        EXPECT_TRUE(buttons.contains(text)) << text;
    const QStringList labels = label_texts(window);
    for (const char* text :
         {"Welcome back.", "Sign in · PC/system/IP info is shared with admin.", "Server URL",
          "Username", "Password", "Your team.\nOne connection.", "Elmavor",
          "Chat across your local network\nand the Internet.\n\nShare files. Stay connected.",
          "DELQUARO  /  ELMAVOR 0.5", "Welcome to Elmavor"})
        EXPECT_TRUE(labels.contains(text)) << text;
    QLineEdit* secret = field(h, "password");
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    // The value is set through the form's variable and read from the widget, which shows that the
    // two are connected; two characters give two bullets.
    h->login_window().password().set("ab");
    EXPECT_EQ(secret->displayText(), QString::fromUtf8("••"));
    EXPECT_EQ(window->findChild<QCheckBox*>("remember")->text(),
              "Remember me on this Windows account");
}

TEST(LoginWindow, FirstStartAndSavedValues) {
    AppHarness fresh;
    EXPECT_EQ(field(fresh, "url")->text(), "https://SERVER-IP:24444");
    EXPECT_EQ(field(fresh, "username")->text(), "");
    EXPECT_EQ(field(fresh, "password")->text(), "");
    EXPECT_FALSE(fresh->login_window().remember().get());

    // Only the settings differ from the fresh start above, so the form has to take its values from
    // them.
    AppHarness saved(HarnessOptions().with_settings(
        R"({"server": "https://10.0.0.5:24444", "username": "ann", "remember": true})"));
    EXPECT_EQ(saved->login_window().url().get(), "https://10.0.0.5:24444");
    EXPECT_EQ(field(saved, "username")->text(), "ann");
#ifndef _WIN32
    EXPECT_FALSE(saved->login_window().remember().get());  // a remembered session needs Windows
#endif
    EXPECT_TRUE(saved->lan().auto_lan());  // values the form starts with are no typing
}

TEST(LoginWindow, TypingAUserNameOrPasswordStopsTheAutomaticFallback) {
    // Only a user name or password typed while no sign-in runs counts as the wish to sign in.
    // Changing the server address doesn't, and neither does a change made while the login is busy.
    const struct {
        const char* field;
        bool busy;
        bool stops;
    } cases[] = {
        {"username", false, true},
        {"password", false, true},
        {"url", false, false},
        {"username", true, false},  // changes while a sign-in runs do not count
    };
    for (const auto& c : cases) {
        // A new App for every row: once typing has turned the fallback off, the next row would
        // start with it off.
        AppHarness h;
        h->shell().set_login_busy(c.busy);
        QTest::keyClicks(field(h, c.field), "a");
        EXPECT_EQ(h->lan().auto_lan(), !c.stops) << c.field << " busy=" << c.busy;
        // A busy login would make the fallback reschedule itself too, so the flag is cleared
        // first. What is then pending depends on the typing alone: still allowed, it finds no
        // engine and schedules another look (1); stopped, it schedules nothing (0).
        h->shell().set_login_busy(false);
        h.scheduler.fire("fallback_lan");
        EXPECT_EQ(h.scheduler.pending("fallback_lan"), c.stops ? 0 : 1) << c.field;
    }
}

TEST(LoginWindow, TheFallbackWaitsForARunningSignInOrRestore) {
    // This harness has no engine. The delay tells which reason held the fallback back: 3000 ms for
    // a running sign-in, 2000 ms for an engine that isn't there yet.
    AppHarness h;
    h->shell().set_login_busy(true);
    h.scheduler.fire("fallback_lan");
    EXPECT_EQ(h.scheduler.delay("fallback_lan"), 3000);
    h->shell().set_login_busy(false);
    h.scheduler.fire("fallback_lan");  // no engine yet: keep looking
    EXPECT_EQ(h.scheduler.delay("fallback_lan"), 2000);
    EXPECT_EQ(h->chat_window().mode(), Mode::none);
}

TEST(LoginWindow, TheFormKeepsItsValuesAfterTheWindowIsReplaced) {
    AppHarness h;
    QTest::keyClicks(field(h, "url"), "x");
    // The chat replaces the login widgets, but the values belong to the login window object and
    // can still be read. Building the form again loads the saved settings, so the unsaved "x" is
    // lost.
    show_chat(*h);
    EXPECT_EQ(h->login_window().url().get(), "https://SERVER-IP:24444x");
    h->login_window().build_login();
    EXPECT_EQ(field(h, "url")->text(), "https://SERVER-IP:24444");  // saved value again
}

TEST(WebAdmin, OpensTheCanonicalAdminPageOrShowsTheRefusal) {
    // An address without a scheme gets https, and one without a port gets 24444, while a given
    // port such as 8443 is kept. Blanks, capitals and a trailing "/admin/" are normalized away, so
    // the third row opens the same page as the second. Plain http and a query are refused.
    const struct {
        const char* typed;
        const char* opened;  // null: refused
    } cases[] = {
        {"10.0.0.5:8443", "https://10.0.0.5:8443/admin"},
        {"server.lan", "https://server.lan:24444/admin"},
        {" HTTPS://Server.LAN:24444/admin/ ", "https://server.lan:24444/admin"},
        {"http://server.lan", nullptr},
        {"https://server.lan/?q=1", nullptr},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h->login_window().url().set(c.typed);
        h->login_window().open_admin();
        if (c.opened) {
            // Comparing the whole list also checks that exactly one page was opened.
            EXPECT_EQ(h.opened, std::vector<QString>{c.opened}) << c.typed;
            EXPECT_TRUE(h.dialogs.shown.empty()) << c.typed;
        } else {
            EXPECT_TRUE(h.opened.empty()) << c.typed;
            ASSERT_EQ(h.dialogs.of("error").size(), 1u) << c.typed;
            EXPECT_EQ(h.dialogs.of("error")[0].title, "Elmavor");
            EXPECT_EQ(h.dialogs.of("error")[0].text, "Enter https://SERVER-IP:24444");
        }
    }
}

TEST(LoginWindow, AnOlderCertificateSettingIsPinnedForTheShownServer) {
    elmavor::testing::TempDir files;
    // The call is made for its side effect: it leaves device.crt in the directory.
    lan::identity(files.path());  // any self-signed certificate will do
    const std::string pem = elmavor::testing::read_text(files / "device.crt");
    const nlohmann::json saved{{"server", "https://10.1.2.3:24444"},
                               {"certificate", utf8(files / "device.crt")}};
    // Starting the App with these settings is all it takes; the test calls nothing else to have
    // the certificate pinned.
    AppHarness h(HarnessOptions().with_settings(saved.dump()));
    const auto pinned = onboarding::trust_path("https://10.1.2.3:24444");
    ASSERT_TRUE(std::filesystem::exists(pinned));
    // Fingerprints are compared instead of file contents, so only the certificate itself has to
    // match, not the way its text is laid out.
    EXPECT_EQ(onboarding::fingerprint(elmavor::testing::read_text(pinned)),
              onboarding::fingerprint(pem));

    // A missing file leaves the window working and pins nothing.
    const nlohmann::json missing{{"server", "https://10.9.9.9:24444"},
                                 {"certificate", utf8(files / "gone.crt")}};
    AppHarness other(HarnessOptions().with_settings(missing.dump()));
    EXPECT_FALSE(std::filesystem::exists(onboarding::trust_path("https://10.9.9.9:24444")));
    EXPECT_TRUE(other->login_window().shown());
}

TEST(LoginWindow, RegisterAccountOpensTheRegistrationDialogAndEndsTheFallback) {
    AppHarness h;
    // The button is clicked rather than its handler called, so the connection between them is
    // tested too.
    for (auto* button : h.root.centralWidget()->findChildren<QPushButton*>()) {
        if (button->text() == "Register account") button->click();
    }
    ASSERT_NE(h->registration().window(), nullptr);
    EXPECT_TRUE(h.dialogs.shown.empty());
    // With the fallback over, no timer can switch the program to LAN mode while the registration
    // is being filled in.
    EXPECT_FALSE(h->lan().auto_lan());
    EXPECT_EQ(h->chat_window().mode(), Mode::none);
}

}  // namespace
}  // namespace elmavor::app::testing
