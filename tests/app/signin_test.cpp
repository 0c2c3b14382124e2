// Sign-in, the first-contact fingerprint check, the remembered session and sign-out, against
// the real test server on 127.0.0.1.

#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/identity.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "online_support.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

// True once at least one yes/no question has been recorded. The question comes some time after
// login() returns, so the test below uses this as its pump condition.
bool asked(AppHarness& h) {
    return !h.dialogs.of("yes_no").empty();
}

// The test never calls server.pin(), so no certificate is stored for this address and login() has
// to ask first. It runs the same form twice, declined and then accepted.
TEST(FirstContact, NoPasswordIsSentBeforeTheFingerprintIsConfirmed) {
    OnlineServer server;
    AppHarness h;
    h->login_window().url().set(QString::fromStdString(server->url()));
    h->login_window().username().set("ann");
    h->login_window().password().set(PASSWORD);
    const auto pinned = onboarding::trust_path(server->url());

    // The answer is queued before login() because the question is answered from this list as it
    // appears; nothing in the test could click it later.
    h.dialogs.yes_no = {false};
    h->session().login();
    // These checks must come before any pumping: they catch the state between the button press and
    // the server's reply, which the declined question then undoes.
    EXPECT_EQ(h->shell().status().get(), "Checking server identity. No password has been sent.");
    EXPECT_TRUE(h->shell().login_busy());
    EXPECT_FALSE(sign_in_button(*h)->isEnabled());
    ASSERT_TRUE(h.pump_until([&] { return asked(h); }));
    const Shown question = h.dialogs.of("yes_no")[0];
    EXPECT_EQ(question.title, "Verify server identity once");
    EXPECT_EQ(question.text.toStdString(),
              "Server: " + server->url() + "\n\nSHA256:\n" + server.fingerprint() +
                  "\n\nCompare this with your administrator’s fingerprint, or use an admin "
                  "connection profile.\n\nDoes it match?");
    // Declined: nothing pinned, nothing sent, the button works again.
    EXPECT_FALSE(std::filesystem::exists(pinned));
    EXPECT_EQ(server->count("POST", "/login"), 0);
    EXPECT_FALSE(h->shell().login_busy());
    EXPECT_TRUE(sign_in_button(*h)->isEnabled());
    EXPECT_EQ(h->chat_window().mode(), Mode::none);

    // The next press asks again; "yes" pins the certificate and signs in.
    h.dialogs.yes_no = {true};
    // The address, name and password are still in the form after the refusal, so the second press
    // needs no new input.
    h->session().login();
    ASSERT_TRUE(h.pump_until([&] { return h->chat_window().mode() == Mode::online; }));
    // The record covers both presses: one declined question plus one accepted makes 2. A count of
    // 1 would mean that the refusal had been remembered.
    EXPECT_EQ(h.dialogs.of("yes_no").size(), 2u);
    EXPECT_EQ(elmavor::testing::read_text(pinned), server.pem());
    EXPECT_EQ(logged(server, "POST", "/login", 1), 1);
}

// The test enters no name or password, yet it waits for an error and not for the information
// dialog that blank fields bring on a pinned server. With no fingerprint obtained, there is
// nothing to ask about or to pin.
TEST(FirstContact, AServerThatCannotBeReachedPinsNothing) {
    AppHarness h;
    h->login_window().url().set("https://127.0.0.1:1");
    h->session().login();
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of("error").empty(); }));
    EXPECT_FALSE(h->shell().login_busy());
    EXPECT_TRUE(sign_in_button(*h)->isEnabled());
    EXPECT_TRUE(h.dialogs.of("yes_no").empty());
    EXPECT_FALSE(std::filesystem::exists(onboarding::trust_path("https://127.0.0.1:1")));
}

TEST(SignIn, RefusalsSendNothingOrShowTheServersWords) {
    OnlineServer server;
    const struct {
        const char* url;  // null: the server's
        const char* user;
        const char* password;
        const char* kind;
        const char* text;
        // How many POST /login requests this row adds on the server. A row refused locally has 0;
        // the wrong password must reach the server to be refused, so it has 1.
        int logins;
    } cases[] = {
        {"http://127.0.0.1", "ann", PASSWORD, "error", "Enter https://SERVER-IP:24444", 0},
        {nullptr, "  ", PASSWORD, "information", "Enter your username and password.", 0},
        {nullptr, "ann", "", "information", "Enter your username and password.", 0},
        {nullptr, "ann", "wrong password", "error", "Invalid username or password", 1},
    };
    // The server and its request log outlive the rows, so the expected count is a running total:
    // 0, 0, 0, then 1.
    int logins = 0;
    for (const auto& c : cases) {
        // A new harness for each row starts with an empty dialog record, so a dialog from the
        // previous row cannot satisfy the wait.
        AppHarness h;
        // Pinning stores the certificate in the application home of the latest harness, so it has
        // to follow the harness's construction. Without it the fingerprint question would come
        // before the refusals tested here.
        server.pin();
        h->login_window().url().set(c.url ? QString(c.url) : QString::fromStdString(server->url()));
        h->login_window().username().set(c.user);
        h->login_window().password().set(c.password);
        h->session().login();
        ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of(c.kind).empty(); })) << c.text;
        EXPECT_EQ(h.dialogs.of(c.kind).back().title, "Elmavor");
        EXPECT_EQ(h.dialogs.of(c.kind).back().text, c.text);
        EXPECT_EQ(h->chat_window().mode(), Mode::none) << c.text;
        EXPECT_FALSE(h->shell().login_busy()) << c.text;
        EXPECT_TRUE(sign_in_button(*h)->isEnabled()) << c.text;
        logins += c.logins;
        EXPECT_EQ(logged(server, "POST", "/login", logins), logins) << c.text;
    }
}

// The name is typed with outer spaces and a capital. The session and the saved settings must both
// hold "ann", while the display name comes from the account.
TEST(SignIn, StartsTheSessionSavesTheFormAndNotifiesOfAMessage) {
    OnlineServer server;
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "  Ann "));
    EXPECT_EQ(h->chat_window().me(), "ann");
    EXPECT_EQ(h->chat_window().identity().display_name, "Ann Lee");
    EXPECT_EQ(h->chat_window().identity().role, "user");
    EXPECT_TRUE(h->chat_window().logged_in());
    EXPECT_FALSE(h->shell().login_busy());
    EXPECT_TRUE(h->login_window().password().get().isEmpty());
    // A session started with a password gets 15 seconds; one restored from a record is expected to
    // have 5, as checked further down.
    EXPECT_EQ(h->session().conn()->timeout(), std::chrono::seconds(15));
    EXPECT_EQ(h->session().online_conn(), h->session().conn());
    EXPECT_TRUE(h.tray->made);
    const auto saved = onboarding::settings();
    EXPECT_EQ(saved["server"], server->url());
    EXPECT_EQ(saved["username"], "ann");
    // The sign_in call above leaves out its last argument, the remember choice, and false is what
    // must be saved.
    EXPECT_EQ(saved["remember"], false);

    // The mode turns online before the first poll reply is in. Waiting for this status line makes
    // sure that the list of people is filled before it is read.
    ASSERT_TRUE(h.pump_until(
        [&] { return h->shell().status().get() == "Connected • ann • TLS encrypted"; }));
    ASSERT_EQ(people_list(*h)->topLevelItemCount(), 1);  // bob; ann's own row is left out
    EXPECT_EQ(people_list(*h)->topLevelItem(0)->text(0), "Bob Stone");

    // Bob posts through a session of his own, outside the harness, so the message can reach Ann's
    // window only through her poll loop.
    server.session("bob")->api("/message",
                               json{{"to", "ann"}, {"body", "hello ann"}, {"nonce", uuid4()}});
    ASSERT_TRUE(h.pump_until([&] { return !h.tray->balloons.empty(); }));
    // Comparing the whole list also proves that there was one balloon and no more, and that it
    // carries the display name and not "bob".
    EXPECT_EQ(h.tray->balloons, std::vector<QString>{"Message from Bob Stone: hello ann"});
    h->chat_window().show_conversation("bob");
    h->chat_window().render();
    EXPECT_TRUE(conversation_text(*h).contains("hello ann"));
}

TEST(SignIn, SendingPostsTheMessageAndARetryKeepsItsNonce) {
    OnlineServer server;
    // One poll only, so that no poll reply rewrites the status line the send leaves.
    SessionTimes once = HarnessOptions::fast_times();
    // Only the interval changes. The first poll still runs at once, and the wait for "Connected"
    // below lets it finish before anything is sent.
    once.poll = std::chrono::minutes(5);
    AppHarness h(HarnessOptions().with_times(once));
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    ASSERT_TRUE(
        h.pump_until([&] { return h->shell().status().get().startsWith("Connected • ann"); }));
    h->chat_window().show_conversation("bob");
    // The outer spaces tell two things apart: the composer must keep the text as typed after a
    // failure, while the server must receive "hi bob".
    composer(*h)->setPlainText("  hi bob ");

    server->stop();
    h->chat_window().send();
    EXPECT_TRUE(h->shell().worker_busy());
    EXPECT_EQ(h->shell().status().get(), "Sending…");
    ASSERT_TRUE(h.pump_until([&] { return !h->shell().worker_busy(); }));
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_TRUE(h.dialogs.of("error")[0].text.startsWith("Cannot reach 127.0.0.1:"));
    ASSERT_TRUE(h->chat_window().pending_send());
    // Copied as a string, because the pending record it comes from is gone once the retry
    // succeeds.
    const std::string nonce = h->chat_window().pending_send()->nonce;
    EXPECT_EQ(composer(*h)->get(), "  hi bob ");  // kept for the retry

    server->restart();
    h->chat_window().send();
    // This has to be read before pumping. The reply clears pending_send(), and the pointer access
    // would then have nothing behind it.
    EXPECT_EQ(h->chat_window().pending_send()->nonce, nonce);
    ASSERT_TRUE(h.pump_until([&] { return !h->shell().worker_busy(); }));
    EXPECT_EQ(h->shell().status().get(),
              "Message saved on server — offline recipients receive it on login");
    EXPECT_TRUE(composer(*h)->get().isEmpty());
    EXPECT_FALSE(h->chat_window().pending_send());

    // Reading Bob's side from the start shows the result of both presses: the failed send and the
    // retry together leave one message.
    const auto seen = server.session("bob")->api("/poll?after=0");
    ASSERT_EQ(seen["messages"].size(), 1u);
    EXPECT_EQ(seen["messages"][0]["body"], "hi bob");
    EXPECT_EQ(seen["messages"][0]["recipient"], "bob");
}

TEST(SignIn, LanModeWithoutAnEngineSaysWhyAndTheSessionGoesOn) {
    OnlineServer server;
    AppHarness h;  // its LAN engine never starts
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    const auto session = h->session().conn();
    // The button is found by its visible label. If the label changes, nothing is clicked and the
    // dialog check below fails.
    for (auto* button : h.root.centralWidget()->findChildren<QPushButton*>()) {
        if (button->text() == "LAN mode") button->click();
    }
    ASSERT_EQ(h.dialogs.of("information").size(), 1u);
    EXPECT_EQ(h.dialogs.of("information")[0].title, "Elmavor LAN");
    EXPECT_EQ(h.dialogs.of("information")[0].text,
              "LAN engine is starting or its port is unavailable.");
    EXPECT_EQ(h->chat_window().mode(), Mode::online);
    EXPECT_EQ(h->session().conn(), session);
    EXPECT_FALSE(h->session().stop()->is_set());  // the poll loop goes on
    // Counted after the click, so that a higher number can only come from a poll made since then.
    const int polls = server->count("GET", "/poll");
    ASSERT_TRUE(h.pump_until([&] { return server->count("GET", "/poll") > polls; }));
}

TEST(SignOut, ReturnsToTheLoginWindowForgetsTheSessionAndRevokesTheToken) {
    OnlineServer server;
    // A protection has to be supplied for the ticked box to take effect; without one no session
    // record is written and the next check would fail.
    AppHarness h(HarnessOptions().with_protection(TestProtection()));
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann", true));
    ASSERT_TRUE(std::filesystem::exists(onboarding::session_path()));
    // Sign-out empties conn(), so the test keeps its own handle to try the old token afterwards.
    const auto old = h->session().conn();

    // Stands in for a running transfer. Sign-out must refuse and leave the session online, and the
    // flag is cleared again so that the second call goes through.
    h->shell().set_worker_busy(true);
    h->signout();
    EXPECT_EQ(h.dialogs.of("information").back().text,
              "Finish the current transfer before signing out.");
    EXPECT_EQ(h->chat_window().mode(), Mode::online);
    h->shell().set_worker_busy(false);

    h->signout();
    // Nothing is pumped between signout() and these checks, so the local state must be reset
    // without waiting for the server's answer to the logout.
    EXPECT_EQ(h->chat_window().mode(), Mode::none);
    EXPECT_FALSE(h->chat_window().logged_in());
    EXPECT_FALSE(h->session().conn());
    EXPECT_FALSE(h->session().online_conn());
    EXPECT_FALSE(h->lan().auto_lan());
    EXPECT_EQ(h->chat_window().target(), "*");
    EXPECT_TRUE(h->chat_window().messages().empty());
    EXPECT_TRUE(h->login_window().shown());
    EXPECT_EQ(h->shell().status().get(), "Signed out. Your server connection is remembered.");
    EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
    // Only the session record goes. The pinned certificate and the address stay, so the next
    // sign-in does not repeat the fingerprint question.
    EXPECT_TRUE(std::filesystem::exists(onboarding::trust_path(server->url())));
    EXPECT_EQ(h->login_window().url().get().toStdString(), server->url());
    ASSERT_TRUE(h.pump_until([&] { return server->count("POST", "/logout") == 1; }));
    // Valid only after the logout has been counted; before that the server could still accept the
    // token.
    EXPECT_THROW(old->api("/me"), AuthenticationError);
}

// Unlike sign-out, quitting is tested here without a remembered session: no record could use the
// token again, so the server must be told to drop it.
TEST(Exit, QuittingAnUnrememberedSessionSignsItOutOnTheServer) {
    OnlineServer server;
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    const auto old = h->session().conn();
    h->quit();
    ASSERT_TRUE(h.pump_until([&] { return server->count("POST", "/logout") == 1; }));
    EXPECT_THROW(old->api("/me"), AuthenticationError);
}

// The remembered session across two starts of the program on one application home.
class RememberMe : public ::testing::Test {
protected:
    // Each start gets the same home and a settings file naming the server, which fills in the
    // address that a stored record is compared with.
    std::unique_ptr<AppHarness> start(TestProtection guard = TestProtection()) {
        return std::make_unique<AppHarness>(
            HarnessOptions()
                .with_home(home.path())
                .with_protection(std::move(guard))
                .with_settings(json{{"server", server->url()}}.dump()));
    }
    // A record as a sign-in with "Remember me" would write it.
    void remember(const std::string& token, const std::string& fingerprint) {
        // Always sealed with the fixture's own protection, whatever guard start() was given. The
        // case of another user's record relies on that difference.
        onboarding::save_session({server->url(), "ann", token, fingerprint}, protection);
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // APPDATA points to it, and the variable is restored before the directory goes.
    elmavor::testing::TempDir home;
    // Calls the test makes itself (a session for the record) use this home too.
    elmavor::testing::ScopedEnv appdata{"APPDATA", utf8(home.path())};
    OnlineServer server;
    TestProtection protection;
};

// The inner block ends the first program before the second starts on the same home, so only what
// is on disk can carry the session over.
TEST_F(RememberMe, WrittenThroughTheProtectionAndRestoredWithoutAPassword) {
    {
        auto first = start(protection);
        server.pin();
        ASSERT_TRUE(sign_in(*first, server, "ann", true));
        const std::string raw = elmavor::testing::read_text(onboarding::session_path());
        const std::string token = (*first)->session().conn()->token();
        EXPECT_EQ(raw.find(token), std::string::npos);  // never in the clear
        // start() received a copy of the protection, so this count can rise only because copies
        // share one counter. It is read before load_session adds calls of its own.
        EXPECT_GT(protection.calls->load(), 0);
        const auto record = onboarding::load_session(protection);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->server, server->url());
        EXPECT_EQ(record->username, "ann");
        EXPECT_EQ(record->token, token);
        EXPECT_EQ(record->fingerprint, server.fingerprint());
    }
    auto second = start(protection);
    auto& h = *second;
    // The restore is scheduled 200 ms after the start. The test checks the delay and then fires
    // the job by hand instead of waiting.
    ASSERT_EQ(h.scheduler.delay("restore_session"), 200);
    h.scheduler.fire("restore_session");
    EXPECT_TRUE(h->shell().login_busy());
    EXPECT_FALSE(sign_in_button(*h)->isEnabled());
    EXPECT_TRUE(h->session().online_conn());
    EXPECT_EQ(h->shell().status().get(), "Restoring your protected session…");
    ASSERT_TRUE(h.pump_until([&] { return h->chat_window().mode() == Mode::online; }));
    EXPECT_EQ(h->chat_window().me(), "ann");
    EXPECT_EQ(h->chat_window().identity().display_name, "Ann Lee");
    EXPECT_EQ(h->session().conn()->timeout(), std::chrono::seconds(5));
    // Still 1 after two starts: the second session came from the stored token, which was confirmed
    // with a single GET /me.
    EXPECT_EQ(server->count("POST", "/login"), 1);  // the first start's only
    EXPECT_EQ(logged(server, "GET", "/me", 1), 1);
}

TEST_F(RememberMe, ARecordThatCannotBeTrustedIsDeletedSilentlyAndNothingIsTried) {
    // A token the server would accept, so the deletions below can only come from the local checks.
    const auto token = server.session("ann")->token();
    elmavor::testing::TempDir other;
    // Called for its side effect: it writes device.crt into the directory, and that file is read
    // next.
    lan::identity(other.path());  // another certificate to pin in the server's place
    const std::string stranger = elmavor::testing::read_text(other / "device.crt");
    const struct {
        const char* why;
        std::function<void()> arrange;
        TestProtection guard;
    } cases[] = {
        {"the pinned certificate was replaced",
         [&] { onboarding::remember_certificate(server->url(), stranger); }, protection},
        {"the pinned certificate is gone",
         [&] { std::filesystem::remove(onboarding::trust_path(server->url())); }, protection},
        {"protected for another user", [] {}, TestProtection{"someone else"}},
    };
    for (const auto& c : cases) {
        auto h = start(c.guard);
        // Pinning again in each round repairs the trust file that the previous case replaced or
        // removed. arrange() must come after it and after remember(), since it spoils what they
        // wrote.
        server.pin();
        remember(token, server.fingerprint());
        c.arrange();
        h->scheduler.fire("restore_session");
        // Checked straight after the job has fired, without pumping: the record is judged and
        // deleted before any request is started.
        EXPECT_FALSE(std::filesystem::exists(onboarding::session_path())) << c.why;
        EXPECT_FALSE((*h)->shell().login_busy()) << c.why;
        EXPECT_FALSE((*h)->session().online_conn()) << c.why;
        EXPECT_EQ((*h)->shell().status().get(), "Welcome to Elmavor") << c.why;
    }
    EXPECT_EQ(server->count("GET", "/me"), 0);
}

TEST_F(RememberMe, ARecordOfAnotherServerIsKeptButNotTried) {
    auto h = start();
    server.pin();
    // The token's text does not matter, as it must never be sent: the address typed next differs
    // from the one in the record.
    remember("token", server.fingerprint());
    (*h)->login_window().url().set("https://10.20.30.40:24444");
    h->scheduler.fire("restore_session");
    EXPECT_TRUE(std::filesystem::exists(onboarding::session_path()));
    EXPECT_FALSE((*h)->shell().login_busy());
    EXPECT_FALSE((*h)->session().online_conn());
}

TEST_F(RememberMe, ARejectedTokenDeletesTheRecord) {
    auto h = start();
    server.pin();
    // The record opens and its fingerprint matches the pinned certificate, so it passes the local
    // checks and the refusal has to come from the server.
    remember("not a valid token", server.fingerprint());
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(h->pump_until([&] {
        return (*h)->shell().status().get() == "Session expired or revoked. Sign in again.";
    }));
    EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
    EXPECT_FALSE((*h)->session().online_conn());
    EXPECT_FALSE((*h)->shell().login_busy());
    EXPECT_TRUE(sign_in_button(**h)->isEnabled());
    EXPECT_EQ((*h)->chat_window().mode(), Mode::none);
}

TEST_F(RememberMe, AnUnreachableServerKeepsTheRecordAndRetriesInTenSeconds) {
    auto h = start();
    server.pin();
    // The token must be fetched while the server still runs, so this comes before stop().
    remember(server.session("ann")->token(), server.fingerprint());
    (*h)->lan().stop_auto_lan();
    server->stop();
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(h->pump_until([&] {
        return (*h)->shell().status().get() ==
               "Server unavailable. Retrying saved connection in 10 seconds…";
    }));
    EXPECT_TRUE(std::filesystem::exists(onboarding::session_path()));
    // The connection is kept although no mode is active yet, which sets this case apart from a
    // rejected token, where both record and connection go.
    EXPECT_TRUE((*h)->session().online_conn());
    EXPECT_FALSE((*h)->shell().login_busy());
    EXPECT_EQ((*h)->chat_window().mode(), Mode::none);
    EXPECT_EQ(h->scheduler.delay("restore_session"), 10000);

    server->restart();
    // Fired by hand, so the test does not sit through the 10 seconds. The kept record is enough to
    // get online.
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(h->pump_until([&] { return (*h)->chat_window().mode() == Mode::online; }));
}

TEST_F(RememberMe, SigningInUntickedDeletesAnEarlierRecordAndWithoutProtectionNoneIsWritten) {
    {
        auto h = start();
        server.pin();
        remember("an older token", server.fingerprint());
        ASSERT_TRUE(sign_in(*h, server, "ann", false));
        EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
    }
    // Like any system without DPAPI: the ticked box is not in force.
    AppHarness plain(HarnessOptions().with_home(home.path()));
    // No pin() is needed here: the certificate pinned in the block above is still in the shared
    // home.
    ASSERT_TRUE(sign_in(plain, server, "ann", true));
    EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
    // A missing protection is no failure, so it stays silent; the next test covers one that is
    // present but throws, which does warn.
    EXPECT_TRUE(plain.dialogs.of("warning").empty());
}

TEST_F(RememberMe, ASessionThatCannotBeSavedWarnsAndSignsInAnyway) {
    // Throws on every call, whichever direction the flag asks for, so saving the session must
    // fail. The exception's text is what the warning has to show.
    auto failing = [](std::string_view, bool) -> std::string {
        throw std::runtime_error("Protection is not available for this account");
    };
    AppHarness h(HarnessOptions().with_home(home.path()).with_protection(failing));
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann", true));
    ASSERT_EQ(h.dialogs.of("warning").size(), 1u);
    EXPECT_EQ(h.dialogs.of("warning")[0].title, "Remember me unavailable");
    EXPECT_EQ(h.dialogs.of("warning")[0].text, "Protection is not available for this account");
    EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
}

}  // namespace
}  // namespace elmavor::app::testing
