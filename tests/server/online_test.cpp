// The test server as a process, driven through the client's own Connection and AudioWire.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "elmavor/calls/voice_transport.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/core/uuid.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"
#include "failures.h"
#include "random_bytes.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using server_client::Connection;
using testing::failure_message;
using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using testserver::TestServerProcess;

// Shared by add_user() and signed_in(): an account created with any other password can't be used
// through signed_in().
constexpr const char* PASSWORD = "correct horse battery";

// Gives each test its own folder, APPDATA and server slot. A test calls start() first, then adds
// accounts, then takes connections, because connection() and signed_in() read the address and
// certificate from the running server object.
class OnlineTest : public ::testing::Test {
protected:
    // The order of these members matters. appdata is built from folder, and destruction runs
    // backwards: the server goes first, then APPDATA is released, and the folder they both used
    // goes last.
    TempDir folder;
    testing::ScopedEnv appdata{"APPDATA", folder.path().string()};
    // Null until start() runs; connection() dereferences it without a check.
    std::unique_ptr<TestServerProcess> server;

    // Options go to the server process as they are. A second call in the same test would build the
    // new process on the same home before the old one is destroyed, so use stop() and restart() on
    // the existing object instead.
    void start(std::vector<std::string> options = {}) {
        server = std::make_unique<TestServerProcess>(folder / "home", std::move(options));
    }
    std::shared_ptr<Connection> connection() const {
        return std::make_shared<Connection>(server->url(), server->certificate());
    }
    // Logs in over a fresh connection and stores the token from the reply, so later calls on it
    // are authenticated. A refused login throws out of api() before set_token(), which the
    // approval test uses to read the server's message.
    std::shared_ptr<Connection> signed_in(const std::string& name) const {
        auto conn = connection();
        const auto reply = conn->api(
            "/login",
            nlohmann::json{{"username", name}, {"password", PASSWORD}, {"remember", false}});
        conn->set_token(reply["token"]);
        return conn;
    }
};

TEST_F(OnlineTest, TwoUsersExchangeAMessageAndAFile) {
    start({"--port-file", (folder / "port").string()});
    // The comparison is exact, so the port file has to hold the bare number with no trailing
    // newline.
    EXPECT_EQ(read_text(folder / "port"), std::to_string(server->port()));
    server->add_user("alice", PASSWORD, "Alice", "Smith");
    server->add_user("bob", PASSWORD);
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    EXPECT_EQ(alice->api("/me")["display_name"], "Alice Smith");

    alice->api("/message",
               nlohmann::json{{"to", "bob"}, {"body", "Hello Bob"}, {"nonce", uuid4()}});
    const auto poll = bob->api("/poll?after=0");
    // ASSERT, not EXPECT: the lines below index element 0, and reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(poll["messages"].size(), 1u);
    EXPECT_EQ(poll["messages"][0]["body"], "Hello Bob");
    EXPECT_EQ(poll["messages"][0]["sender"], "alice");
    EXPECT_EQ(poll["messages"][0]["sender_name"], "Alice Smith");

    // 2621440 bytes are 40 times 65536, far above the 64 KiB bound of the small files tested
    // further down.
    const std::string content = random_bytes(2621440);
    write_text(folder / "report.bin", content);
    const auto sent = alice->upload(folder / "report.bin", "bob", {});
    EXPECT_EQ(sent["sha"], sha256_hex(content));
    EXPECT_EQ(sent["size"], content.size());
    // Polling after the id of the text message leaves it out, so the single entry expected here is
    // the file offer.
    const auto offers =
        bob->api("/poll?after=" + std::to_string(poll["messages"][0]["id"].get<int>()));
    ASSERT_EQ(offers["messages"].size(), 1u);
    const auto offer = offers["messages"][0];
    EXPECT_EQ(offer["file_id"], sent["file_id"]);
    EXPECT_EQ(offer["filename"], "report.bin");

    const auto saved = folder / "saved.bin";
    // The offer alone gives no access: Bob's download has to fail until his decision is recorded,
    // and the same call succeeds right after it.
    EXPECT_EQ(failure_message<std::exception>([&] { bob->download(offer["file_id"], saved, {}); }),
              "Download unavailable; accept file first");
    bob->api("/file-decision", nlohmann::json{{"id", offer["file_id"]}, {"decision", "accepted"}});
    bob->download(offer["file_id"], saved, {});
    EXPECT_EQ(sha256_file(saved), sha256_hex(content));

    // Small files (up to 64 KiB, kept by the server in its database) and the sizes on either
    // side of that bound make the same round trip, every byte value included.
    for (const std::size_t size : {0, 1, 65536, 65537}) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size);
        write_text(folder / "small.bin", bytes);
        const std::string id = alice->upload(folder / "small.bin", "bob", {})["file_id"];
        bob->api("/file-decision", nlohmann::json{{"id", id}, {"decision", "accepted"}});
        bob->download(id, folder / "small-copy.bin", {});
        EXPECT_EQ(read_text(folder / "small-copy.bin"), bytes);
        // Clears the target so that each pass downloads to a path with no file on it, and the
        // comparison can't read the copy of an earlier size.
        std::filesystem::remove(folder / "small-copy.bin");
    }
}

// Tests read the request log right after a reply: the line must already be there, also for
// the requests whose workers yield to others.
TEST_F(OnlineTest, AnAnsweredRequestIsAlreadyInTheLog) {
    start();
    server->add_user("alice", PASSWORD);
    const auto alice = signed_in("alice");
    // Repeated because a late log line would show only now and then. The counts are exact: after
    // the third pass both must be 3. The query string is not part of the match, as "/poll?after=0"
    // is counted under "/poll".
    for (int i = 1; i <= 20; ++i) {
        alice->api("/poll?after=0");
        ASSERT_EQ(server->count("GET", "/poll"), i);
        alice->api("/me");
        ASSERT_EQ(server->count("GET", "/me"), i);
    }
}

TEST_F(OnlineTest, SignInRecordsTheDeviceAndSignOutEndsTheSession) {
    start();
    server->add_user("alice", PASSWORD);
    const auto alice = signed_in("alice");
    alice->api("/device", alice->device_info());

    {
        // Reads the server's own database file while the server runs. The block ends the statement
        // first and then the database, so neither is still open when the sign-out below is
        // handled.
        sqlite::Database db(server->home() / "server.db", "Database error",
                            std::chrono::seconds(5));
        sqlite::Statement row(db,
                              "SELECT device_id, local_ip, info FROM devices WHERE user = 'alice'");
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.text(0), alice->device_info()["device_id"].get<std::string>());
        EXPECT_EQ(row.text(1), "127.0.0.1");
        EXPECT_FALSE(row.step());  // one device, reported twice
    }

    // The same connection is used before and after, so the AuthenticationError comes from the
    // ended session. The wrong password is tried on a new connection and told apart by its
    // message.
    alice->api("/logout", nlohmann::json::object());
    EXPECT_THROW(alice->api("/me"), AuthenticationError);
    EXPECT_EQ(failure_message<std::exception>([&] {
                  connection()->api("/login", nlohmann::json{{"username", "alice"},
                                                             {"password", "not the password"}});
              }),
              "Invalid username or password");
}

// An IPv6 server address: the calls that connect before they build their body included.
TEST_F(OnlineTest, SignInReachesAServerAtAnIpv6Address) {
    // A std::runtime_error from start() becomes a skip with its text, so a machine without an IPv6
    // loopback doesn't fail the suite.
    try {
        start({"--listen", "::1"});
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    server->add_user("alice", PASSWORD);
    // signed_in() takes its address from server->url(), so the login is spelled out here. The
    // brackets keep the colons of ::1 apart from the one before the port.
    const auto conn = std::make_shared<Connection>(
        "https://[::1]:" + std::to_string(server->port()), server->certificate());
    const auto reply = conn->api(
        "/login",
        nlohmann::json{{"username", "alice"}, {"password", PASSWORD}, {"remember", false}});
    conn->set_token(reply["token"]);
    conn->api("/device", conn->device_info());
    EXPECT_EQ(conn->api("/me")["username"], "alice");

    sqlite::Database db(server->home() / "server.db", "Database error", std::chrono::seconds(5));
    sqlite::Statement row(db, "SELECT local_ip FROM devices WHERE user = 'alice'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "::1");
}

// While stopped the port stays taken, so that nothing else is given it before the restart.
TEST_F(OnlineTest, AStoppedServerKeepsItsPortForTheRestart) {
    start();
    server->add_user("alice", PASSWORD);
    server->stop();
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    // A plain bind without SO_REUSEADDR on the same loopback port. errno is read before close(),
    // which could overwrite it.
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
    EXPECT_THROW(connection()->check_service(), ConnectionError);  // refused: nobody listens

    // The account was added before the stop, so signing in again also shows that the data in the
    // home folder outlives the process.
    server->restart();
    EXPECT_EQ(signed_in("alice")->api("/me")["username"], "alice");
}

TEST_F(OnlineTest, RegisteredAccountsWaitForApproval) {
    start();
    const auto conn = connection();
    EXPECT_EQ(conn->check_service()["version"], "0.9.0");
    // Untidy on purpose: " Mary.Ann " must become the username "mary.ann", and "mary ann" is shown
    // as "Mary Ann" while "O'Brien" keeps its inner capital. An empty mobile number is accepted.
    nlohmann::json fields = {{"first_name", "mary ann"},    {"last_name", "O'Brien"},
                             {"email", "Mary@Example.COM"}, {"mobile", ""},
                             {"username", " Mary.Ann "},    {"password", PASSWORD}};
    EXPECT_FALSE(conn->api("/register", fields)["message"].get<std::string>().empty());
    EXPECT_EQ(failure_message<std::exception>([&] { signed_in("mary.ann"); }),
              "Your account is waiting for an administrator's approval");
    // Approval takes the stored form of the username, not the one typed at registration, and takes
    // effect while the server is running.
    server->admin({"user", "approve", server->home().string(), "mary.ann"});
    EXPECT_EQ(signed_in("mary.ann")->api("/me")["display_name"], "Mary Ann O'Brien");

    fields["username"] = "x";
    // One character is below the minimum of two. The expected text holds an en dash in UTF-8, and
    // the literal is split after it because a hex escape would otherwise swallow the digits of
    // "32".
    EXPECT_EQ(failure_message<std::exception>([&] { conn->api("/register", fields); }),
              "Username: 2\xE2\x80\x93"
              "32 lowercase letters, digits, dot, dash or underscore; "
              "start with a letter/digit.");
    fields["username"] = "mary.ann";
    EXPECT_EQ(failure_message<std::exception>([&] { conn->api("/register", fields); }),
              "This username is taken");
}

TEST_F(OnlineTest, ServerWithoutRegistrationFailsTheServiceCheck) {
    start({"--no-registration"});
    // The server answers, but check_service() must still reject it: being reachable is not enough
    // without registration.
    EXPECT_EQ(failure_message<std::exception>([&] { connection()->check_service(); }),
              "This endpoint is not an Elmavor registration server");
}

TEST_F(OnlineTest, CallAudioGoesThroughTheRelayUntilTheCallEnds) {
    start();
    server->add_user("alice", PASSWORD, "Alice");
    server->add_user("bob", PASSWORD, "Bob");
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    // The caller picks the call id, and both sides use it in every later request about this call.
    const std::string id = uuid4();
    EXPECT_EQ(alice->api("/calls/invite", nlohmann::json{{"to", "bob"}, {"id", id}})["state"],
              "ringing");
    const auto incoming = bob->api("/calls/state?video=jpeg-v1")["calls"];
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["caller_name"], "Alice");
    EXPECT_EQ(bob->api("/calls/control", nlohmann::json{{"id", id}, {"action", "accept"}})["state"],
              "active");

    const auto stop = std::make_shared<StopSignal>();
    calls::AudioWire sender(alice, stop);
    calls::AudioWire receiver(bob, stop);
    const std::string path = "/calls/audio?id=" + id;
    sender.exchange("POST", path + "&seq=0", std::string(800, 'a'));
    // With after=-1 the body is empty but the sequence is 0, the newest block. Asking after=0 next
    // therefore returns just block 1, with nothing lost between the two requests.
    const auto start = receiver.exchange("GET", path + "&after=-1");
    EXPECT_TRUE(start.body.empty());  // a new listener starts at the newest audio
    EXPECT_EQ(start.sequence, 0);
    sender.exchange("POST", path + "&seq=1", std::string(1600, 'b'));
    const auto heard = receiver.exchange("GET", path + "&after=0");
    EXPECT_EQ(heard.body, std::string(1600, 'b'));
    EXPECT_EQ(heard.sequence, 1);
    // Posts of 800 and 1600 bytes pass above, while 100 bytes are refused with VoiceRejected.
    EXPECT_THROW(sender.exchange("POST", path + "&seq=2", std::string(100, 'c')), VoiceRejected);

    alice->api("/calls/control", nlohmann::json{{"id", id}, {"action", "end"}});
    EXPECT_EQ(failure_message<std::exception>([&] { receiver.exchange("GET", path + "&after=1"); }),
              "Call ended");
    // The two directions differ once the call is over: the listener gets "Call ended", but a late
    // post is accepted without an exception, so a sender with one more block in hand doesn't fail.
    EXPECT_NO_THROW(sender.exchange("POST", path + "&seq=3", std::string(800, 'd')));

    // The number is the largest signed 64-bit value, so no item is too new for the first page. One
    // item under a limit of 50 leaves nothing more to fetch.
    const auto history = bob->api("/history/calls?before=9223372036854775807&limit=50&peer=alice");
    ASSERT_EQ(history["items"].size(), 1u);
    EXPECT_EQ(history["items"][0]["reason"], "Ended by Alice");
    EXPECT_EQ(history["has_more"], false);
}

TEST_F(OnlineTest, VideoFramesTravelOnlyInTheNegotiatedEpoch) {
    start();
    server->add_user("alice", PASSWORD);
    server->add_user("bob", PASSWORD);
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    const std::string id = uuid4();
    alice->api("/calls/invite", nlohmann::json{{"to", "bob"}, {"id", id}});
    bob->api("/calls/control", nlohmann::json{{"id", id}, {"action", "accept"}});
    alice->api("/calls/state?video=jpeg-v1");
    bob->api("/calls/state?video=jpeg-v1");
    // The opening request has no id or epoch of its own yet, so it sends "" and 0. Bob must return
    // the pair from the reply for his accept to match, and the frames then use the epoch from the
    // accept.
    const auto asked = alice->api(
        "/calls/video-control",
        nlohmann::json{
            {"id", id}, {"action", "video-request"}, {"request_id", ""}, {"epoch", 0}})["video"];
    const auto agreed =
        bob->api("/calls/video-control", nlohmann::json{{"id", id},
                                                        {"action", "video-accept"},
                                                        {"request_id", asked["request_id"]},
                                                        {"epoch", asked["epoch"]}})["video"];
    ASSERT_EQ(agreed["mode"], "video");
    const std::string epoch = std::to_string(agreed["epoch"].get<int>());

    // Sends the request directly instead of through api(), because the test needs the raw status
    // and the sequence header. The query argument starts with the epoch value itself, as the
    // target ends in "epoch=".
    const auto frame_exchange = [&](const std::shared_ptr<Connection>& conn,
                                    const std::string& method, const std::string& query,
                                    const std::string& frame) {
        const auto link = conn->open();
        server_client::Request request;
        request.method = method;
        request.target = "/calls/video?id=" + id + "&epoch=" + query;
        request.headers = {{"Authorization", "Bearer " + conn->token()},
                           {"Content-Type", "image/jpeg"}};
        request.body = frame;
        std::string body;
        // The body may come in several pieces, so they are appended. The callback holds a
        // reference to body, which has to live until send() returns.
        request.on_body = [&body](std::string_view piece) { body.append(piece); };
        const auto head = link->send(request);
        return std::make_tuple(head.status, body, head.header("X-Video-Sequence"));
    };
    const std::string jpeg = "\xFF\xD8\xFF\xE0 pretend frame \xFF\xD9";
    EXPECT_EQ(std::get<0>(frame_exchange(alice, "POST", epoch + "&seq=0", jpeg)), 200);
    // Unlike audio, where after=-1 returns nothing yet, a video listener gets the current frame at
    // once.
    const auto [status, frame, sequence] = frame_exchange(bob, "GET", epoch + "&after=-1", "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(frame, jpeg);
    EXPECT_EQ(sequence, "0");
    // The 9 is appended as text, so an epoch of 1 would become 19: a number nobody agreed on,
    // answered with 409.
    EXPECT_EQ(std::get<0>(frame_exchange(bob, "GET", epoch + "9&after=-1", "")), 409);
}

TEST_F(OnlineTest, PublishedReleasesAreServedWithoutSignIn) {
    start();
    const auto conn = connection();  // no token, as from the login window
    EXPECT_EQ(conn->api("/updates/latest"), nlohmann::json({{"available", false}}));

    const std::string installer = "MZ" + random_bytes(300000);
    write_text(folder / "Setup.EXE", installer);
    // Published while the server runs; the next request must already see it, with no restart.
    server->admin({"publish", server->home().string(), (folder / "Setup.EXE").string(), "0.10.0"});
    const auto latest = conn->api("/updates/latest");
    EXPECT_EQ(latest["available"], true);
    EXPECT_EQ(latest["version"], "0.10.0");
    EXPECT_EQ(latest["sha256"], sha256_hex(installer));
    EXPECT_EQ(latest["size"], installer.size());

    // A release is fetched by its SHA-256 instead of a file id, from the path in the last
    // argument, and needs no accept step.
    conn->download(latest["sha256"], folder / "setup.exe", {}, "/updates/download");
    EXPECT_EQ(read_text(folder / "setup.exe"), installer);
    // A digest of the right length that matches no release gives the same message as a file not
    // yet accepted.
    EXPECT_EQ(failure_message<std::exception>([&] {
                  conn->download(std::string(64, '0'), folder / "x.exe", {}, "/updates/download");
              }),
              "Download unavailable; accept file first");
}

}  // namespace
}  // namespace elmavor
