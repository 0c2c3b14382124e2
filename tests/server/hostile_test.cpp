// Hostile clients of the test server, speaking raw HTTP over TLS (or not even TLS): each
// gets its documented refusal, the server keeps serving everyone else, and its memory stays
// within a loose bound.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "elmavor/core/sha256.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/testserver/process.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using nlohmann::json;
using testing::RawClient;
using testing::RawReply;
using testing::resident_kib;
using testing::TempDir;
using testserver::TestServerProcess;
using namespace std::chrono_literals;

// Shared by both accounts; the log test also searches the server's output for it.
constexpr const char* PASSWORD = "correct horse battery";
// Growth of the server's resident memory that no hostile request here may cause; the
// requests themselves are 16 MiB or more.
constexpr long MEMORY_BOUND_KIB = 12 * 1024;

// Holds one server process for each test and talks to it through short-lived raw connections. The
// folder is declared before the server, so the server goes first when the test ends and its home
// still exists until then.
class HostileTest : public ::testing::Test {
protected:
    TempDir folder;
    std::unique_ptr<TestServerProcess> server;

    // Call this first in each test: the other helpers use `server` without checking it. It is not
    // done in SetUp because tests pass different command line options.
    void start(std::vector<std::string> options = {}) {
        server = std::make_unique<TestServerProcess>(folder / "home", std::move(options));
        server->add_user("alice", PASSWORD);
        server->add_user("bob", PASSWORD);
    }

    // One request on a connection of its own, closed on return. An empty result means that the
    // request could not be sent or no reply came; a failed connection throws from the RawClient
    // constructor instead. `from` is the loopback address the client connects from, which matters
    // where the server counts connections by address.
    std::optional<RawReply> exchange(const std::string& request,
                                     const std::string& from = "127.0.0.1") const {
        RawClient client(server->port(), RawClient::Layer::tls, from);
        if (!client.send(request)) return std::nullopt;
        return client.reply();
    }
    // Gives 0 when there was no reply, which matches no HTTP status, so a comparison then fails
    // instead of passing by accident.
    int status(const std::string& request) const {
        const auto reply = exchange(request);
        return reply ? reply->status : 0;
    }
    // Throws on failure, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::string token(const std::string& user) const {
        const json login = {{"username", user}, {"password", PASSWORD}};
        const auto reply = exchange(RawClient::request("POST", "/login", "", login.dump()));
        if (!reply || reply->status != 200) throw std::runtime_error("no sign-in");
        return json::parse(reply->body)["token"];
    }
    // A complete header line with its CRLF, so it can be put straight into a hand-written head.
    static std::string bearer(const std::string& token) {
        return "Authorization: Bearer " + token + "\r\n";
    }
    // Someone else is still answered while the hostile client does its worst.
    void expect_serving(const std::string& from = "127.0.0.1") const {
        // A failed ASSERT leaves this helper but not the test that called it.
        const auto reply = exchange(RawClient::request("GET", "/health"), from);
        ASSERT_TRUE(reply.has_value()) << "the server stopped answering";
        EXPECT_EQ(reply->status, 200);
    }
    // Meaningful as a difference: tests take it before and after the load and compare the growth.
    long memory() const { return resident_kib(server->pid()); }
    // Reads the table from the server's database file directly, while the server runs, to see what
    // was stored instead of what was answered.
    int devices() const {
        sqlite::Database db(server->home() / "server.db", "Database error", 5s);
        sqlite::Statement count(db, "SELECT COUNT(*) FROM devices");
        count.step();
        return static_cast<int>(count.integer(0));
    }
};

// A report nested far deeper than any stack could take it, on every endpoint that reads one.
TEST_F(HostileTest, DeeplyNestedBodiesAreRefused) {
    start();
    // 100,000 levels, yet just 200,000 bytes. The error text checked below confirms that the depth
    // is refused and not the size.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A member without the outer braces, so that the cases can place it inside their own objects.
    // The final brace closes the device object.
    const std::string device = R"("device": {"device_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "os": )" + deep + "}";
    const std::string alice = token("alice");
    struct Case {
        const char* path;
        std::string body;
        std::string headers;
    };
    // For /device the report is the whole body: everything up to the first brace of `device` is
    // cut and a new brace put in front, which leaves an object starting with "device_id". The
    // message case hides the nesting in a field that should be a string.
    const Case cases[] = {
        {"/register",
         R"({"username": "carol", "first_name": "Carol", "last_name": "King",
            "password": "a long enough password", )" +
             device + "}",
         ""},
        {"/login",
         R"({"username": "alice", "password": ")" + std::string(PASSWORD) + "\", " + device + "}",
         ""},
        {"/device", "{" + device.substr(device.find('{') + 1), bearer(alice)},
        {"/message", R"({"to": "bob", "body": "hi", "nonce": )" + deep + "}", bearer(alice)},
    };
    for (const Case& c : cases) {
        const auto reply = exchange(RawClient::request("POST", c.path, c.headers, c.body));
        ASSERT_TRUE(reply.has_value()) << c.path;
        EXPECT_EQ(reply->status, 400) << c.path;
        EXPECT_EQ(json::parse(reply->body)["error"], "The request is nested too deeply") << c.path;
        expect_serving();
    }
    // No report was stored, not even from the login that carried the right password.
    EXPECT_EQ(devices(), 0);
    EXPECT_EQ(status(RawClient::request("POST", "/login", "",
                                        R"({"username": "carol", "password": "x"})")),
              401);  // the registration was refused whole
}

// The refusal comes as soon as the head is read: no body byte has been sent yet.
TEST_F(HostileTest, BodiesWithoutAFitLengthAreRefusedBeforeTheyAreRead) {
    // Taken before the table is built: requests with a valid token show that the length is checked
    // for signed-in users too.
    start();
    const std::string alice = bearer(token("alice"));
    struct Case {
        std::string head;
        int status;
    };
    // A missing length gives 411, and chunked encoding does not replace it. Too large a length
    // gives 413, and two cases sit one byte past their limit: 4194305 is 4 MiB plus one for
    // /register, 2147483649 is 2 GiB plus one for /upload.
    const Case cases[] = {
        {"POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n", 411},
        {"POST /message HTTP/1.1\r\nHost: x\r\n" + alice + "\r\n", 411},
        {"POST /upload?to=bob&name=a.bin HTTP/1.1\r\nHost: x\r\n" + alice + "\r\n", 411},
        {"POST /register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"POST /register HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413},
        {"POST /calls/audio?id=x&seq=0 HTTP/1.1\r\nHost: x\r\n" + alice +
             "Content-Length: 9999999999\r\n\r\n",
         413},
        {"POST /upload?to=bob&name=a.bin HTTP/1.1\r\nHost: x\r\n" + alice +
             "Content-Length: 2147483649\r\n\r\n",
         413},
    };
    // Just the head is sent, so a server that waited for the body would not answer. Afterwards it
    // must close the connection, because any body bytes that followed would otherwise be read as
    // the next request.
    for (const Case& c : cases) {
        RawClient client(server->port());
        ASSERT_TRUE(client.send(c.head));
        const auto reply = client.reply();
        ASSERT_TRUE(reply.has_value()) << c.head;
        EXPECT_EQ(reply->status, c.status) << c.head;
        EXPECT_TRUE(client.closed_within(5s)) << c.head;
    }

    // A client that streams on regardless is cut off, and the server does not keep it.
    const long before = memory();
    // Up to 48 MiB is pushed after a head that is already refused. The loop ends at the first
    // failed send, which is the expected way out and no error. This client stays open during the
    // checks below, so memory held for its connection would still be counted.
    RawClient client(server->port());
    client.send("POST /register HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string chunk(1 << 20, '[');
    for (int i = 0; i < 48 && client.send(chunk); ++i) {
    }
    expect_serving();
    EXPECT_LT(memory() - before, MEMORY_BOUND_KIB);
}

// A request line or header block without end: the server stops reading at its limit.
TEST_F(HostileTest, EndlessHeadsAreCutOffAtTheirLimit) {
    start();
    struct Case {
        std::string start;
        char filler;
        int status;
    };
    // The first overruns the request line, the second a single header line. The third sends bare
    // newlines, which are malformed instead of too long and so get 400.
    const Case cases[] = {
        {"GET /poll?after=", '7', 414},
        {"GET /health HTTP/1.1\r\nX-Filler: ", 'a', 431},
        {"GET /health HTTP/1.1\r\n", '\n', 400},  // lines that never end in CRLF
    };
    for (const Case& c : cases) {
        const long before = memory();
        RawClient client(server->port());
        // The server answers at its limit and drops the rest unread; the reply waits.
        client.send(c.start);
        const std::string chunk(1 << 20, c.filler);
        // At most 16 MiB for each case. A failed send just means that the server has closed its
        // side.
        for (int i = 0; i < 16 && client.send(chunk); ++i) {
        }
        // Read after the flood on purpose: the answer sent at the limit has to survive the unread
        // data that follows it.
        const auto reply = client.reply();
        ASSERT_TRUE(reply.has_value()) << c.start;
        EXPECT_EQ(reply->status, c.status) << c.start;
        expect_serving();
        EXPECT_LT(memory() - before, MEMORY_BOUND_KIB) << c.start;
    }
    // Many short header lines are limited as a block.
    std::string many = "GET /health HTTP/1.1\r\n";
    // None of these lines is longer than 16 bytes, but together they come to about 30 kB, so a
    // limit on single lines alone would let them through.
    for (int i = 0; i < 2000; ++i)
        many += "X-Line-" + std::to_string(i) + ": a\r\n";
    EXPECT_EQ(status(many + "\r\n"), 431);
    // A request line at the limit still passes.
    EXPECT_EQ(status(RawClient::request("GET", "/health?" + std::string(8000, 'a'))), 200);
}

// An upload's length must be a plain decimal number; so must any request's.
TEST_F(HostileTest, LengthsThatAreNotPlainDigitsAreRefused) {
    start();
    const std::string alice = bearer(token("alice"));
    // An empty value counts as malformed, not as missing, so it gives 400 and not 411. A sign, an
    // exponent, a hexadecimal prefix or a comma is refused as well, even where a lenient number
    // parser would stop early and accept the digits before it.
    for (const char* length : {"abc", "1e3", "12 34", "-1", "+5", "0x10", "", "1,2"}) {
        RawClient client(server->port());
        ASSERT_TRUE(client.send("POST /upload?to=bob&name=a.bin HTTP/1.1\r\nHost: x\r\n" + alice +
                                "Content-Length: " + length + "\r\n\r\n"));
        const auto reply = client.reply();
        ASSERT_TRUE(reply.has_value()) << length;
        EXPECT_EQ(reply->status, 400) << length;
    }
    // Two lengths that disagree leave it open where the body ends, so the request is refused
    // instead of one being chosen.
    EXPECT_EQ(status("POST /message HTTP/1.1\r\nHost: x\r\n" + alice +
                     "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"),
              400);
    // The same token still works on a well-formed request, so the refusals above came from the
    // lengths.
    EXPECT_EQ(status(RawClient::request("POST", "/message", alice,
                                        R"({"to": "bob", "body": "still fine"})")),
              200);
    // No offer was made by any of them.
    const std::string bob = bearer(token("bob"));
    const auto poll = exchange(RawClient::request("GET", "/poll?after=0", bob));
    ASSERT_TRUE(poll.has_value());
    // The one entry is the text message just sent.
    EXPECT_EQ(json::parse(poll->body)["messages"].size(), 1u);
}

// Follows an empty file through its whole path: upload, acceptance by the recipient, download.
// Without a stated length of 0 a client could not tell an empty file from a connection that broke
// off.
TEST_F(HostileTest, AnEmptyDownloadSaysItsLength) {
    start();
    const std::string alice = bearer(token("alice"));
    const std::string bob = bearer(token("bob"));
    const auto sent = exchange(RawClient::request("POST", "/upload?to=bob&name=empty.txt", alice));
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->status, 200) << sent->body;
    const std::string id = json::parse(sent->body)["file_id"];
    EXPECT_EQ(status(RawClient::request("POST", "/file-decision", bob,
                                        json{{"id", id}, {"decision", "accepted"}}.dump())),
              200);
    const auto download = exchange(RawClient::request("GET", "/download?id=" + id, bob));
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->header("content-length"), "0");
    // The digest header is present for an empty file too and holds the SHA-256 of no bytes.
    EXPECT_EQ(download->header("x-sha256"), sha256_hex(""));
}

// Every stage a connection can go silent in ends within the idle time-out.
TEST_F(HostileTest, SilentConnectionsAreClosed) {
    // One second keeps the test short; the clients below wait up to five for the close.
    start({"--idle-timeout", "1"});
    const std::string alice = bearer(token("alice"));
    // From here each client stops at a later stage: before TLS, inside the handshake, after it,
    // inside the head, inside a body, inside an upload, and after a complete exchange.
    RawClient no_tls(server->port(), RawClient::Layer::tcp);
    RawClient half_handshake(server->port(), RawClient::Layer::tcp);
    // The length is given because the text contains a zero byte; without it the string would end
    // after three bytes.
    half_handshake.send(std::string("\x16\x03\x01\x00\xC8\x01", 6));  // a hello that never ends
    RawClient no_request(server->port());
    RawClient half_head(server->port());
    half_head.send("GET /poll?after=0 HTTP/1.1\r\nHost: x\r\n");
    RawClient half_body(server->port());
    // Announces 100 bytes and sends 6, so the server is left waiting for the rest.
    half_body.send("POST /message HTTP/1.1\r\nHost: x\r\n" + alice +
                   "Content-Length: 100\r\n\r\n{\"to\":");
    RawClient half_upload(server->port());
    half_upload.send("POST /upload?to=bob&name=a.bin HTTP/1.1\r\nHost: x\r\n" + alice +
                     "Content-Length: 100000\r\n\r\nabc");
    // A kept-alive connection must also end once it has been idle for too long, though its request
    // was answered in full.
    RawClient kept(server->port());
    kept.send(RawClient::request("GET", "/health"));
    ASSERT_TRUE(kept.reply().has_value());

    // The clients have been idle side by side, so checking them one after another does not add up
    // their time-outs.
    for (RawClient* client :
         {&no_tls, &half_handshake, &no_request, &half_head, &half_body, &half_upload, &kept}) {
        EXPECT_TRUE(client->closed_within(5s));
    }
    expect_serving();
}

TEST_F(HostileTest, ConnectionsArePerAddressBounded) {
    start({"--connections-per-address", "8"});
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(
            std::make_unique<RawClient>(server->port(), RawClient::Layer::tls, "127.0.0.2"));
    // The ninth from that address is closed at once, before any handshake.
    RawClient ninth(server->port(), RawClient::Layer::tcp, "127.0.0.2");
    // Plain TCP, because a TLS client would already fail in its constructor when the server closes
    // the connection.
    EXPECT_TRUE(ninth.closed_within(5s));
    expect_serving("127.0.0.3");
    // Destroying the client closes its connection and frees one place.
    held.pop_back();
    // Once one is gone, its address may connect again.
    bool served = false;
    // The server may take a moment to notice the close, so the request is repeated with 20 ms
    // pauses, at most 50 times. Until a place is free, the connection attempt may throw, which
    // here just means another try.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        try {
            served = exchange(RawClient::request("GET", "/health"), "127.0.0.2").has_value();
        } catch (const std::runtime_error&) {
        }
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

// Connections that are kept open — persistent audio channels between their exchanges,
// TCP connections that never start TLS — take no thread that other requests need.
TEST_F(HostileTest, HeldConnectionsLeaveRoomForOthers) {
    start();
    const std::string alice = bearer(token("alice"));
    const std::string bob = bearer(token("bob"));
    const std::string id = "5d0f7b8e-6a5c-4f3e-9d2b-1c0a9e8f7d6c";
    // The call has to be offered and accepted first, or the audio channels below would not report
    // it as active.
    ASSERT_EQ(status(RawClient::request("POST", "/calls/invite", alice,
                                        json{{"to", "bob"}, {"id", id}}.dump())),
              200);
    ASSERT_EQ(status(RawClient::request("POST", "/calls/control", bob,
                                        json{{"id", id}, {"action", "accept"}}.dump())),
              200);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 80; ++i) {
        auto channel = std::make_unique<RawClient>(server->port(), RawClient::Layer::tls,
                                                   i % 2 ? "127.0.0.2" : "127.0.0.3");
        ASSERT_TRUE(channel->send(
            RawClient::request("GET", "/calls/audio?id=" + id + "&after=-1", i % 2 ? alice : bob)));
        held.push_back(std::move(channel));
    }
    // The replies are read but the connections stay in `held`, idle between exchanges as in a real
    // call.
    for (auto& channel : held) {
        const auto reply = channel->reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header("x-voice-state"), "active");
    }
    for (int i = 0; i < 80; ++i)
        held.push_back(
            std::make_unique<RawClient>(server->port(), RawClient::Layer::tcp, "127.0.0.4"));

    const auto sent = exchange(
        RawClient::request("POST", "/message", alice, R"({"to": "bob", "body": "through"})"));
    ASSERT_TRUE(sent.has_value()) << "no answer while connections are held";
    EXPECT_EQ(sent->status, 200);
}

// A team connecting at once fits in the listen queue: every connection completes its TCP
// handshake even while the server takes none of them.
TEST_F(HostileTest, TheListenQueueHoldsATeam) {
    start();
    // Stops the process so that it cannot accept anything. The kernel goes on completing
    // handshakes for the listening socket until its queue is full, which is what this test
    // measures.
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    std::vector<int> sockets;
    for (int i = 0; i < 200; ++i) {
        // Non-blocking, so connect returns at once and the handshakes proceed side by side; a
        // blocking connect would hang on the first one that finds the queue full.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        sockets.push_back(fd);
    }
    int established = 0;
    // One deadline shared by all sockets, so the whole wait is about two seconds even if many of
    // them never connect.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (const int fd : sockets) {
        pollfd entry{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int error = 0;
        socklen_t length = sizeof error;
        // Poll reports a failed connection as ready too, so SO_ERROR tells the two apart. Past the
        // deadline the wait becomes zero, which still counts connections that are already
        // complete; a negative value would wait forever.
        if (::poll(&entry, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            ++established;
        }
    }
    ::kill(server->pid(), SIGCONT);
    // The server was resumed first, and nothing between stopping and resuming it can end the test
    // early, so it is not left suspended.
    for (const int fd : sockets)
        ::close(fd);
    EXPECT_EQ(established, 200);
    expect_serving("127.0.0.2");
}

// Neither the request log nor the server's output shows a password, token, body or query.
TEST_F(HostileTest, TheLogAndOutputHoldNoSecrets) {
    start({"--verbose"});
    // The local name hides the helper function, hence `this->`.
    const std::string token = this->token("alice");
    const std::string body = "the body that nobody may read";
    EXPECT_EQ(status(RawClient::request("POST", "/message", bearer(token),
                                        json{{"to", "bob"}, {"body", body}}.dump())),
              200);
    // The following requests cover different ways into the log: a normal query, a request line
    // that is refused as too long, a failed sign-in and a nested report.
    EXPECT_EQ(status(RawClient::request("GET", "/poll?after=0&secret-query", bearer(token))), 200);
    EXPECT_EQ(
        status(RawClient::request("GET", "/poll?after=" + std::string(9000, '1'), bearer(token))),
        414);
    EXPECT_EQ(status(RawClient::request("POST", "/login", "", R"({"username": "alice",
        "password": "a wrong password here"})")),
              401);
    // Just some reply is required here; what matters is whether the host name in the body reaches
    // the output.
    RawClient nested(server->port());
    nested.send(RawClient::request("POST", "/device", bearer(token),
                                   R"({"hostname": "secret-host", "x": )" + std::string(40, '[') +
                                       std::string(40, ']') + "}"));
    ASSERT_TRUE(nested.reply().has_value());

    std::string log;
    for (const auto& line : server->requests())
        log += line + "\n";
    const std::string output = server->error_output();
    // Shows first that requests are recorded in both places; otherwise empty output would pass all
    // the searches below.
    EXPECT_NE(log.find("POST /message 200"), std::string::npos) << log;
    EXPECT_NE(output.find("POST /message 200"), std::string::npos) << output;
    // "secret" covers both the query and the host name, and "after=" catches any query that was
    // logged with its path.
    for (const std::string& secret : {std::string(PASSWORD), std::string("a wrong password"), token,
                                      body, std::string("secret"), std::string("after=")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace elmavor
