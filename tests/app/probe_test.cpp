// Leaving an online session for LAN mode and coming back by the probe, with a real LAN engine
// inside a network namespace of this process's own and the test server on its loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/onboarding/trust.h"
#include "online_support.h"
#include "tls_fixture.h"

namespace elmavor::app::testing {
namespace {

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        // The namespace comes first: the server must listen on the loopback the App sees.
        if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        server = std::make_unique<OnlineServer>();
        h = std::make_unique<AppHarness>(
            HarnessOptions()
                .with_engine(lan_starter(scratch / "pc", "Desk"))
                .with_protection(TestProtection())
                .with_settings(nlohmann::json{{"server", (*server)->url()}}.dump()));
        ASSERT_TRUE(h->wait_for_engine());
        server->pin();
    }

    App& app() { return **h; }
    // Fires the pending probe and waits until its outcome is back and the next one armed.
    void probe() {
        ASSERT_EQ(h->scheduler.fire("probe_online"), 1);
        ASSERT_TRUE(h->pump_until([&] { return h->scheduler.pending("probe_online") == 1; }));
    }

    // Quits, then waits for the clean-up thread to end: it holds the engine until it is done.
    void quit_and_wait() {
        const auto engine = app().lan().lan_engine();
        app().quit();
        ASSERT_TRUE(h->pump_until([&] { return engine.use_count() == 1; }));
    }

    elmavor::testing::TempDir scratch;
    std::unique_ptr<OnlineServer> server;
    std::unique_ptr<AppHarness> h;
};

TEST_F(Probe, LanModeKeepsTheSessionAndTheProbeReturnsOnlyToAnIdleEmptyComposer) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    const auto session = app().session().conn();
    app().enter_lan();
    ASSERT_TRUE(h->wait_for_lan());
    EXPECT_FALSE(app().session().conn());
    EXPECT_EQ(app().session().online_conn(), session);
    EXPECT_TRUE(app().lan().lan_engine()->active);
    EXPECT_EQ(h->scheduler.delay("probe_online"), 15000);
    // The poll loop has ended: a request in flight may still land, then nothing more. Each
    // poll opens a connection of its own, so one in flight may still be in its handshake;
    // on a loaded machine under the sanitizers that can take a good part of a second.
    h->pump_until([] { return false; }, 1000);
    const int polls = (*server)->count("GET", "/poll");
    h->pump_until([] { return false; }, 300);
    EXPECT_EQ((*server)->count("GET", "/poll"), polls);

    // Text in the composer or a running operation hold the switch back.
    composer(app())->setPlainText("not sent yet");
    probe();
    EXPECT_EQ(app().chat_window().mode(), Mode::lan);
    composer(app())->clear();
    app().shell().set_worker_busy(true);
    probe();
    EXPECT_EQ(app().chat_window().mode(), Mode::lan);
    app().shell().set_worker_busy(false);

    probe();
    ASSERT_EQ(app().chat_window().mode(), Mode::online);
    EXPECT_EQ(app().session().conn(), session);  // the same session: it was never signed out
    EXPECT_FALSE(app().lan().lan_engine()->active);
    ASSERT_TRUE(h->pump_until(
        [&] { return app().shell().status().get() == "Connected • ann • TLS encrypted"; }));
    EXPECT_EQ((*server)->count("POST", "/login"), 1);
    EXPECT_EQ((*server)->count("POST", "/logout"), 0);
    // The chain of that LAN visit is over.
    h->scheduler.fire("probe_online");
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
}

TEST_F(Probe, ARejectedTokenClearsTheKeptConnectionAndEndsTheProbing) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    app().enter_lan();
    ASSERT_TRUE(h->wait_for_lan());
    (*server)->end_sessions("ann");
    probe();
    EXPECT_FALSE(app().session().online_conn());
    EXPECT_EQ(app().chat_window().mode(), Mode::lan);
    h->scheduler.fire("probe_online");
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
}

TEST_F(Probe, AnUnreachableServerAtStartFallsBackToLanAndTheSessionComesBack) {
    onboarding::save_session(
        {(*server)->url(), "ann", server->session("ann")->token(), server->fingerprint()},
        TestProtection());
    (*server)->stop();
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(h->pump_until([&] { return app().chat_window().mode() == Mode::lan; }));
    EXPECT_FALSE(app().shell().login_busy());
    EXPECT_TRUE(app().session().online_conn());
    EXPECT_EQ(app().shell().status().get(), "LAN mode • no login • looking for nearby PCs…");
    // The probe finds nobody yet, then the server is back.
    probe();
    EXPECT_EQ(app().chat_window().mode(), Mode::lan);
    (*server)->restart();
    probe();
    EXPECT_EQ(app().chat_window().mode(), Mode::online);
    EXPECT_EQ(app().chat_window().me(), "ann");
    // The restore's own retry finds the session running and does nothing.
    h->scheduler.fire("restore_session");
    EXPECT_EQ(app().chat_window().mode(), Mode::online);
}

TEST_F(Probe, OnlineSignInKeepsTheConnectionButEndsTheProbing) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    const auto session = app().session().conn();
    app().enter_lan();
    ASSERT_TRUE(h->wait_for_lan());
    app().online_login();
    EXPECT_EQ(app().session().online_conn(), session);  // still there for the update check
    const int asked = (*server)->count("GET", "/me");
    h->scheduler.fire("probe_online");
    h->pump_until([] { return false; }, 100);
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
    EXPECT_EQ((*server)->count("GET", "/me"), asked);
}

TEST_F(Probe, QuittingWithARememberedSessionSendsNoLogout) {
    ASSERT_TRUE(sign_in(*h, *server, "ann", true));
    ASSERT_TRUE(std::filesystem::exists(onboarding::session_path()));
    const auto session = app().session().conn();
    quit_and_wait();
    EXPECT_EQ((*server)->count("POST", "/logout"), 0);
    EXPECT_NO_THROW(session->api("/me"));  // the next start restores it
}

TEST_F(Probe, QuittingFromLanModeSendsNoLogoutForTheKeptConnection) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    ASSERT_FALSE(std::filesystem::exists(onboarding::session_path()));
    const auto session = app().session().conn();
    app().enter_lan();
    ASSERT_TRUE(h->wait_for_lan());
    ASSERT_EQ(app().session().online_conn(), session);
    quit_and_wait();
    EXPECT_EQ((*server)->count("POST", "/logout"), 0);
    EXPECT_NO_THROW(session->api("/me"));
}

TEST(RestoreWhileInLan, EnteringLanModeWhileARestoreRunsStillEndsOnline) {
    if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    // The server holds the restore's "/me" until LAN mode has been entered; the session's
    // polls that follow get empty replies.
    std::mutex mutex;
    std::condition_variable changed;
    bool answer = false;
    const auto credentials = elmavor::testing::self_signed();
    elmavor::testing::ScriptedServer server(
        elmavor::testing::identity_of(credentials), [&](elmavor::testing::ScriptedPeer& peer) {
            while (const auto request = peer.read_request()) {
                std::string body = R"({"users": [], "messages": []})";
                if (request->target == "/me") {
                    std::unique_lock lock(mutex);
                    changed.wait_for(lock, std::chrono::seconds(10), [&] { return answer; });
                    body = R"({"username": "ann", "display_name": "Ann Lee"})";
                }
                peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
            }
        });
    elmavor::testing::TempDir scratch;
    AppHarness h(HarnessOptions()
                     .with_engine(lan_starter(scratch / "pc", "Desk"))
                     .with_protection(TestProtection())
                     .with_settings(nlohmann::json{{"server", server.url()}}.dump()));
    ASSERT_TRUE(h.wait_for_engine());
    onboarding::remember_certificate(server.url(), credentials.certificate_pem());
    onboarding::save_session(
        {server.url(), "ann", "a token", onboarding::fingerprint(credentials.certificate_pem())},
        TestProtection());

    h.scheduler.fire("restore_session");
    ASSERT_TRUE(h->shell().login_busy());
    h->enter_lan();
    ASSERT_TRUE(h.wait_for_lan());  // while the restore's answer is still out
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    ASSERT_TRUE(h.pump_until([&] { return h->chat_window().mode() == Mode::online; }));
    EXPECT_EQ(h->chat_window().me(), "ann");
    EXPECT_FALSE(h->lan().lan_engine()->active);
}

}  // namespace
}  // namespace elmavor::app::testing
