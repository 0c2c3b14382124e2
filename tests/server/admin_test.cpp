// The test server's administration of the onboarding path: the connection profile it
// writes for its own certificate, read back as the program reads it.

#include <gtest/gtest.h>

#include "elmavor/onboarding/profile.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/testserver/process.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testserver::TestServerProcess;

// The failure text of an admin command that must fail.
std::string refusal(const TestServerProcess& server, const std::vector<std::string>& arguments) {
    // The process helper reports a failed command as a std::runtime_error whose text contains the
    // command's message.
    try {
        server.admin(arguments);
    } catch (const std::runtime_error& failed) {
        return failed.what();
    }
    // Returns empty text after recording the failure, so a caller's search for its expected
    // message fails as well.
    ADD_FAILURE() << "the command succeeded";
    return {};
}

TEST(AdminProfile, TheExportedProfileCarriesTheServersCertificateAndCheckedAddresses) {
    TempDir folder;
    TestServerProcess server(folder / "home");
    const std::string home = server.home().string();
    const auto file = folder / "Elmavor-Connect.zip";
    const std::string printed = server.admin(
        {"profile", home, file.string(), "--server", "HTTPS://10.0.0.5/admin", "--public",
         "Chat.Example.com", "--lan", "server.lan:8443", "--username", " Ann.Lee "});
    const std::string pem = read_text(server.certificate());
    // The printed fingerprint is compared with one computed from the server's own certificate
    // file, so an administrator can read it out to users for comparison.
    EXPECT_EQ(printed, "SHA256: " + onboarding::fingerprint(pem) + "\n");
    // The two letters that open a ZIP archive.
    EXPECT_TRUE(read_text(file).starts_with("PK"));
    const auto profile = onboarding::read_profile(file);
    EXPECT_EQ(profile["format"], "elmavor-profile-v1");
    EXPECT_EQ(profile["server"], "https://10.0.0.5:24444");
    EXPECT_EQ(profile["public_server"], "https://chat.example.com:24444");
    EXPECT_EQ(profile["lan_server"], "https://server.lan:8443");
    EXPECT_EQ(profile["username"], "ann.lee");
    EXPECT_EQ(profile["certificate_pem"], pem);

    // Only the server address is needed.
    server.admin({"profile", home, file.string(), "--server", server.url()});
    // Written over the first profile. Options that were not given must be absent as keys, not
    // present with empty values, and nothing may remain from the earlier export.
    const auto bare = onboarding::read_profile(file);
    EXPECT_EQ(bare["server"], server.url());
    EXPECT_FALSE(bare.contains("public_server"));
    EXPECT_FALSE(bare.contains("lan_server"));
    EXPECT_FALSE(bare.contains("username"));
}

// The target file already exists with known content. A refused command must leave it untouched,
// which also rules out truncating it before the arguments are checked.
TEST(AdminProfile, AProfileTheProgramWouldRefuseIsNeverWritten) {
    TempDir folder;
    TestServerProcess server(folder / "home");
    const std::string home = server.home().string();
    const auto file = folder / "team.zip";
    write_text(file, "an earlier profile");
    // Each case breaks one thing and leaves the rest valid, so the message shows which check
    // refused it.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {"no server address", {"profile", home, file.string()}, "profile needs --server ADDRESS"},
        {"private public address",
         {"profile", home, file.string(), "--server", "10.0.0.5", "--public", "192.168.1.10"},
         "A private/LAN IP cannot be used from the Internet"},
        {"plain http",
         {"profile", home, file.string(), "--server", "http://10.0.0.5"},
         "Enter https://SERVER-IP:24444"},
        {"bad user name",
         {"profile", home, file.string(), "--server", "10.0.0.5", "--username", "_ann"},
         "Username: 2–32 lowercase letters"},
        {"no server home",
         {"profile", (folder / "elsewhere").string(), file.string(), "--server", "10.0.0.5"},
         "No server certificate in"},
    };
    // The message is searched for inside the failure text, because the helper may add text of its
    // own and the last message continues after the part given here.
    for (const auto& c : cases) {
        EXPECT_NE(refusal(server, c.arguments).find(c.message), std::string::npos) << c.name;
        EXPECT_EQ(read_text(file), "an earlier profile") << c.name;
    }
}

}  // namespace
}  // namespace elmavor
