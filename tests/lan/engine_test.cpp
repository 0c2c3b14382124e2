/*
 * Exercises the LAN engine in two groups. The store tests open engines on temporary homes and
 * check what stays on disk, what history returns and which events reach the shared queue. The
 * lifecycle tests bind real ports and follow an engine through start, failed start, discovery and
 * close. Order matters in these: a port requested as 0 is known only after start, and a closed
 * engine cannot be started again.
 */
#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/uuid.h"
#include "elmavor/platform/network.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;
using testing::Node;
namespace fs = std::filesystem;

// A message record as another device would send it. The nonce doubles as the id, and the sender
// has 64 characters, the length of an engine's own id. Passing the same nonce with another body
// gives a duplicate that can be told from the first.
json received(const std::string& nonce, const std::string& body = "hi") {
    return {{"id", nonce},      {"nonce", nonce},       {"sender", std::string(64, 'a')},
            {"body", body},     {"created", 1.5},       {"file_id", nullptr},
            {"recipient", "*"}, {"sender_name", "Desk"}};
}

TEST(EngineStore, FirstStartCreatesIdentityAndStoreAndLaterStartsReuseThem) {
    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    std::string first_id;
    {
        auto engine = std::make_shared<Engine>(home.path(), events, "desk");
        first_id = engine->id();
        EXPECT_EQ(first_id.size(), 64u);
        EXPECT_EQ(engine->home(), home / "lan");
        EXPECT_TRUE(engine->pem().starts_with("-----BEGIN CERTIFICATE-----"));
        EXPECT_EQ(engine->port(), TCP_PORT);
        EXPECT_EQ(engine->udp_port(), UDP_PORT);
    }
    for (const char* file : {"device.crt", "device.key", "history.db"})
        EXPECT_TRUE(fs::exists(home / "lan" / file)) << file;
    auto again = std::make_shared<Engine>(home.path(), events, "desk");
    EXPECT_EQ(again->id(), first_id);
    // Neither creating the identity and store nor reopening them may put an event in the queue.
    EXPECT_EQ(events->size(), 0u);
}

TEST(EngineStore, UnreadableIdentityFailsConstruction) {
    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    fs::create_directories(home / "lan");
    // At first only the key file exists, then both files do, and neither content can be parsed.
    // Construction must fail in both states instead of replacing the files with a new identity.
    testing::write_text(home / "lan" / "device.key", "not a key");
    EXPECT_THROW(Engine(home.path(), events), InvalidValue);
    testing::write_text(home / "lan" / "device.crt", "not a certificate");
    EXPECT_THROW(Engine(home.path(), events), InvalidValue);
}

TEST(EngineStore, RecordStoresEachNonceOnceAndHistoryKeepsFirstStoredOrder) {
    Node node;
    const std::string first = uuid4(), second = uuid4();
    node->record(received(first));
    node->record(received(second));
    node->record(received(first, "changed"));  // already stored: nothing happens
    const auto events = node.events_now();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "lan-message");
    EXPECT_EQ(events[0].second, received(first));

    // Rewriting a record (as delivery does) keeps its place.
    node->db([&](Database& store) {
        // An UPDATE leaves the row where it is, so the rewritten record must still come first,
        // ahead of the second nonce.
        store.run("UPDATE history SET message = ? WHERE nonce = ?",
                  stored_json(received(first, "rewritten")), first);
    });
    const auto history = node->history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["body"], "rewritten");
    EXPECT_EQ(history[1]["nonce"], second);
    EXPECT_THROW(node->record(json{{"body", "no nonce"}}), InvalidValue);
}

// The INSERT has already run when the exception leaves the callback, so an empty history shows
// that db() undid it. The exception itself must still reach the caller.
TEST(EngineStore, FailedOperationLeavesNothingBehind) {
    Node node;
    EXPECT_THROW(node->db([](Database& store) {
        store.run("INSERT INTO history (nonce, message) VALUES (?, ?)", "n", "{}");
        throw InvalidValue("stop");
    }),
                 InvalidValue);
    EXPECT_TRUE(node->history().empty());
}

class EngineLifecycle : public ::testing::Test {
protected:
    void SetUp() override { ELMAVOR_REQUIRE_ISOLATED_NETWORK(); }
};

TEST_F(EngineLifecycle, PortZeroBecomesTheBoundPort) {
    Node node;
    node.start(false);
    EXPECT_GT(node->port(), 0);
    auto probe = platform::Socket::tcp();
    EXPECT_NO_THROW(probe.connect("127.0.0.1", node->port(), std::chrono::seconds(2)));
}

TEST_F(EngineLifecycle, TakenPortFailsStartAndLeavesNoSocketOpen) {
    // These sockets stay open until the test ends, which keeps both ports occupied. Binding to
    // port 0 lets the system pick free ones.
    auto taken_tcp = platform::Socket::tcp();
    taken_tcp.bind("0.0.0.0", 0);
    taken_tcp.listen(1);
    auto taken_udp = platform::Socket::udp();
    taken_udp.bind("0.0.0.0", 0);
    const int udp_port = taken_udp.local_port();

    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    // The UDP port is 0 here, so only the TCP bind can clash.
    auto tcp_clash = std::make_shared<Engine>(home.path(), events, "a", taken_tcp.local_port(), 0);
    try {
        tcp_clash->start();
        FAIL();
    } catch (const ConnectionError& error) {
        EXPECT_STREQ(error.what(), "Address already in use");
    }

    // The listener bound before the UDP port clashed is closed again.
    auto udp_clash = std::make_shared<Engine>(home.path(), events, "a", 0, udp_port);
    EXPECT_THROW(udp_clash->start(), ConnectionError);
    auto rebind = platform::Socket::tcp();
    EXPECT_NO_THROW(rebind.bind("0.0.0.0", udp_clash->port()));
    udp_clash->close();
}

TEST_F(EngineLifecycle, CloseEndsTheLoopsAndFreesThePorts) {
    // The number is chosen in advance because the test binds the same UDP port itself after the
    // close.
    const int udp_port = testing::free_udp_port();

    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    auto engine = std::make_shared<Engine>(home.path(), events, "a", 0, udp_port);
    engine->start();
    // Set by hand so that the check after close() shows the flag being cleared.
    engine->active = true;
    const int tcp_port = engine->port();
    const auto begin = std::chrono::steady_clock::now();
    engine->close();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_FALSE(engine->active);
    engine->close();  // a second close is harmless
    // Closing is final: the same engine refuses to start again.
    EXPECT_THROW(engine->start(), Failure);

    auto tcp = platform::Socket::tcp();
    EXPECT_NO_THROW(tcp.bind("0.0.0.0", tcp_port));
    auto udp = platform::Socket::udp();
    EXPECT_NO_THROW(udp.bind("0.0.0.0", udp_port));

    // Only the engine's own reference is left once its threads have ended.
    std::weak_ptr<Engine> watch = engine;
    engine.reset();
    // Threads that are just ending may still hold a reference for a moment, so this polls for up
    // to 400 x 5 ms = 2 s.
    for (int i = 0; i < 400 && !watch.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());
}

TEST_F(EngineLifecycle, StartNeedsSharedOwnershipAndCloseNeedsNoStart) {
    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    // This engine lives on the stack with no shared_ptr owning it, so start() must refuse.
    Engine bare(home.path(), events, "a", 0, 0);
    EXPECT_THROW(bare.start(), Failure);
    bare.close();
}

TEST_F(EngineLifecycle, DiscoveryLoopReadsAnnouncementsAndSkipsOversizedDatagrams) {
    const int udp_port = testing::free_udp_port();
    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    auto engine = std::make_shared<Engine>(home.path(), events, "listener", 0, udp_port);
    engine->start();  // inactive: discovery still listens

    Node other{"other"};
    other.start(false);  // its announcement needs a bound port
    auto sender = platform::Socket::udp();
    // The datagrams go out in a fixed order: 5000 blanks, the engine's own announcement, then the
    // other node's. Hearing the last one shows that the loop survived the first, and the single
    // peer found below shows that an engine does not list itself.
    const std::string oversized(5000, ' ');
    sender.send_to(oversized.data(), oversized.size(), "127.0.0.1", udp_port);
    const std::string own = engine->announcement();
    sender.send_to(own.data(), own.size(), "127.0.0.1", udp_port);
    const std::string raw = other->announcement();
    sender.send_to(raw.data(), raw.size(), "127.0.0.1", udp_port);
    bool heard = false;
    for (int i = 0; i < 200 && !heard; ++i) {
        heard = !engine->list_peers().empty();
        if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(heard);
    const auto peers = engine->list_peers(true);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, other->id());
    EXPECT_EQ(peers[0].ip, "127.0.0.1");
    engine->close();
}

}  // namespace
}  // namespace elmavor::lan
