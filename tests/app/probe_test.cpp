// Leaving an online session for LAN mode and coming back by the probe, with a real LAN engine
// inside a network namespace of this process's own and the test server on its loopback.

#include <gtest/gtest.h>

#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/session.h"
#include "online_support.h"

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
        const auto engine = app().lan_engine;
        app().quit();
        ASSERT_TRUE(h->pump_until([&] { return engine.use_count() == 1; }));
    }

    elmavor::testing::TempDir scratch;
    std::unique_ptr<OnlineServer> server;
    std::unique_ptr<AppHarness> h;
};

TEST_F(Probe, LanModeKeepsTheSessionAndTheProbeReturnsOnlyToAnIdleEmptyComposer) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    const auto session = app().conn;
    app().enter_lan();
    ASSERT_EQ(app().mode, "lan");
    EXPECT_FALSE(app().conn);
    EXPECT_EQ(app().online_conn, session);
    EXPECT_TRUE(app().lan_engine->active);
    EXPECT_EQ(h->scheduler.delay("probe_online"), 15000);
    // The poll loop has ended: a request in flight may still land, then nothing more. Each
    // poll opens a connection of its own, so one in flight may still be in its handshake;
    // on a loaded machine under the sanitizers that can take a good part of a second.
    h->pump_until([] { return false; }, 1000);
    const int polls = (*server)->count("GET", "/poll");
    h->pump_until([] { return false; }, 300);
    EXPECT_EQ((*server)->count("GET", "/poll"), polls);

    // Text in the composer or a running operation hold the switch back.
    app().message->setPlainText("not sent yet");
    probe();
    EXPECT_EQ(app().mode, "lan");
    app().message->clear();
    app().shell().set_worker_busy(true);
    probe();
    EXPECT_EQ(app().mode, "lan");
    app().shell().set_worker_busy(false);

    probe();
    ASSERT_EQ(app().mode, "online");
    EXPECT_EQ(app().conn, session);  // the same session: it was never signed out
    EXPECT_FALSE(app().lan_engine->active);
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
    (*server)->end_sessions("ann");
    probe();
    EXPECT_FALSE(app().online_conn);
    EXPECT_EQ(app().mode, "lan");
    h->scheduler.fire("probe_online");
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
}

TEST_F(Probe, AnUnreachableServerAtStartFallsBackToLanAndTheSessionComesBack) {
    onboarding::save_session(
        {(*server)->url(), "ann", server->session("ann")->token(), server->fingerprint()},
        TestProtection());
    (*server)->stop();
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(h->pump_until([&] { return app().mode == "lan"; }));
    EXPECT_FALSE(app().shell().login_busy());
    EXPECT_TRUE(app().online_conn);
    EXPECT_EQ(app().shell().status().get(), "LAN mode • no login • looking for nearby PCs…");
    // The probe finds nobody yet, then the server is back.
    probe();
    EXPECT_EQ(app().mode, "lan");
    (*server)->restart();
    probe();
    EXPECT_EQ(app().mode, "online");
    EXPECT_EQ(app().me, "ann");
    // The restore's own retry finds the session running and does nothing.
    h->scheduler.fire("restore_session");
    EXPECT_EQ(app().mode, "online");
}

TEST_F(Probe, OnlineSignInKeepsTheConnectionButEndsTheProbing) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    const auto session = app().conn;
    app().enter_lan();
    app().online_login();
    EXPECT_EQ(app().online_conn, session);  // still there for the update check
    const int asked = (*server)->count("GET", "/me");
    h->scheduler.fire("probe_online");
    h->pump_until([] { return false; }, 100);
    EXPECT_EQ(h->scheduler.pending("probe_online"), 0);
    EXPECT_EQ((*server)->count("GET", "/me"), asked);
}

TEST_F(Probe, EnteringLanModeWhileARestoreRunsStillEndsOnline) {
    onboarding::save_session(
        {(*server)->url(), "ann", server->session("ann")->token(), server->fingerprint()},
        TestProtection());
    h->scheduler.fire("restore_session");
    ASSERT_TRUE(app().shell().login_busy());
    app().enter_lan();  // before the restore's answer is handled
    ASSERT_EQ(app().mode, "lan");
    ASSERT_TRUE(h->pump_until([&] { return app().mode == "online"; }));
    EXPECT_EQ(app().me, "ann");
    EXPECT_FALSE(app().lan_engine->active);
    EXPECT_EQ((*server)->count("POST", "/login"), 1);  // the test's own, for the record
}

TEST_F(Probe, QuittingWithARememberedSessionSendsNoLogout) {
    ASSERT_TRUE(sign_in(*h, *server, "ann", true));
    ASSERT_TRUE(std::filesystem::exists(onboarding::session_path()));
    const auto session = app().conn;
    quit_and_wait();
    EXPECT_EQ((*server)->count("POST", "/logout"), 0);
    EXPECT_NO_THROW(session->api("/me"));  // the next start restores it
}

TEST_F(Probe, QuittingFromLanModeSendsNoLogoutForTheKeptConnection) {
    ASSERT_TRUE(sign_in(*h, *server, "ann"));
    ASSERT_FALSE(std::filesystem::exists(onboarding::session_path()));
    const auto session = app().conn;
    app().enter_lan();
    ASSERT_EQ(app().online_conn, session);
    quit_and_wait();
    EXPECT_EQ((*server)->count("POST", "/logout"), 0);
    EXPECT_NO_THROW(session->api("/me"));
}

}  // namespace
}  // namespace elmavor::app::testing
