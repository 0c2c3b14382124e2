/*
 * Runs the client's Connection against a scripted TLS server on the loopback address and checks
 * both what goes over the wire and how failures surface as exception types and messages. The
 * fixture starts a server with a prepared answer, a test builds a Connection from that server's
 * URL and a pinned certificate file, makes a call, and then reads the recorded requests back from
 * the server. The answer has to be installed before the Connection is built, because the URL is
 * taken from the server running at that moment. A new answer means a new server, so its recorded
 * requests and connection count start again from nothing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "elmavor/core/errors.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/server_client/errors.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace elmavor::server_client {
namespace {

using elmavor::testing::json_reply;
using elmavor::testing::raw_reply;
using elmavor::testing::RecordedRequest;
using elmavor::testing::ScopedEnv;
using elmavor::testing::ScriptedPeer;
using elmavor::testing::ScriptedServer;
using Answer = std::function<std::string(const RecordedRequest&)>;

std::string reach_message(int port) {
    return "Cannot reach 127.0.0.1:" + std::to_string(port) +
           ". From outside the LAN use a public IP/DNS and verify router TCP "
           "forwarding/firewall. A LAN-only address cannot work over the Internet.";
}

// Adds prepared answers and Connection builders to the pinned-server fixture, whose folder,
// identity, pinned file and server it uses.
class ConnectionTest : public testing::PinnedServerTest {
protected:
    // Base members are built first, so the folder already exists here. With APPDATA pointing into
    // it, a sign-in puts its device id under this folder, where a test can read it back.
    ScopedEnv appdata{"APPDATA", folder.path().string()};

    // Presents the fixture's own identity unless another credential is given. The replacement
    // server is fully built before the assignment destroys the previous one, so the two hold
    // different ports, and a URL taken earlier no longer leads to a running server.
    void answer(Answer answer, const testserver::Credentials* presented = nullptr,
                std::initializer_list<const testserver::Credentials*> chain = {}) {
        server = std::make_unique<ScriptedServer>(
            testing::identity_of(presented ? *presented : identity, chain),
            [answer](ScriptedPeer& peer) {
                // The loop would serve many requests on one connection. A connection count equal
                // to the number of calls is therefore the client's doing, not forced by the
                // server.
                while (auto request = peer.read_request())
                    peer.write(answer(*request));
            });
    }
    // Captures by value, because the handler runs on server threads after this function has
    // returned.
    void answer_json(int status, std::string body) {
        answer([=](const RecordedRequest&) { return json_reply(status, body); });
    }
    // Reads the URL at the time of the call, so it must follow answer() or script().
    Connection connection(const std::filesystem::path& cert) const {
        return Connection(server->url(), cert);
    }
    Connection connection() const { return connection(pinned); }
};

// The pinned certificate names another host: only the pin decides, not the name.
TEST_F(ConnectionTest, BodylessGetCarriesOnlyHostBearerAndJsonType) {
    answer_json(200, R"({"service":"Elmavor"})");
    auto conn = connection();
    EXPECT_EQ(conn.api("/health")["service"], "Elmavor");
    conn.set_token("t0k3n");
    conn.api("/poll?after=7");

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        // The whole list is compared, order included, so an extra header such as User-Agent or
        // Accept that an HTTP library adds by itself fails the test.
        EXPECT_EQ(request.header_names(),
                  (std::vector<std::string>{"Host", "Authorization", "Content-Type"}));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_TRUE(request.body.empty());
    }
    // Without a token the header is still sent, with nothing after the scheme. The trailing space
    // can be checked because the scripted server strips leading spaces from a value and keeps
    // trailing ones.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer ");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t0k3n");
    EXPECT_EQ(requests[1].target, "/poll?after=7");
    EXPECT_EQ(server->connections(), 2);  // every call has a connection of its own
}

TEST_F(ConnectionTest, PayloadIsPostedAsJsonWithoutDeviceReport) {
    answer_json(200, R"({"ok":true})");
    const nlohmann::json message = {{"to", "bob"}, {"body", "Grüße"}, {"nonce", "n"}};
    // Passing a payload is what turns the call into a POST; the same function without one sends a
    // GET.
    connection().api("/message", message);

    const auto request = server->requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header_names(), (std::vector<std::string>{"Host", "Authorization",
                                                                "Content-Type", "Content-Length"}));
    // Compared after parsing, so it does not matter whether the non-ASCII letters travel as raw
    // UTF-8 or as JSON escapes.
    EXPECT_EQ(nlohmann::json::parse(request.body), message);
}

TEST_F(ConnectionTest, SignInAndRegistrationCarryTheDeviceReportWithTheSocketsAddress) {
    answer_json(200, R"({"token":"x"})");
    auto conn = connection();
    for (const char* path : {"/login", "/register"}) {
        SCOPED_TRACE(path);
        conn.api(path, nlohmann::json{{"username", "alice"}, {"password", "secret"}});
        // The ordered variant keeps the keys as they stand in the text. Plain nlohmann::json sorts
        // them, and the order check below would then say nothing about what was sent.
        const auto body = nlohmann::ordered_json::parse(server->requests().back().body);
        EXPECT_EQ(body["username"], "alice");
        std::vector<std::string> keys;
        for (const auto& item : body["device"].items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "hostname", "os", "architecture",
                                                  "cpu", "ram", "app_version", "local_ip"}));
        // The server listens on loopback, so the client's end of that socket has the loopback
        // address too.
        EXPECT_EQ(body["device"]["local_ip"], "127.0.0.1");
        EXPECT_EQ(body["device"]["device_id"],
                  testing::read_text(folder / "Elmavor" / "device-id.txt"));
    }
    // Here the report is the payload itself, so its keys stand at the top level rather than under
    // "device", and local_ip is expected in it as well.
    conn.api("/device", conn.device_info());
    const auto report = nlohmann::ordered_json::parse(server->requests().back().body);
    std::vector<std::string> keys;
    for (const auto& item : report.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "hostname", "os", "architecture", "cpu",
                                              "ram", "app_version", "local_ip"}));
    EXPECT_EQ(report["local_ip"], "127.0.0.1");
}

TEST_F(ConnectionTest, StatusRulesDecideTheFailureKindAndMessage) {
    struct Case {
        int status;
        const char* body;
        bool authentication;
        const char* message;  // null: the JSON parser's own message
    };
    // Of these statuses, 401 alone becomes an AuthenticationError. The server's "error" text is
    // used when it is a string in an object: the number 5 and the bare array both fall back to
    // "Request failed". The HTML body fails in the JSON parser, whose message wins over the
    // fallback even though the status is 500.
    const Case cases[] = {
        {401, "{}", true, "Request failed"},
        {401, R"({"error":"Session expired"})", true, "Session expired"},
        {403, R"({"error":"Not a member"})", false, "Not a member"},
        {404, R"({"error":5})", false, "Request failed"},
        {409, R"(["conflict"])", false, "Request failed"},
        {500, "<html>oops</html>", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer_json(c.status, c.body);
        try {
            connection().api("/me");
            ADD_FAILURE() << "succeeded";
        } catch (const AuthenticationError& error) {
            // Which handler runs shows the exception's type; the flag says whether that was the
            // right one for this status.
            EXPECT_TRUE(c.authentication);
            EXPECT_STREQ(error.what(), c.message);
        } catch (const InvalidValue& error) {
            EXPECT_FALSE(c.authentication);
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            } else {
                EXPECT_NE(std::string(error.what()), "Request failed");
                EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos);
            }
        }
    }
    // A success status other than 200 is accepted, and a reply need not be an object. The expected
    // value is an array, since an initializer list becomes an object only when it consists of
    // pairs that start with a string.
    answer_json(201, "[1,2]");
    EXPECT_EQ(connection().api("/anything"), nlohmann::json({1, 2}));
}

TEST_F(ConnectionTest, AnotherCertificateFailsWithTheVerificationMessage) {
    const auto other = testing::self_signed("elsewhere.example");
    answer([](const RecordedRequest&) { return json_reply(200, "{}"); }, &other);
    try {
        connection().api("/me");
        FAIL() << "succeeded";
    } catch (const CertificateError& error) {
        EXPECT_STREQ(error.what(), CERTIFICATE_MESSAGE);
    }
    // The handshake fails before any HTTP is sent, so neither the request nor its bearer token
    // reaches a server with the wrong certificate.
    EXPECT_TRUE(server->requests().empty());
}

// The presented certificate is issued for 127.0.0.1 by an authority that the system's own
// trust settings name; the connection still trusts nothing but its pin.
TEST_F(ConnectionTest, SystemTrustStoreIsNeverConsulted) {
    testserver::CertificateRequest authority_request;
    authority_request.common_name = "Trusted Root";
    authority_request.authority = true;
    const auto authority = testserver::issue(authority_request);
    testserver::CertificateRequest leaf_request;
    leaf_request.common_name = "127.0.0.1";
    leaf_request.ip_addresses = {"127.0.0.1"};
    leaf_request.dns_names = {"localhost"};
    leaf_request.issuer = &authority;
    const auto leaf = testserver::issue(leaf_request);
    const auto authority_file = testing::pin(folder, authority, "system-ca.crt");
    // OpenSSL looks at these two variables for its default trust locations. A client that loaded
    // those defaults would find the authority here and accept the leaf.
    ScopedEnv file("SSL_CERT_FILE", authority_file.string());
    ScopedEnv dir("SSL_CERT_DIR", folder.path().string());

    answer([](const RecordedRequest&) { return json_reply(200, "{}"); }, &leaf);
    // The first call pins the fixture's unrelated certificate and must fail. The second pins the
    // authority itself and succeeds, which shows that the chain is sound and that the pin alone
    // caused the first failure.
    EXPECT_THROW(connection().api("/me"), CertificateError);
    EXPECT_NO_THROW(connection(authority_file).api("/me"));
}

TEST_F(ConnectionTest, PinnedIntermediateOrLeafIsAnAnchorOfItsOwn) {
    testserver::CertificateRequest request;
    request.common_name = "Root";
    request.authority = true;
    const auto root = testserver::issue(request);
    // The request is reused: the authority flag stays set for the intermediate and is cleared for
    // the leaf. Each issuer is passed by pointer, so it must still exist when issue() runs.
    request.common_name = "Intermediate";
    request.issuer = &root;
    const auto intermediate = testserver::issue(request);
    request.common_name = "Leaf";
    request.authority = false;
    request.issuer = &intermediate;
    const auto leaf = testserver::issue(request);

    // The server is given the leaf and the intermediate but not the root, as is usual for a TLS
    // server.
    answer([](const RecordedRequest&) { return json_reply(200, "{}"); }, &leaf, {&intermediate});
    // With the intermediate or the leaf pinned, verification has to end at a certificate that is
    // not self-signed. A verifier that insists on reaching a root would pass the last round only.
    for (const auto* anchor : {&intermediate, &leaf, &root}) {
        SCOPED_TRACE(anchor->certificate_pem());
        EXPECT_NO_THROW(connection(testing::pin(folder, *anchor, "anchor.crt")).api("/me"));
    }
}

// Silent during the TLS set-up, or silent once the request has arrived.
TEST_F(ConnectionTest, CallsPathGivesUpAfterFourSecondsOfSilence) {
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "after the request" : "during the handshake");
        // With handshake false the server makes no TLS object, so the script holds a bare socket
        // and the client's first TLS message stays unanswered. With true it completes the set-up,
        // reads the request and then falls silent.
        script(
            [handshake](ScriptedPeer& peer) {
                if (!handshake || peer.read_request()) peer.hold();
            },
            handshake);
        auto conn = connection();
        const auto start = std::chrono::steady_clock::now();
        try {
            conn.api("/calls/state?video=jpeg-v1");
            ADD_FAILURE() << "succeeded";
        } catch (const TimeoutError& error) {
            EXPECT_EQ(error.what(), reach_message(server->port()));
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // The lower bound leaves 100 ms of slack under four seconds for timer rounding. The upper
        // one rules out a second attempt, which would bring the wait to about eight seconds.
        EXPECT_GE(waited, std::chrono::milliseconds(3900));
        EXPECT_LT(waited, std::chrono::milliseconds(5000));
    }
}

TEST_F(ConnectionTest, RefusedConnectionIsTranslated) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname then reads the
    // choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Bound but never listening: connections are refused, and while the test holds the port
    // no other program can take it.
    const int port = ntohs(address.sin_port);

    // Built by hand from the chosen port, because this test runs no scripted server.
    Connection conn("https://127.0.0.1:" + std::to_string(port), pinned);
    // A sign-in connects before it sends, to learn its own address: the same translation.
    for (const char* path : {"/me", "/login"}) {
        SCOPED_TRACE(path);
        // The path is wrapped in a string_view because comparing two char pointers would compare
        // addresses, not text. "/me" gets no payload and is sent as a GET.
        const auto payload = std::string_view(path) == "/login"
                                 ? std::optional<nlohmann::ordered_json>(nlohmann::ordered_json{
                                       {"username", "alice"}, {"password", "secret"}})
                                 : std::nullopt;
        try {
            conn.api(path, payload);
            ADD_FAILURE() << "succeeded";
        } catch (const RefusedError& error) {
            EXPECT_EQ(error.what(), reach_message(port));
        }
    }
    ::close(listener);
}

TEST_F(ConnectionTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    answer_json(200, "{}");
    // Had the client followed one of these settings, the call would go to port 9 instead of the
    // scripted server and fail. Lower-case, upper-case and catch-all names are set together
    // because HTTP libraries such as libcurl look at several of them.
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
    ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:9");
    ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
    EXPECT_NO_THROW(connection().api("/me"));
}

TEST_F(ConnectionTest, ServiceCheckWantsAnElmavorRegistrationServer) {
    struct Case {
        int status;
        const char* body;
        const char* failure;  // null: accepted
    };
    const char* not_registration = "This endpoint is not an Elmavor registration server";
    // Both fields have to fit: the service name exactly, and registration present and true. A 401
    // gives the advice about the endpoint here, not the sign-in failure that the same status
    // causes in api().
    const Case cases[] = {
        {200, R"({"service":"Elmavor","registration":true,"version":"0.9.0"})", nullptr},
        {200, R"({"service":"Elmavor","registration":false})", not_registration},
        {200, R"({"service":"Elmavor"})", not_registration},
        {200, R"({"service":"Other","registration":true})", not_registration},
        {401, "{}",
         "Registration endpoint check failed. Update the Server to v0.5 and verify this URL "
         "reaches Elmavor TCP 24444, not the Delquaro Relay port."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer_json(c.status, c.body);
        try {
            // An accepted reply is handed back whole, so fields that the check itself does not
            // need, such as the version, can be read from it.
            EXPECT_EQ(connection().check_service()["version"], "0.9.0");
            EXPECT_EQ(c.failure, nullptr);
        } catch (const InvalidValue& error) {
            ASSERT_NE(c.failure, nullptr);
            EXPECT_STREQ(error.what(), c.failure);
        }
    }
}

TEST_F(ConnectionTest, UnreadableOrEmptyCertificateFileIsRefused) {
    testing::write_text(folder / "empty.crt", "no certificate here\n");
    for (const char* name : {"missing.crt", "empty.crt"}) {
        SCOPED_TRACE(name);
        // The constructor throws by itself, before any call is made, so the URL needs no listener.
        // The first file does not exist; the second can be read but holds no certificate.
        EXPECT_THROW(Connection("https://127.0.0.1:1", folder / name), InvalidValue);
    }
}

// The raw connection that streams and the audio relay use.
TEST_F(ConnectionTest, RawConnectionKeepsAliveAndShutsDownFromAnotherThread) {
    script([](ScriptedPeer& peer) {
        while (auto request = peer.read_request()) {
            if (request->target == "/hold") {
                peer.hold();
                return;
            }
            peer.write(json_reply(200, "{}"));
        }
    });
    // The Connection is a temporary that is gone after this statement, while the link goes on
    // being used.
    const auto link = connection().open();
    Request request;
    request.target = "/one";
    EXPECT_EQ(link->send(request).status, 200);
    request.target = "/two";
    EXPECT_EQ(link->send(request).status, 200);
    // Both replies came over one TLS session, unlike api() without a link, which opens a
    // connection for each call.
    EXPECT_EQ(server->connections(), 1);

    std::thread closer([&] {
        // The delay gives the main thread time to block in send() on a request that the server
        // will not answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        link->shutdown();
    });
    request.target = "/hold";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(link->send(request), ConnectionError);
    // The bound shows that the shutdown woke the waiting send.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Joined before the next send, so the shutdown has surely finished and the last check cannot
    // race with it.
    closer.join();
    EXPECT_THROW(link->send(request), ConnectionError);  // final
}

TEST_F(ConnectionTest, ReplyLengthThatIsNoNumberIsRecognised) {
    // One value has no digits at all, the other is a number but negative; neither may be taken as
    // a body size. The two body bytes are sent regardless, so the header alone is at fault.
    for (const char* length : {"abc", "-5"}) {
        SCOPED_TRACE(length);
        answer([length](const RecordedRequest&) {
            return raw_reply(200, {{"Content-Length", length}}, "{}");
        });
        Request request;
        EXPECT_THROW(connection().open()->send(request), InvalidLengthError);
    }
}

}  // namespace
}  // namespace elmavor::server_client
