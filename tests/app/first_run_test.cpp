// A new user's first run as an administrator sets it up: the test server writes its
// connection profile, the program imports it at start, and signing in takes nothing more
// than the password.

#include <gtest/gtest.h>

#include "elmavor/core/paths.h"
#include "elmavor/onboarding/settings.h"
#include "online_support.h"

namespace elmavor::app::testing {
namespace {

TEST(FirstRun, AProfileExportedByTheServerSignsInWithNothingButThePassword) {
    OnlineServer server;
    const auto profile = server.folder / "Elmavor-Connect.zip";
    server->admin({"profile", server->home().string(), utf8(profile), "--server", server->url(),
                   "--lan", "10.0.0.5", "--username", "ann"});

    AppHarness h(HarnessOptions().with_arguments({"--profile", utf8(profile)}));
    h.dialogs.yes_no.push_back(true);
    ASSERT_EQ(h.scheduler.fire("import_profile"), 1);
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.shown.empty(); }));
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_TRUE(h.dialogs.shown[0].text.contains(QString::fromStdString(server.fingerprint())));
    EXPECT_EQ(onboarding::settings()["lan_server"], "https://10.0.0.5:24444");

    // The user types the password and signs in: no identity check, no other box.
    h->login_window().password().set(QString::fromUtf8(PASSWORD));
    h->session().login();
    ASSERT_TRUE(h.pump_until([&] { return h->chat_window().mode() == Mode::online; }, 15000));
    EXPECT_EQ(h->chat_window().me(), "ann");
    EXPECT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(logged(server, "POST", "/login", 1), 1);
}

}  // namespace
}  // namespace elmavor::app::testing
