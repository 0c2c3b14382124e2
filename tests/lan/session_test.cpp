/*
 * Exercises LAN requests between devices over real loopback connections, from the requester's side
 * and from the receiver's. A session runs in a fixed order: connect, TLS, a hello carrying a
 * challenge, one request signed over that challenge, then a reply or a bare close. The base
 * fixture runs two nodes that know each other; the derived one replaces the requester with
 * hand-made requests, so a test can bend a single field and see what the receiver stores. For the
 * requester's own checks, scripted fake receivers play the other end. Results are read from
 * replies, stored history and emitted events, which have to agree.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/signature.h"
#include "failures.h"
#include "lan_support.h"
#include "memory_stream.h"
#include "stdin_feed.h"

namespace elmavor::lan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Device;
using testing::failure_message;
using testing::FakeReceiver;
using testing::Node;
using testing::of_kind;
using testing::repeat;
namespace fs = std::filesystem;

// Takes the base by value, so a shared literal can be reused for the next case. Keys in changes
// replace those of the same name at the top level and new ones are added; null leaves the base as
// it is, because update() throws on a value that is not an object.
json merged(json value, const json& changes) {
    if (!changes.is_null()) value.update(changes);
    return value;
}

// Two running nodes, built anew for each test because GoogleTest constructs a fixture per test; no
// history or event carries over from one test to the next.
class SessionTest : public ::testing::Test {
protected:
    // The network requirement stands before the first start(), ahead of anything that listens.
    // Introductions come after both starts and are made once per direction, since tests address b
    // from a and read names on both sides.
    void SetUp() override {
        ELMAVOR_REQUIRE_ISOLATED_NETWORK();
        a.start();
        b.start();
        introduce(a, b);
        introduce(b, a);
    }
    Node a{"alpha"};
    Node b{"bravo"};
};

TEST_F(SessionTest, DirectMessageIsStoredByTheReceiverAndMarkedDeliveredBySender) {
    const std::string nonce = uuid4();
    // Lower bound for the record's creation time. Both nodes live in this process and read the
    // same clock, so no allowance for skew is needed.
    const double before = now_seconds();
    // A false "queued" says the message went out during the call, which is why b can be inspected
    // at once without polling. The parentheses around the json value are needed: the preprocessor
    // does not treat braces as grouping, so the inner comma would split the macro's arguments.
    EXPECT_EQ(a->send(b->id(), "Hello ë 👋", nonce), (json{{"queued", false}}));

    const auto got = of_kind(b.events_now(), "lan-message");
    ASSERT_EQ(got.size(), 1u);
    const json& record = got[0];
    EXPECT_EQ(record["id"], nonce);
    EXPECT_EQ(record["nonce"], nonce);
    EXPECT_EQ(record["sender"], a->id());
    EXPECT_EQ(record["sender_name"], "alpha");
    EXPECT_EQ(record["recipient"], b->id());
    EXPECT_EQ(record["body"], "Hello ë 👋");
    EXPECT_TRUE(record["file_id"].is_null());
    EXPECT_GE(record["created"].get<double>(), before);
    // Delivery state is the sender's bookkeeping. It is absent from b's record, while a's copy
    // carries it.
    EXPECT_FALSE(record.contains("delivery"));
    EXPECT_EQ(b->history(), std::vector<json>{record});

    // The sender reports its message twice, first as queued and then with the outcome, in that
    // order. History holds a single row equal to the second event, so the stored record was
    // updated in place and not added again.
    const auto events = a.events_now();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "lan-message");
    EXPECT_EQ(events[0].second["delivery"], "queued");
    EXPECT_EQ(events[1].first, "lan-delivery");
    EXPECT_EQ(events[1].second["delivery"], "delivered");
    const auto own = a->history();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], events[1].second);
    EXPECT_EQ(own[0]["sender_name"], "alpha");
    EXPECT_EQ(own[0]["recipient"], b->id());
}

TEST_F(SessionTest, DuplicateDeliveryIsStoredOnceAndAcknowledgedEachTime) {
    // One payload object serves both requests, so they carry the same nonce, which is what makes
    // the second a duplicate. It is still answered with ok: a sender that missed the first answer
    // can repeat the request without creating a second record.
    const json payload = testing::message_payload("twice");
    EXPECT_EQ(a->request(b.as_peer(), "message", payload), (json{{"ok", true}}));
    EXPECT_EQ(a->request(b.as_peer(), "message", payload), (json{{"ok", true}}));
    EXPECT_EQ(of_kind(b.events_now(), "lan-message").size(), 1u);
    EXPECT_EQ(b->history().size(), 1u);
}

TEST_F(SessionTest, RequesterChecksTheReceiverIdentityBeforeSendingAnything) {
    // This node is not started; it is here to supply a valid device id that differs from b's.
    Node c{"charlie"};
    Peer impostor = b.as_peer();
    impostor.id = c->id();  // c's id, but b answers at that address
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { a->request(impostor, "message", testing::message_payload("x")); }),
              "LAN device identity mismatch; nothing sent");
    EXPECT_TRUE(b->history().empty());

    // The id is b's true one here, so the address range is the sole reason left for refusing.
    Peer far = b.as_peer();
    far.ip = "8.8.8.8";
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { a->request(far, "message", testing::message_payload("x")); }),
              "LAN mode accepts private IPv4 peers only");
}

TEST_F(SessionTest, InactiveReceiverClosesAtOnceAndRefusesAfterTheSignatureCheck) {
    b->active = false;
    // The time limit tells a prompt close from a request that merely ran into a timeout; the
    // exception alone would not show the difference.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(a->request(b.as_peer(), "message", testing::message_payload("x")),
                 ConnectionError);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    // A session accepted while active, whose request arrives after LAN mode was left.
    b->active = true;
    Device x;
    // The order matters: the session is opened while b is active, because the hello with its
    // challenge is needed to build the request, and b is switched off before that request is sent.
    // The body is correctly signed for this session, so the missing reply comes from b's state and
    // not from a bad signature.
    auto session = testing::open_session(b);
    b->active = false;
    const json body = testing::body_for(x, b->id(), session.challenge(), "message",
                                        testing::message_payload("late"));
    EXPECT_EQ(session.exchange(testing::signed_request(body, x)), std::nullopt);
    EXPECT_TRUE(b->history().empty());
    EXPECT_TRUE(b.events_now().empty());
}

TEST_F(SessionTest, AcceptLoopOutlivesAMomentWithoutFreeDescriptors) {
    // While the process has no descriptor to spare, accepting fails; the connection waits
    // in the backlog, and the loop must still be there once descriptors are free again.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
    // Created before the limit drops, since the socket takes a descriptor of its own. Connecting
    // it later needs no new one, and the kernel completes the connection in the backlog without b
    // accepting it.
    platform::Socket waiting = platform::Socket::tcp();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup() returns the lowest unused number, so everything below it is in use. The limit is one
    // more than the highest number allowed: if dup gives 12, a limit of 12 permits 0 to 11, all
    // taken, and no further descriptor can be opened.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = saved;
    // Lowers just the soft limit. The hard limit keeps its value, which lets an unprivileged
    // process raise the soft one again afterwards.
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    bool connected = true;
    // A failure is noted in a flag instead of leaving the test here, so that the saved limit is
    // put back before anything is asserted about the connection. Otherwise the rest of the process
    // would run without free descriptors.
    try {
        waiting.connect("127.0.0.1", b->port(), 2s);
    } catch (const platform::SocketError&) {
        connected = false;
    }
    std::this_thread::sleep_for(1500ms);  // the accept loop meets the failure
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    waiting.close();

    bool accepted = false;
    // A Failure uses up one of three tries. The request below then goes further than this
    // handshake: it shows that sessions are still served to the end.
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        try {
            accepted = TlsStream::connect("127.0.0.1", b->port(), 2s) != nullptr;
        } catch (const Failure&) {
        }
    }
    ASSERT_TRUE(accepted) << "the accept loop has ended";
    EXPECT_EQ(a->request(b.as_peer(), "message", testing::message_payload("after")),
              (json{{"ok", true}}));
}

// A connection to `to` from `address` (any 127.x address) that never starts TLS, or that
// completes the TLS handshake and then says nothing.
struct Holder {
    // Members are destroyed in reverse order, so the TLS object is freed while the descriptor is
    // still open. SSL_set_fd does not take ownership of the descriptor; the socket stays its owner
    // and closes it.
    platform::Socket socket;
    ssl::SslPtr tls;
};
// Binding the client end to a chosen loopback address makes one process look like several
// neighbours to b; port 0 lets the kernel pick a free port. The connection stays open as long as
// the returned Holder lives.
Holder hold(const Node& to, const std::string& address, bool handshake) {
    Holder out;
    out.socket = platform::Socket::tcp();
    out.socket.bind(address, 0);
    out.socket.connect("127.0.0.1", to->port(), 2s);
    if (handshake) {
        // Built on first use and shared by later calls for the life of the process. Peer
        // verification is off, so the handshake goes through with whatever certificate b presents.
        static SSL_CTX* const context = [] {
            SSL_CTX* made = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
            return made;
        }();
        // Blocking mode lets the single SSL_connect call run to the end. On a non-blocking socket
        // it could return early, asking to be called again, and the expectation below would fail.
        out.socket.set_blocking(true);
        out.tls.reset(SSL_new(context));
        SSL_set_fd(out.tls.get(), static_cast<int>(out.socket.native()));
        EXPECT_EQ(SSL_connect(out.tls.get()), 1) << "no TLS session from " << address;
    }
    return out;
}

// Whether `to` closes a new connection from `address` at once, with nothing sent.
bool closed_at_once(const Node& to, const std::string& address) {
    // No handshake is started, so a TLS server has nothing to answer. The socket then becomes
    // readable because b closed it, and receive returns 0 for the end of the stream. A connection
    // that b keeps open makes the wait run out after 2 s and gives false.
    Holder probe = hold(to, address, false);
    char byte;
    return probe.socket.wait(false, 2s) && probe.socket.receive(&byte, 1) == 0;
}

TEST_F(SessionTest, SessionSlotsAreSharedBetweenAddresses) {
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "silent after the hello" : "silent before TLS");
        // Local to the loop body, so the connections of the first round are closed before the
        // second round opens its own.
        std::vector<Holder> holders;
        for (int i = 0; i < ADDRESS_SLOTS; ++i)
            holders.push_back(hold(b, "127.0.0.2", handshake));
        std::this_thread::sleep_for(300ms);  // let the accept loop hand each to a session
        for (Holder& holder : holders) {
            // (After a handshake the hello is there to read.)
            if (!handshake) {
                // Readable at this stage would mean closed, as b has nothing to send before TLS
                // begins. A wait of 0 ms just looks at the present state.
                EXPECT_FALSE(holder.socket.wait(false, 0ms)) << "a holder was closed";
            }
        }
        // One address never holds more than its share, even with slots free.
        EXPECT_TRUE(closed_at_once(b, "127.0.0.2"));

        for (const char* address : {"127.0.0.3", "127.0.0.4"}) {
            for (int i = 0; i < ADDRESS_SLOTS; ++i)
                holders.push_back(hold(b, address, handshake));
        }
        // Three addresses with a full share each must fill the slots exactly. This ties the two
        // constants together: if one of them changes, the list of addresses above has to change
        // with it, or the checks below would run with slots still free.
        ASSERT_EQ(holders.size(), static_cast<std::size_t>(SESSION_SLOTS));
        std::this_thread::sleep_for(300ms);
        // Every slot is taken: an address with its share gets none, another address gets the
        // slot of a session that has not yet sent its request.
        EXPECT_TRUE(closed_at_once(b, "127.0.0.3"));
        EXPECT_EQ(a->request(b.as_peer(), "message", testing::message_payload("past them")),
                  (json{{"ok", true}}));
    }

    // Their slots come back once they close.
    bool served = false;
    // Closing the holders does not free their slots at that very moment; b's sessions have to
    // notice it first. So the request is repeated up to 50 times with 20 ms pauses, about a second
    // of waiting. A ConnectionError counts as not served yet, while other exceptions fail the
    // test.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        try {
            served = a->request(b.as_peer(), "message", testing::message_payload("after"))
                         .value("ok", false);
        } catch (const ConnectionError&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(SessionTest, SilentConnectionsReopenedAtOnceNeverKeepAMessageOut) {
    // With one address the per-address share holds the neighbour back. Three addresses together
    // can claim every slot, so the message gets through by displacing a silent session.
    for (const int addresses : {1, 3}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        // A neighbour keeps fifty connections open that never send a byte, and opens a new
        // one as soon as b closes one.
        std::atomic<bool> done = false;
        std::atomic<int> opened = 0;
        // The thread works on locals captured by reference, so it must be joined before they go
        // out of scope. Its own limit of 20 s ends the loop even if the flag is not set.
        std::thread neighbour([&] {
            std::vector<platform::Socket> held(50);
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!done && std::chrono::steady_clock::now() < end) {
                for (std::size_t i = 0; i < held.size(); ++i) {
                    // Default sockets are not valid, so the first round opens all fifty. Later
                    // rounds reopen those that b has closed or whose last connect failed.
                    bool open = held[i].valid();
                    try {
                        if (open && held[i].wait(false, 0ms)) open = false;  // closed by b
                        if (!open) {
                            const std::string address =
                                "127.0.0." + std::to_string(2 + i % addresses);
                            // The address comes from the index: with three addresses, i = 0, 1, 2,
                            // 3 gives last numbers 2, 3, 4, 2; with one it is 2 throughout. The
                            // assignment replaces the closed socket, and the counter below is
                            // reached only when connect did not throw.
                            held[i] = platform::Socket::tcp();
                            held[i].bind(address, 0);
                            // A reused port can meet b's side of an earlier connection
                            // still closing, and its first SYN is lost: try again soon.
                            held[i].connect("127.0.0.1", b->port(), 100ms);
                            ++opened;
                        }
                    } catch (const platform::SocketError&) {
                        held[i] = platform::Socket();  // tried again on the next round
                    }
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        // Gives the neighbour time to occupy b before the message is sent; without it the message
        // might arrive before there is any competition.
        std::this_thread::sleep_for(500ms);
        const std::string nonce = uuid4();
        const auto begin = std::chrono::steady_clock::now();
        a->send(b->id(), "through them", nonce);
        // The first send may end in the queue, so its result is not checked and each poll flushes
        // the queue to try again. Looking for this round's nonce keeps a message stored in the
        // previous round from counting.
        const bool arrived = testing::eventually(
            [&] {
                a->flush_queue();
                const auto history = b->history();
                return !history.empty() && history.back()["nonce"] == nonce;
            },
            5s);
        const auto waited = std::chrono::steady_clock::now() - begin;
        done = true;
        // Joined before the expectations, so the count of opened connections is final when it is
        // read. Filling the fifty places accounts for 50 of them; the 51st is the first that
        // needed a close by b.
        neighbour.join();
        EXPECT_TRUE(arrived) << "the message has not arrived within 5 s";
        EXPECT_LT(waited, 5s);
        EXPECT_GT(opened.load(), 50);  // b closed and the neighbour reopened some
    }
}

// A peer that speaks the protocol by hand to the receiver b.
class HostileClient : public SessionTest {
protected:
    struct Outcome {
        // Empty when b ended the session without sending a packet, which is how a refusal looks
        // from outside.
        std::optional<json> reply;
        std::vector<json> stored;  // what b stored because of it
    };
    // Runs one whole session. The request is built by a callback because the challenge it must be
    // signed over is known only after the hello. New records are found by position: with 2 rows
    // before and 3 after, the one at index 2 belongs to this attempt. The count is taken afresh on
    // each call, so a test may clear the history in between.
    Outcome attempt(const std::function<json(const std::string& challenge)>& make) {
        const std::size_t before = b->history().size();
        auto session = testing::open_session(b);
        EXPECT_EQ(session.hello["receiver"], b->id());
        // Exactly two fields, the receiver and the challenge. The challenge is 64 lowercase hex
        // digits, the text form of 32 bytes.
        EXPECT_EQ(session.hello.size(), 2u);
        EXPECT_EQ(session.challenge().size(), 64u);
        EXPECT_EQ(session.challenge().find_first_not_of("0123456789abcdef"), std::string::npos);
        Outcome out;
        out.reply = session.exchange(make(session.challenge()));
        const auto history = b->history();
        out.stored.assign(history.begin() + static_cast<std::ptrdiff_t>(before), history.end());
        // Stored records and announced ones must match. Over several attempts in one test this
        // works because events_now hands out an event once, leaving the next call with the new
        // ones.
        EXPECT_EQ(of_kind(b.events_now(), "lan-message"), out.stored);
        return out;
    }
    // A correctly signed request by x with the given action and payload.
    std::function<json(const std::string&)> signed_by_x(const std::string& action,
                                                        const json& payload) {
        // The action and payload are copied into the closure, since it is kept in case tables and
        // runs after this call has returned. x and b are reached through the fixture, which
        // outlives those tables.
        return [=, this](const std::string& challenge) {
            return testing::signed_request(
                testing::body_for(x, b->id(), challenge, action, payload), x);
        };
    }
    // Neither device is introduced to b. x signs most requests, and y provides a second, equally
    // valid identity for mixing ids, certificates and keys.
    Device x;
    Device y;
};

json offer_payload(const json& file_changes, bool room = false) {
    // A complete offer that b accepts, with fresh ids on each call so that no two count as
    // duplicates. An empty {} for file_changes arrives as json null and changes nothing. The
    // digest has merely the right shape; no content stands behind it.
    json file = {
        {"id", uuid4()}, {"name", "report.pdf"}, {"size", 10}, {"sha", std::string(64, 'e')}};
    if (!file_changes.is_null()) file.update(file_changes);
    json payload = {{"body", "File offered: report.pdf"}, {"nonce", uuid4()}, {"file", file}};
    if (room) payload["room"] = true;
    return payload;
}

TEST_F(HostileClient, RefusedRequestsStoreNothingAndGetNoReply) {
    using Make = std::function<json(const std::string&)>;
    const auto body = [&](const std::string& challenge, const json& changes) {
        json out =
            testing::body_for(x, b->id(), challenge, "message", testing::message_payload("hello"));
        // body(c, {}) passes null, not an empty object, and update() would throw on it.
        if (!changes.is_null()) out.update(changes);
        return out;
    };
    json no_body = testing::message_payload("x");
    no_body.erase("body");
    json no_nonce = testing::message_payload("x");
    no_nonce.erase("nonce");
    struct Case {
        const char* what;
        Make make;
    };
    // The message cases depart in one respect from a request that b would accept, so a refusal can
    // be traced to that point. Limits are probed one step beyond: 8001 characters of text, 181 of
    // file name, 2147483649 bytes of size. The next test accepts 8000, 180 and 2147483648.
    const Case cases[] = {
        {"sender is not the certificate's device",
         [&](auto& c) {
             // The change is made before signing, so the signature is valid. What fails is the
             // match between the sender and the certificate.
             return testing::signed_request(body(c, {{"sender", y.id}}), x);
         }},
        {"recipient is another device",
         [&](auto& c) {
             return testing::signed_request(body(c, {{"recipient", x.id}}), x);
         }},
        {"challenge of another session",
         [&](auto& c) {
             return testing::signed_request(body(c, {{"nonce", std::string(64, '0')}}), x);
         }},
        {"salt shorter than the largest",
         [&](auto& c) { return testing::signed_request(body(c, {}), x, nullptr, 32); }},
        {"certificate of another device",
         [&](auto& c) {
             // Sender and certificate agree on y here; only the signature, made with x's key, does
             // not fit.
             return testing::signed_request(body(c, {{"sender", y.id}}), x, &y.pem);
         }},
        {"signature over other bytes",
         [&](auto& c) {
             json request = testing::signed_request(body(c, {}), x);
             request["body"]["name"] = "changed after signing";
             return request;
         }},
        {"signature not strict Base64",
         [&](auto& c) {
             json request = testing::signed_request(body(c, {}), x);
             std::string text = request["signature"];
             // A lenient decoder would skip the line break and arrive at the right signature
             // bytes. Refusal therefore shows that the text itself must be strict Base64.
             request["signature"] = text.substr(0, 100) + "\n" + text.substr(100);
             return request;
         }},
        {"signature missing",
         [&](auto& c) {
             json request = testing::signed_request(body(c, {}), x);
             request.erase("signature");
             return request;
         }},
        {"certificate not PEM",
         [&](auto& c) {
             json request = testing::signed_request(body(c, {}), x);
             request["certificate"] = "-----BEGIN CERTIFICATE-----\nAAAA\n";
             return request;
         }},
        {"body not an object",
         [&](auto& c) {
             json request = testing::signed_request(body(c, {}), x);
             request["body"] = "message";
             return request;
         }},
        {"message of 8001 characters",
         signed_by_x("message", testing::message_payload(std::string(8001, 'x')))},
        {"empty message", signed_by_x("message", testing::message_payload(""))},
        {"message body not a text",
         signed_by_x("message", merged(testing::message_payload("x"), {{"body", 5}}))},
        {"message without body", signed_by_x("message", no_body)},
        {"message without nonce", signed_by_x("message", no_nonce)},
        {"nonce not a UUID",
         signed_by_x("message", testing::message_payload("x", false, "not-a-uuid"))},
        {"payload not an object", signed_by_x("message", "hello")},
        {"file offer in a room message", signed_by_x("message", offer_payload({}, true))},
        {"file name ending in a slash", signed_by_x("message", offer_payload({{"name", "docs/"}}))},
        {"file name of 181 characters",
         signed_by_x("message", offer_payload({{"name", std::string(181, 'n')}}))},
        {"file name with a control character",
         signed_by_x("message", offer_payload({{"name", "a\x01.txt"}}))},
        {"file name not a text", signed_by_x("message", offer_payload({{"name", 12}}))},
        {"file size 2147483649", signed_by_x("message", offer_payload({{"size", 2147483649LL}}))},
        {"negative file size", signed_by_x("message", offer_payload({{"size", -1}}))},
        {"file size as text", signed_by_x("message", offer_payload({{"size", "10"}}))},
        {"file id not a UUID", signed_by_x("message", offer_payload({{"id", "x"}}))},
        {"file not an object",
         signed_by_x("message", merged(testing::message_payload("x"), {{"file", "report.pdf"}}))},
        {"unknown action", signed_by_x("delete", testing::message_payload("x"))},
        {"download of nothing offered", signed_by_x("download", {{"id", uuid4()}})},
    };
    // Each case gets its own session, as a refusal ends the one it happened in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = attempt(c.make);
        EXPECT_EQ(outcome.reply, std::nullopt) << c.what;
        EXPECT_TRUE(outcome.stored.empty()) << c.what;
    }
}

TEST_F(HostileClient, AcceptedEdgesAndHowTheRecordIsMade) {
    // Hex digits without hyphens, in capitals. The cast to unsigned char is required because
    // toupper is undefined for negative values other than EOF. The record must keep this spelling
    // for both id and nonce, without bringing it to a standard form.
    const std::string upper = [] {
        std::string text = uuid_hex(uuid4());
        for (char& ch : text)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }();
    struct Case {
        const char* what;
        json payload;
        std::function<void(const json& record)> check;
        // Device name put into the signed body. Null removes the field altogether, and cases that
        // leave it out send "hand".
        json name = "hand";
    };
    // Lengths count characters, not bytes: "é" takes two bytes in UTF-8, so 8000 of them make
    // 16000 bytes and still pass. File names are cut to the part after the last slash or backslash
    // before they are measured, which is why "dir\" plus 180 characters is accepted. A device name
    // that is too long is shortened, 60 to 48, and not refused.
    const Case cases[] = {
        {"8000 characters", testing::message_payload(repeat("é", 8000)),
         [](const json& r) { EXPECT_EQ(r["body"].get<std::string>().size(), 16000u); }},
        {"room message", testing::message_payload("all", true),
         [](const json& r) { EXPECT_EQ(r["recipient"], "*"); }},
        {"nonce in capitals without hyphens", testing::message_payload("x", false, upper),
         [&](const json& r) {
             EXPECT_EQ(r["nonce"], upper);
             EXPECT_EQ(r["id"], upper);
         }},
        {"name with backslashes and parent steps",
         offer_payload({{"name", "..\\docs\\report.pdf"}}),
         [](const json& r) { EXPECT_EQ(r["filename"], "report.pdf"); }},
        {"name with slashes", offer_payload({{"name", "../../etc/passwd"}}),
         [](const json& r) { EXPECT_EQ(r["filename"], "passwd"); }},
        {"name of 180 characters", offer_payload({{"name", "dir\\" + repeat("é", 180)}}),
         [](const json& r) { EXPECT_EQ(r["filename"], repeat("é", 180)); }},
        {"empty file", offer_payload({{"size", 0}}),
         [](const json& r) { EXPECT_EQ(r["size"], 0); }},
        {"largest file", offer_payload({{"size", 2147483648LL}, {"sha", "as sent"}}),
         [&](const json& r) {
             EXPECT_EQ(r["size"], 2147483648LL);
             // The digest text is taken over as it came; its form is not a condition for storing
             // the offer.
             EXPECT_EQ(r["sha"], "as sent");
             EXPECT_EQ(r["state"], "pending");
             EXPECT_EQ(r["recipient"], b->id());
             EXPECT_EQ(r["sender"], x.id);
             EXPECT_TRUE(r["file_id"].is_string());
         }},
        {"no device name", testing::message_payload("x"),
         [](const json& r) { EXPECT_EQ(r["sender_name"], "Device"); }, nullptr},
        {"long device name", testing::message_payload("x"),
         [](const json& r) { EXPECT_EQ(r["sender_name"], std::string(48, 'n')); },
         std::string(60, 'n')},
    };
    for (const Case& c : cases) {
        const Outcome outcome = attempt([&](const std::string& challenge) {
            // The name is set or removed before signing, so the signature covers the body in its
            // final form.
            json body = testing::body_for(x, b->id(), challenge, "message", c.payload);
            if (c.name.is_null()) {
                body.erase("name");
            } else {
                body["name"] = c.name;
            }
            return testing::signed_request(body, x);
        });
        EXPECT_EQ(outcome.reply, (json{{"ok", true}})) << c.what;
        // Must be an ASSERT, because the check below reads the first element.
        ASSERT_EQ(outcome.stored.size(), 1u) << c.what;
        c.check(outcome.stored[0]);
    }
}

TEST_F(HostileClient, ReplayOfAnEarlierSessionsRequestIsRefused) {
    json captured;
    const Outcome first = attempt([&](const std::string& challenge) {
        captured = testing::signed_request(
            testing::body_for(x, b->id(), challenge, "message", testing::message_payload("once")),
            x);
        return captured;
    });
    ASSERT_EQ(first.stored.size(), 1u);
    // With the history emptied, the replayed nonce is no longer known as a duplicate. The refusal
    // must then come from the challenge, which belongs to the first session and not to this one.
    b->db([](Database& store) { store.run("DELETE FROM history"); });
    const Outcome replay = attempt([&](const std::string&) { return captured; });
    EXPECT_EQ(replay.reply, std::nullopt);
    EXPECT_TRUE(replay.stored.empty());
}

TEST_F(HostileClient, AKnownCertificateStillNeedsItsOwnKeysSignature) {
    // x's certificate is known to the receiver after one good request; its text with y's
    // signature, or y's certificate claiming to be x, is refused all the same.
    ASSERT_EQ(attempt(signed_by_x("message", testing::message_payload("first"))).stored.size(), 1u);
    // Sender and certificate are both x's, but y's key made the signature. Having seen x's
    // certificate before must not replace the check of the signature.
    const Outcome forged = attempt([&](const std::string& challenge) {
        return testing::signed_request(
            testing::body_for(x, b->id(), challenge, "message", testing::message_payload("y")), y,
            &x.pem);
    });
    EXPECT_EQ(forged.reply, std::nullopt);
    EXPECT_TRUE(forged.stored.empty());
    // The reverse case: y's certificate and signature fit each other, yet the body names x as
    // sender.
    const Outcome claimed = attempt([&](const std::string& challenge) {
        return testing::signed_request(
            testing::body_for(x, b->id(), challenge, "message", testing::message_payload("y")), y);
    });
    EXPECT_EQ(claimed.reply, std::nullopt);
    EXPECT_TRUE(claimed.stored.empty());
    // The refusals have not spoiled x's standing with b, and y is accepted below as soon as it
    // names itself.
    const Outcome again = attempt(signed_by_x("message", testing::message_payload("second")));
    ASSERT_EQ(again.stored.size(), 1u);
    EXPECT_EQ(again.stored[0]["sender"], x.id);
    const Outcome other = attempt([&](const std::string& challenge) {
        return testing::signed_request(
            testing::body_for(y, b->id(), challenge, "message", testing::message_payload("y")), y);
    });
    ASSERT_EQ(other.stored.size(), 1u);
    EXPECT_EQ(other.stored[0]["sender"], y.id);
}

TEST_F(HostileClient, MalformedPacketsEndTheSession) {
    // A packet starts with a four-byte length, most significant byte first: 0, 1, 0, 1 reads as
    // 65536 + 1 = 65537. The explicit lengths given to std::string are needed because the literals
    // contain zero bytes, at which the plain constructor would stop.
    const std::string cases[] = {
        std::string("\0\0\0\x01{", 5),          // below the smallest packet
        std::string("\0\x01\0\x01", 4) + "{}",  // 65537: oversized, body never read
        testing::frame("{\"body\":"),           // not JSON
        testing::frame("[1,2,3]"),              // not an object
        testing::frame("\"signed\""),
    };
    for (const std::string& raw : cases) {
        auto session = testing::open_session(b);
        session.stream->write_all(raw.data(), raw.size());
        // b sends no error packet for these, so reading the answer meets the closed connection.
        EXPECT_THROW(read_packet(*session.stream), ConnectionError);
    }
    EXPECT_TRUE(b->history().empty());
}

TEST(ServeRequest, CertificateWithEncryptionHeadersAsksForNoPassphrase) {
    // PEM headers can mark any block as encrypted; a peer that sends such a "certificate"
    // must be refused without a passphrase prompt (which, with no terminal, reads standard
    // input: the command lines of elmavor-lan).
    testing::Node node;
    // The node is not started; serve() is called directly on a stream in memory. Active has to be
    // set by hand, or the refusal could come from the inactive state and not from the certificate.
    node->active = true;
    Device x;
    const std::string challenge(64, 'c');
    std::string pem = x.pem;
    // Goes in right after the BEGIN line, where PEM expects headers. The second line break at the
    // end makes the blank line that separates headers from data.
    pem.insert(
        pem.find('\n') + 1,
        "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    const json request = testing::signed_request(
        testing::body_for(x, node->id(), challenge, "message", testing::message_payload("x")), x,
        &pem);
    testing::MemoryStream stream(testing::frame(canonical(request)));
    // Puts a line on standard input that a passphrase prompt would consume; finding it untouched
    // afterwards shows that no prompt read it.
    testing::StdinFeed input("secret\n");
    EXPECT_THROW(node->serve(stream, challenge), InvalidValue);
    EXPECT_TRUE(input.untouched());
    EXPECT_TRUE(stream.output.empty());
    EXPECT_TRUE(node->history().empty());
}

TEST_F(SessionTest, IdentityMismatchSendsNoPacket) {
    bool requested = false;
    Peer expected;
    {
        // The inner scope destroys the fake receiver before the flag is read. Its script would run
        // on receiving a request, so a flag that is still false means the requester stopped at the
        // identity check.
        FakeReceiver fake([&](TlsStream&, const json&) { requested = true; });
        expected = fake.peer();
        expected.id = b->id();  // the entry names b, but another device answers there
        EXPECT_EQ(failure_message<InvalidValue>(
                      [&] { a->request(expected, "message", testing::message_payload("x")); }),
                  "LAN device identity mismatch; nothing sent");
    }
    EXPECT_FALSE(requested);
}

TEST_F(SessionTest, SignedRequestOnTheWire) {
    json seen;
    {
        FakeReceiver fake([&](TlsStream& stream, const json& request) {
            seen = request;
            // The additional field shows that the requester returns the whole reply and does not
            // reduce it to ok.
            packet(stream, {{"ok", true}, {"extra", 1}});
        });
        const json payload = testing::message_payload("wire ë");
        EXPECT_EQ(a->request(fake.peer(), "message", payload), (json{{"extra", 1}, {"ok", true}}));
        // The payload and the fake's id live in this inner scope, so they are parked in the
        // captured json for the comparisons below. These two keys were not part of what was sent.
        seen["expected_payload"] = payload;
        seen["fake_id"] = fake.device.id;
    }
    const json& body = seen["body"];
    // Equality covers the full set of fields, so an extra one would fail too. The body's nonce is
    // the challenge from the hello, separate from the message's own nonce inside the payload.
    EXPECT_EQ(body, (json{{"action", "message"},
                          {"name", "alpha"},
                          {"nonce", std::string(64, 'c')},
                          {"payload", seen["expected_payload"]},
                          {"recipient", seen["fake_id"]},
                          {"sender", a->id()}}));
    EXPECT_EQ(seen["certificate"], a->pem());
    const std::string signature = seen["signature"];
    // 344 Base64 characters stand for 256 bytes: 256 / 3 rounds up to 86 groups of 4 characters.
    EXPECT_EQ(signature.size(), 344u);
    const auto raw = base64_decode(signature);
    ASSERT_TRUE(raw);
    const auto certificate = ssl::certificate_from_pem(a->pem());
    // The signed bytes are rebuilt from the parsed body through canonical(), so the signature does
    // not depend on how the JSON was laid out in transit. The key is borrowed from the
    // certificate, which must stay alive during the call.
    EXPECT_TRUE(verify(X509_get0_pubkey(certificate.get()), canonical(body), *raw));
}

TEST_F(SessionTest, RequesterFailuresOnBadHellosAndReplies) {
    struct Case {
        const char* what;
        json hello;  // null: a correct one
        FakeReceiver::Script script;
        std::string message;
    };
    // The reply is captured by copy, as the script runs long after this helper has returned.
    const auto reply = [](json value) {
        return [value](TlsStream& stream, const json&) { packet(stream, value); };
    };
    // The ok field has to be JSON true: the number 1 fails like a missing field. A reason given in
    // "error" becomes the message; without one the general text is used.
    const Case cases[] = {
        {"hello names another receiver",
         {{"challenge", std::string(64, 'c')}, {"receiver", std::string(64, 'f')}},
         nullptr,
         "Wrong LAN receiver"},
        {"refused with a reason", nullptr, reply({{"ok", false}, {"error", "Busy"}}), "Busy"},
        {"ok missing", nullptr, reply({{"done", true}}), "LAN request failed"},
        {"ok not true", nullptr, reply({{"ok", 1}}), "LAN request failed"},
        {"closed without reply", nullptr, [](TlsStream&, const json&) {},
         "LAN connection interrupted"},
    };
    for (const Case& c : cases) {
        FakeReceiver fake(
            c.script ? c.script : [](TlsStream&, const json&) {}, c.hello);
        EXPECT_EQ(failure_message<Failure>(
                      [&] { a->request(fake.peer(), "message", testing::message_payload("x")); }),
                  c.message)
            << c.what;
    }
}

TEST_F(SessionTest, BadDownloadsLeaveNoFileUnderEitherName) {
    testing::TempDir folder;
    const fs::path destination = folder / "report.pdf";
    const std::string content(3000, 'r');
    const std::string sha = sha256_hex(content);
    // Sends the head as a framed packet and then the data as raw bytes, so the receiver of the
    // file relies on the announced size to know where it ends. Both are copied into the script,
    // which outlives the call.
    const auto download_reply = [](json head, std::string data) {
        return [head, data](TlsStream& stream, const json&) {
            packet(stream, head);
            stream.write_all(data.data(), data.size());
        };
    };
    struct Case {
        const char* what;
        FakeReceiver::Script script;
        std::string message;
    };
    const json ok = {{"ok", true}, {"name", "report.pdf"}};
    // The bad sizes are to be refused from the head alone; 2147483649 is one byte over 2 GiB. The
    // digest case sends the right length with the wrong sum, and the cut case announces 3000 bytes
    // but stops after 1500.
    const Case cases[] = {
        {"negative size", download_reply(merged(ok, {{"size", -1}, {"sha", sha}}), ""),
         "Invalid file size"},
        {"size over 2 GiB", download_reply(merged(ok, {{"size", 2147483649LL}, {"sha", sha}}), ""),
         "Invalid file size"},
        {"size as text", download_reply(merged(ok, {{"size", "3000"}, {"sha", sha}}), ""),
         "Invalid file size"},
        {"size missing", download_reply(merged(ok, {{"sha", sha}}), content), "Invalid file size"},
        {"digest differs",
         download_reply(merged(ok, {{"size", 3000}, {"sha", std::string(64, '0')}}), content),
         "LAN file integrity check failed"},
        {"stream cut halfway",
         download_reply(merged(ok, {{"size", 3000}, {"sha", sha}}), content.substr(0, 1500)),
         "LAN file interrupted; retry while sender is online"},
    };
    for (const Case& c : cases) {
        FakeReceiver fake(c.script);
        EXPECT_EQ(failure_message<Failure>([&] {
                      a->request(fake.peer(), "download", {{"id", uuid4()}}, destination);
                  }),
                  c.message)
            << c.what;
        // Looks at the whole folder and not just the destination, so a partial download left under
        // a temporary name would be found as well.
        EXPECT_TRUE(fs::is_empty(folder.path())) << c.what;
    }

    // A progress callback that stops the download (a user's cancel) leaves no file either,
    // and an existing destination as it was.
    testing::write_text(destination, "old");
    {
        FakeReceiver fake(download_reply(merged(ok, {{"size", 3000}, {"sha", sha}}), content));
        EXPECT_EQ(failure_message<Failure>([&] {
                      // Throws the first time progress is reported. The exception must come out of
                      // request() with its own message and not be turned into a connection error.
                      a->request(fake.peer(), "download", {{"id", uuid4()}}, destination,
                                 [](std::int64_t, std::int64_t) { throw Failure("Cancelled"); });
                  }),
                  "Cancelled");
    }
    // The old content survives, so the destination is not touched until a download has succeeded.
    // The count of one entry below rules out a leftover beside it.
    EXPECT_EQ(testing::read_text(destination), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A good download replaces an existing destination.
    FakeReceiver fake(download_reply(merged(ok, {{"size", 3000}, {"sha", sha}}), content));
    // The same reply as in the cancelled case, now without a callback to stop it: the content
    // replaces "old", and again a single file remains.
    a->request(fake.peer(), "download", {{"id", uuid4()}}, destination);
    EXPECT_EQ(testing::read_text(destination), content);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace elmavor::lan
