// The update check against the real test server, and against a scripted one for the replies
// a sound server never sends: records it would refuse to serve, and an installer whose bytes
// agree with the download's own digest but not with the release record.

#include <gtest/gtest.h>

#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/updates/updates.h"
#include "online_support.h"
#include "random_bytes.h"
#include "tls_fixture.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::read_text;
using elmavor::testing::write_text;
using nlohmann::json;

const std::string NO_RELEASE = "No Client release has been published on this Server.";

// An installer of a few 1 MiB pieces, starting as a Windows executable does.
std::string installer_bytes() {
    return "MZ" + elmavor::testing::random_bytes(2 * 1048576 + 12345);
}

std::string status(AppHarness& h) {
    return h->shell().status().get().toStdString();
}

// The names in a folder.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(utf8(entry.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the check and the events until no operation runs any more.
void check(AppHarness& h) {
    h->check_updates();
    ASSERT_TRUE(h.pump_until([&] { return !h->shell().worker_busy(); }, 20000));
}

class UpdateCheckOnline : public ::testing::Test {
protected:
    OnlineServer server;
    // The saved server cannot be reached; the address for the Internet is the test server.
    AppHarness h{HarnessOptions().with_settings(
        json{{"server", "https://127.0.0.1:9"}, {"public_server", server->url()}}.dump())};
    fs::path downloads = h.scratch / "downloads";

    void SetUp() override {
        server.pin();
        fs::create_directories(downloads);
    }

    json publish(const std::string& bytes, const std::string& release) {
        const auto file = h.scratch / "Setup.exe";
        write_text(file, bytes);
        return updates::publish(server->home(), file, release);
    }
};

TEST_F(UpdateCheckOnline, ANewerReleaseIsSavedVerifiedFromTheLoginWindow) {
    const std::string bytes = installer_bytes();
    publish(bytes, "0.10.0");
    // A file of that name already there is replaced whole.
    const auto chosen = downloads / "Elmavor-Client-Setup-0.10.0.exe";
    write_text(chosen, "an older download");
    h.dialogs.yes_no = {true};
    h.dialogs.paths = {chosen};

    h->check_updates();
    EXPECT_EQ(status(h), "Checking updates…");
    EXPECT_TRUE(h->shell().worker_busy());
    h->check_updates();  // a second press while the first runs does nothing
    ASSERT_TRUE(h.pump_until([&] { return status(h).starts_with("Update verified"); }, 20000));

    EXPECT_EQ(status(h), "Update verified and saved: " + utf8(chosen));
    EXPECT_FALSE(h->shell().worker_busy());
    const auto question = h.dialogs.of("yes_no").at(0);
    EXPECT_EQ(question.title, "Update available");
    EXPECT_EQ(question.text, "Version 0.10.0 is available. Download the Windows installer?");
    EXPECT_EQ(h.dialogs.of("save_as").at(0).text, "Elmavor-Client-Setup-0.10.0.exe");
    EXPECT_TRUE(read_text(chosen) == bytes);
    // The temporary folder beside it is gone.
    EXPECT_EQ(listing(downloads), std::vector<std::string>{"Elmavor-Client-Setup-0.10.0.exe"});
    EXPECT_EQ(h.dialogs.of("error").size(), 0u);
    EXPECT_EQ(logged(server, "GET", "/updates/latest", 1), 1);
    EXPECT_EQ(logged(server, "GET", "/updates/download", 1), 1);
    EXPECT_EQ(server->count("POST", "/login"), 0);
}

TEST_F(UpdateCheckOnline, NothingNewerOrDeclinedDownloadsNothing) {
    check(h);
    EXPECT_EQ(status(h), NO_RELEASE);
    EXPECT_EQ(h.dialogs.of("information").back().title, "Updates");
    EXPECT_EQ(h.dialogs.of("information").back().text.toStdString(), NO_RELEASE);

    // The versions compare as numbers: 00.9.0 is this client's own.
    publish(installer_bytes(), "00.9.0");
    check(h);
    EXPECT_EQ(status(h), "Up to date — 00.9.0");
    EXPECT_EQ(h.dialogs.of("information").back().text, "You are up to date (0.9.0).");

    publish(installer_bytes(), "0.10.0");
    h.dialogs.yes_no = {false};
    check(h);
    h.dialogs.yes_no = {true};
    h.dialogs.paths = {std::nullopt};  // the chooser cancelled
    check(h);
    EXPECT_EQ(h.dialogs.of("yes_no").size(), 2u);
    EXPECT_EQ(h.dialogs.of("save_as").size(), 1u);
    EXPECT_TRUE(listing(downloads).empty());
    EXPECT_EQ(logged(server, "GET", "/updates/latest", 4), 4);
    EXPECT_EQ(server->count("GET", "/updates/download"), 0);
    EXPECT_FALSE(h->shell().worker_busy());
}

TEST_F(UpdateCheckOnline, ASizeOtherThanTheRecordsIsRefusedAndTheChosenFileKept) {
    const std::string bytes = installer_bytes();
    json record = publish(bytes, "0.10.0");
    // The record promises one byte more than the server holds; the download itself is sound.
    record["size"] = bytes.size() + 1;
    write_text(server->home() / "updates" / "latest.json", record.dump());
    const auto chosen = downloads / "setup.exe";
    write_text(chosen, "kept as it was");
    h.dialogs.yes_no = {true};
    h.dialogs.paths = {chosen};

    check(h);
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_EQ(h.dialogs.of("error")[0].text, "Update integrity check failed");
    EXPECT_EQ(status(h), "Update integrity check failed");
    EXPECT_EQ(read_text(chosen), "kept as it was");
    EXPECT_EQ(listing(downloads), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(logged(server, "GET", "/updates/download", 1), 1);
}

TEST_F(UpdateCheckOnline, TheSessionsConnectionComesBeforeTheSavedServer) {
    ASSERT_TRUE(sign_in(h, server, "ann"));
    // Without the pin the saved settings lead nowhere; the session's connection has its
    // certificate already.
    fs::remove(onboarding::trust_path(server->url()));
    check(h);
    EXPECT_EQ(h.dialogs.of("information").back().text.toStdString(), NO_RELEASE);
    // In LAN mode the kept connection still serves.
    h->session().keep();
    check(h);
    EXPECT_EQ(h.dialogs.of("information").back().text.toStdString(), NO_RELEASE);
    EXPECT_EQ(logged(server, "GET", "/updates/latest", 2), 2);

    // A request that fails is the task runner's to report.
    server->stop();
    check(h);
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_EQ(h.dialogs.of("error")[0].title, "Elmavor");
    EXPECT_EQ(status(h), h.dialogs.of("error")[0].text.toStdString());

    // Signed out, nothing is left to ask.
    h->signout(false);
    check(h);
    EXPECT_EQ(h.dialogs.of("information").back().text,
              "Import a trusted Server profile or connect online first.");
}

TEST(UpdateCheckWithoutServer, NoUsableConnectionSaysHowToGetOne) {
    const std::vector<std::optional<json>> settings{
        std::nullopt,                                 // nothing saved
        json{{"server", ""}},                         // an empty address
        json{{"server", "https://127.0.0.1:24444"}},  // an address with nothing pinned
        json{{"server", "not an address at all"}},
    };
    for (const auto& saved : settings) {
        SCOPED_TRACE(saved ? saved->dump() : "no settings");
        HarnessOptions options;
        if (saved) options.with_settings(saved->dump());
        AppHarness h(options);
        h->check_updates();
        ASSERT_EQ(h.dialogs.of("information").size(), 1u);
        EXPECT_EQ(h.dialogs.of("information")[0].title, "Updates");
        EXPECT_EQ(h.dialogs.of("information")[0].text,
                  "Import a trusted Server profile or connect online first.");
        EXPECT_FALSE(h->shell().worker_busy());
    }
}

// A server that answers "/updates/latest" with `latest` and a download with `installer`,
// declaring the installer's own length and digest.
class UpdateCheckScripted : public ::testing::Test {
protected:
    testserver::Credentials identity = elmavor::testing::self_signed();
    std::mutex mutex;
    std::string latest;
    std::string installer;
    // When set, the length the download declares, of which only `installer` is sent before
    // the server waits.
    std::optional<std::uint64_t> declared;
    elmavor::testing::ScriptedServer server{
        elmavor::testing::identity_of(identity), [this](elmavor::testing::ScriptedPeer& peer) {
            while (const auto request = peer.read_request()) {
                std::lock_guard lock(mutex);
                if (request->target.starts_with("/updates/download")) {
                    peer.write(elmavor::testing::raw_reply(
                        200,
                        {{"Content-Type", "application/octet-stream"},
                         {"Content-Length", std::to_string(declared.value_or(installer.size()))},
                         {"X-SHA256", sha256_hex(installer)}},
                        installer));
                    if (declared) peer.hold();
                } else {
                    peer.write(elmavor::testing::json_reply(200, latest));
                }
            }
        }};
    AppHarness h{HarnessOptions().with_settings(json{{"server", server.url()}}.dump())};
    fs::path downloads = h.scratch / "downloads";

    void SetUp() override {
        onboarding::remember_certificate(server.url(), identity.certificate_pem());
        fs::create_directories(downloads);
    }
    void answer(const json& reply, std::string bytes = {}) {
        std::lock_guard lock(mutex);
        latest = reply.dump();
        installer = std::move(bytes);
    }
};

TEST_F(UpdateCheckScripted, RecordsThatBreakTheRulesAreInvalidUpdateInformation) {
    const json good = {{"available", true},
                       {"version", "0.10.0"},
                       {"sha256", std::string(64, 'a')},
                       {"size", 1000}};
    const std::vector<std::pair<const char*, json>> changes{
        {"version", "1.2"},
        {"version", 10},
        {"sha256", std::string(64, 'A')},
        {"sha256", std::string(63, 'a')},
        {"size", 1},
        {"size", 1073741825},
        {"size", true},
        {"size", 1000.5},
        {"size", "1000"},
    };
    for (const auto& [key, value] : changes) {
        json record = good;
        record[key] = value;
        SCOPED_TRACE(record.dump());
        answer(record);
        check(h);
        ASSERT_FALSE(h.dialogs.of("error").empty());
        EXPECT_EQ(h.dialogs.of("error").back().title, "Updates");
        EXPECT_EQ(h.dialogs.of("error").back().text, "Invalid update information");
    }
    for (const char* key : {"version", "sha256", "size"}) {
        json record = good;
        record.erase(key);
        answer(record);
        check(h);
        EXPECT_EQ(h.dialogs.of("error").back().text, "Invalid update information") << key;
    }
    EXPECT_EQ(h.dialogs.of("error").size(), changes.size() + 3);
    EXPECT_TRUE(h.dialogs.of("yes_no").empty());

    // Without a true "available" nothing is offered, whatever else the reply holds.
    for (const json& reply : {json{{"available", false}}, json{{"version", "0.10.0"}},
                              json{{"available", "true"}, {"version", "0.10.0"}}}) {
        answer(reply);
        check(h);
        EXPECT_EQ(h.dialogs.of("information").back().text.toStdString(), NO_RELEASE)
            << reply.dump();
    }
    EXPECT_TRUE(h.dialogs.of("yes_no").empty());
}

TEST_F(UpdateCheckScripted, BytesThatMatchTheDownloadsDigestButNotTheRecordsAreNotSaved) {
    const std::string published = installer_bytes();
    const std::string digest = sha256_hex(published);
    // One bit off, of the same size, sent with its own correct digest.
    std::string served = published;
    served[1048576 + 7] ^= 1;
    answer({{"available", true},
            {"version", "0.10.0"},
            {"sha256", digest},
            {"size", published.size()}},
           served);
    const auto chosen = downloads / "Elmavor-Client-Setup-0.10.0.exe";
    h.dialogs.yes_no = {true};
    h.dialogs.paths = {chosen};

    check(h);
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_EQ(h.dialogs.of("error")[0].title, "Elmavor");
    EXPECT_EQ(h.dialogs.of("error")[0].text, "Update integrity check failed");
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(listing(downloads).empty());
    // The download asked for the record's installer.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/updates/download?id=" + digest);
    // Before sign-in both requests go without a bearer token.
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization").value_or("Bearer "), "Bearer ");
    }
}

TEST_F(UpdateCheckScripted, ALengthBeyondTheRecordsEndsTheDownloadAtOnce) {
    const std::string published = installer_bytes();
    answer({{"available", true},
            {"version", "0.10.0"},
            {"sha256", sha256_hex(published)},
            {"size", published.size()}},
           published);
    {
        // 2 GiB announced; the bytes sent are the right ones, the rest never comes.
        std::lock_guard lock(mutex);
        declared = 2147483648ULL;
    }
    const auto chosen = downloads / "Elmavor-Client-Setup-0.10.0.exe";
    h.dialogs.yes_no = {true};
    h.dialogs.paths = {chosen};

    check(h);
    ASSERT_EQ(h.dialogs.of("error").size(), 1u);
    EXPECT_EQ(h.dialogs.of("error")[0].text, "Update integrity check failed");
    EXPECT_TRUE(listing(downloads).empty());
}

}  // namespace
}  // namespace elmavor::app::testing
