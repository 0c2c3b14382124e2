// Importing a connection profile through the App: the chooser, the confirmation, what a
// confirmed import writes and what a refused or declined one leaves alone, and the imports
// that start-up arms.

#include <gtest/gtest.h>

#include <map>

#include "app_harness.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/profile_zip.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/testserver/pki.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::read_text;
using elmavor::testing::TempDir;
using elmavor::testing::write_text;
using nlohmann::ordered_json;

const std::string& certificate() {
    static const std::string pem = testserver::issue({}).certificate_pem();
    return pem;
}

ordered_json document(const std::string& server = "10.0.0.5") {
    return {
        {"format", "elmavor-profile-v1"}, {"server", server}, {"certificate_pem", certificate()}};
}

fs::path write_zip(const fs::path& path, const ordered_json& doc) {
    write_text(path, profile_zip::encode(doc));
    return path;
}

// Every file under the application home with its content: what an import may have written.
std::map<std::string, std::string> home_files() {
    std::map<std::string, std::string> out;
    std::error_code none;
    if (!fs::exists(app_home(), none)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(app_home())) {
        if (entry.is_regular_file() && entry.path().filename() != "client-errors.log")
            out[utf8(fs::relative(entry.path(), app_home()))] = read_text(entry.path());
    }
    return out;
}

// Lets the background read come back, and the box it leads to show.
void settle(AppHarness& h, std::size_t boxes) {
    h.pump_until([&] { return h.dialogs.shown.size() >= boxes; });
}

TEST(ProfileImport, AConfirmedProfilePinsEveryAddressFillsTheFormAndSavesTheSettings) {
    TempDir files;
    ordered_json doc = document("HTTPS://10.0.0.5/admin");
    doc["public_server"] = "Chat.Example.com:443";
    doc["lan_server"] = "server.lan";
    doc["username"] = "Ann";
    AppHarness h(HarnessOptions().with_settings(R"({"remember": true, "theme": "dark"})"));
    h.dialogs.paths.push_back(write_zip(files / "team.zip", doc));
    h.dialogs.yes_no.push_back(true);
    h->import_profile();
    settle(h, 2);

    ASSERT_EQ(h.dialogs.shown.size(), 2u);
    EXPECT_EQ(h.dialogs.shown[0].kind, "open_file");
    EXPECT_EQ(h.dialogs.shown[0].text, "Elmavor profile ZIP (*.zip);;Elmavor profile (*.elmavor)");
    const Shown& question = h.dialogs.shown[1];
    EXPECT_EQ(question.kind, "yes_no");
    EXPECT_EQ(question.title, "Connect to your Elmavor server");
    EXPECT_EQ(question.text.toStdString(),
              "Import this profile only if supplied by your administrator.\n\n"
              "Server: https://10.0.0.5:24444\nSHA256: " +
                  onboarding::fingerprint(certificate()) + "\n\nTrust this server?");

    for (const char* address :
         {"https://10.0.0.5:24444", "https://chat.example.com:443", "https://server.lan:24444"})
        EXPECT_EQ(read_text(onboarding::trust_path(address)), certificate()) << address;
    EXPECT_EQ(h->login_window().url().get(), "https://10.0.0.5:24444");
    EXPECT_EQ(h->login_window().username().get(), "Ann");
    EXPECT_EQ(h->shell().status().get(),
              "Server identity saved. Enter your username and password.");
    const auto saved = onboarding::settings();
    EXPECT_EQ(saved["server"], "https://10.0.0.5:24444");
    EXPECT_EQ(saved["username"], "ann");
    EXPECT_EQ(saved["remember"], false);  // the form's box, which is never ticked off Windows
    EXPECT_EQ(saved["public_server"], "https://chat.example.com:443");
    EXPECT_EQ(saved["lan_server"], "https://server.lan:24444");
    EXPECT_EQ(saved["theme"], "dark");
    EXPECT_FALSE(h->lan().auto_lan());  // the filled-in user name counts as typing
}

TEST(ProfileImport, AnAddressTheNewProfileLeavesOutKeepsTheEarlierImportsValue) {
    TempDir files;
    AppHarness h;
    ordered_json first = document("10.0.0.5");
    first["public_server"] = "chat.example.com";
    ordered_json second = document("10.0.0.6");
    second["lan_server"] = "10.0.0.7";
    for (const auto& doc : {first, second}) {
        h.dialogs.shown.clear();
        h.dialogs.yes_no.push_back(true);
        h->import_profile(write_zip(files / "p.zip", doc));
        settle(h, 1);
    }
    const auto saved = onboarding::settings();
    EXPECT_EQ(saved["server"], "https://10.0.0.6:24444");
    EXPECT_EQ(saved["public_server"], "https://chat.example.com:24444");
    EXPECT_EQ(saved["lan_server"], "https://10.0.0.7:24444");
    EXPECT_EQ(h->login_window().username().get(), "");  // a profile without one empties it
    EXPECT_TRUE(fs::exists(onboarding::trust_path("10.0.0.7")));
}

TEST(ProfileImport, ARefusedProfileShowsItsReasonBeforeAnyQuestionAndWritesNothing) {
    TempDir files;
    ordered_json private_public = document();
    private_public["public_server"] = "192.168.1.10";
    ordered_json wrong_format = document();
    wrong_format["format"] = "elmavor-profile-v2";
    std::string too_large = document().dump();
    too_large.insert(too_large.size() - 1, profile_zip::MAX_PROFILE + 1 - too_large.size(), ' ');
    std::string with_key = document().dump();
    with_key.insert(with_key.size() - 1, R"(, "note": "-----BEGIN PRIVATE KEY-----")");
    const struct {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"private public address", private_public.dump(),
         "A private/LAN IP cannot be used from the Internet"},
        {"not a profile", wrong_format.dump(), "This is not an Elmavor profile"},
        {"65537 bytes", too_large, "Profile is too large"},
        {"private key", with_key, "Private keys are not connection profiles"},
        {"bad server", document("http://10.0.0.5").dump(), "Enter https://SERVER-IP:24444"},
    };
    for (const auto& c : cases) {
        AppHarness h(HarnessOptions().with_settings(R"({"server": "https://10.9.9.9:24444"})"));
        onboarding::remember_certificate("https://10.9.9.9:24444", certificate());
        const auto before = home_files();
        write_text(files / "p.elmavor", c.content);
        h.dialogs.yes_no.push_back(true);  // never asked
        h->import_profile(files / "p.elmavor");
        settle(h, 1);
        ASSERT_EQ(h.dialogs.shown.size(), 1u) << c.name;
        EXPECT_EQ(h.dialogs.shown[0].kind, "error") << c.name;
        EXPECT_EQ(h.dialogs.shown[0].title, "Invalid profile") << c.name;
        EXPECT_EQ(h.dialogs.shown[0].text.toStdString(), c.message) << c.name;
        EXPECT_EQ(home_files(), before) << c.name;
        EXPECT_EQ(h->login_window().url().get(), "https://10.9.9.9:24444") << c.name;
    }
}

TEST(ProfileImport, DecliningLeavesTheTrustStoreSettingsAndFormAsTheyWere) {
    TempDir files;
    AppHarness h(HarnessOptions().with_settings(
        R"({"server": "https://10.9.9.9:24444", "username": "bob", "public_server": "https://a.example.com:24444"})"));
    onboarding::remember_certificate("https://10.9.9.9:24444", certificate());
    const auto before = home_files();
    ordered_json doc = document("10.0.0.5");
    doc["lan_server"] = "10.0.0.6";
    doc["username"] = "ann";
    h.dialogs.yes_no.push_back(false);
    h->import_profile(write_zip(files / "p.zip", doc));
    settle(h, 1);
    ASSERT_EQ(h.dialogs.of("yes_no").size(), 1u);
    EXPECT_EQ(home_files(), before);
    EXPECT_EQ(h->login_window().url().get(), "https://10.9.9.9:24444");
    EXPECT_EQ(h->login_window().username().get(), "bob");
    EXPECT_EQ(h->shell().status().get(), "Welcome to Elmavor");
}

TEST(ProfileImport, NothingHappensWhenTheChooserIsCancelledOrASignInRuns) {
    TempDir files;
    AppHarness cancelled;
    // The login window's button; the script has no file, so the user cancels.
    for (auto* button : cancelled.root.centralWidget()->findChildren<QPushButton*>()) {
        if (button->text() == "Import connection profile") button->click();
    }
    cancelled.pump_until([] { return false; }, 200);
    ASSERT_EQ(cancelled.dialogs.shown.size(), 1u);
    EXPECT_EQ(cancelled.dialogs.shown[0].kind, "open_file");

    AppHarness busy;
    busy->shell().set_login_busy(true);
    busy->import_profile(write_zip(files / "p.zip", document()));
    busy->import_profile();
    busy.pump_until([] { return false; }, 200);
    EXPECT_TRUE(busy.dialogs.shown.empty());
    EXPECT_TRUE(home_files().empty());
}

// A box runs an event loop of its own in which the 5-second fallback may fire: once the user
// is asked anything, the program must not switch to LAN mode under the question.
TEST(ProfileImport, OnceTheUserIsAskedTheAutomaticFallbackIsOver) {
    TempDir files;
    const fs::path profile = write_zip(files / "p.zip", document());  // names no user
    write_text(files / "bad.elmavor", "{}");
    const struct {
        const char* name;
        std::optional<fs::path> path;
        std::optional<fs::path> chosen;
        bool yes;
        bool fallback_stays;
    } cases[] = {
        {"chooser cancelled", std::nullopt, std::nullopt, false, false},
        {"declined", profile, std::nullopt, false, false},
        {"confirmed", profile, std::nullopt, true, false},
        {"refused before any question", files / "bad.elmavor", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h.dialogs.paths.push_back(c.chosen);
        h.dialogs.yes_no.push_back(c.yes);
        h->import_profile(c.path);
        settle(h, 1);
        EXPECT_EQ(h->lan().auto_lan(), c.fallback_stays) << c.name;
        h.scheduler.fire("fallback_lan");
        EXPECT_EQ(h.scheduler.pending("fallback_lan"), c.fallback_stays ? 1 : 0) << c.name;
    }
}

TEST(ProfileImport, StartUpImportsTheLastProfileArgumentOrTheDefaultProfile) {
    TempDir files;
    const fs::path old_profile = write_zip(files / "old.zip", document("10.0.0.1"));
    const fs::path new_profile = write_zip(files / "new.zip", document("10.0.0.2"));
    TempDir assets;
    write_text(assets / "default.elmavor", document("10.0.0.3").dump());
    const struct {
        const char* name;
        HarnessOptions options;
        const char* imported;
    } cases[] = {
        {"--profile twice",
         HarnessOptions().with_arguments(
             {"--profile", utf8(old_profile), "--profile", utf8(new_profile)}),
         "https://10.0.0.2:24444"},
        {"default profile", HarnessOptions().with_assets(assets.path()), "https://10.0.0.3:24444"},
    };
    for (const auto& c : cases) {
        AppHarness h(c.options);
        h.dialogs.yes_no.push_back(true);
        EXPECT_EQ(h.scheduler.fire("import_profile"), 1) << c.name;
        settle(h, 1);
        ASSERT_EQ(h.dialogs.of("yes_no").size(), 1u) << c.name;
        EXPECT_EQ(onboarding::settings()["server"], c.imported) << c.name;
        EXPECT_TRUE(fs::exists(onboarding::trust_path(c.imported))) << c.name;
        EXPECT_FALSE(fs::exists(onboarding::trust_path("10.0.0.1"))) << c.name;
        EXPECT_EQ(h.scheduler.pending("restore_session"), 0) << c.name;
    }
}

}  // namespace
}  // namespace elmavor::app::testing
