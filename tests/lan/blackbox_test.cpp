// Two elmavor-lan processes in two network namespaces joined by a veth pair: they must find
// each other by real UDP broadcast and talk over real TLS, as two PCs on one switch would.
// The test makes the namespaces and removes them; it needs root.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "client.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/sqlite.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A pair of network namespaces "<base>-a" (10.231.7.1) and "<base>-b" (10.231.7.2).
class NamespacePair {
public:
    NamespacePair() {
        const std::string id = std::to_string(getpid());
        base = "elmavor-bb-" + id;
        const std::string veth_a = "eva" + id, veth_b = "evb" + id;
        const std::string a = base + "-a", b = base + "-b";
        ok = shell("ip netns add " + a) && shell("ip netns add " + b) &&
             shell("ip link add " + veth_a + " type veth peer name " + veth_b) &&
             shell("ip link set " + veth_a + " netns " + a) &&
             shell("ip link set " + veth_b + " netns " + b) &&
             shell("ip -n " + a + " addr add 10.231.7.1/24 brd + dev " + veth_a) &&
             shell("ip -n " + b + " addr add 10.231.7.2/24 brd + dev " + veth_b) &&
             shell("ip -n " + a + " link set " + veth_a + " up") &&
             shell("ip -n " + b + " link set " + veth_b + " up") &&
             shell("ip -n " + a + " link set lo up") && shell("ip -n " + b + " link set lo up");
    }
    ~NamespacePair() {
        shell("ip netns del " + base + "-a");  // takes the veth pair with it
        shell("ip netns del " + base + "-b");
    }
    std::string base;
    bool ok = false;
};

// One elmavor-lan process in a namespace.
std::unique_ptr<tool::ToolProcess> run_tool(const std::string& netns, const fs::path& home,
                                            const std::string& name) {
    return std::make_unique<tool::ToolProcess>(std::vector<std::string>{
        "ip", "netns", "exec", netns, ELMAVOR_LAN_TOOL, "--home", home.string(), "--name", name});
}

bool sees_online(tool::ToolProcess& tool, const std::string& id) {
    const json peers = tool.command({{"command", "peers"}}).value("result", json::array());
    for (const json& peer : peers) {
        if (peer["id"] == id && peer["online"] == true &&
            peer["ip"].get<std::string>().starts_with("10.231.7.")) {
            return true;
        }
    }
    return false;
}

bool find_each_other(tool::ToolProcess& a, tool::ToolProcess& b) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < 10s) {
        if (sees_online(a, b.ready["id"]) && sees_online(b, a.ready["id"])) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::vector<json> stored_with_nonce(tool::ToolProcess& tool, const std::string& nonce) {
    std::vector<json> out;
    for (const json& record : tool.command({{"command", "history"}}).value("result", json::array()))
        if (record["nonce"] == nonce) out.push_back(record);
    return out;
}

// Two PCs, each an elmavor-lan process with a home of its own in a namespace of its own.
class BlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (!net.ok) GTEST_SKIP() << "cannot create network namespaces with ip netns here";
    }
    // The program of PC "a" or "b", started (again) on its home.
    std::unique_ptr<tool::ToolProcess> start(const std::string& pc) {
        return run_tool(net.base + "-" + pc, homes / pc, pc == "a" ? "Alpha PC" : "Bravo PC");
    }
    // Both started and in LAN mode, each seen online by the other within 10 s.
    void start_both() {
        a = start("a");
        b = start("b");
        ASSERT_EQ(a->ready["event"], "ready");
        ASSERT_EQ(b->ready["event"], "ready");
        ASSERT_EQ(a->command({{"command", "activate"}})["ok"], true);
        ASSERT_EQ(b->command({{"command", "activate"}})["ok"], true);
        ASSERT_TRUE(find_each_other(*a, *b)) << "no discovery within 10 s";
    }

    NamespacePair net;
    testing::TempDir homes;
    std::unique_ptr<tool::ToolProcess> a, b;
};

TEST_F(BlackBox, TwoProgramsInTwoNetworksFindEachOtherAndDeliver) {
    // Found by broadcast within 10 s.
    ASSERT_NO_FATAL_FAILURE(start_both());
    const std::string a_id = a->ready["id"], b_id = b->ready["id"];

    // Messages both ways.
    const json to_b = a->command({{"command", "send"}, {"target", b_id}, {"text", "Hello B ë"}});
    ASSERT_EQ(to_b["ok"], true) << to_b.dump();
    EXPECT_EQ(to_b["result"]["queued"], false);
    auto got = b->event(
        "lan-message", [](const json& r) { return r["body"] == "Hello B ë"; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["sender"], a_id);
    EXPECT_EQ((*got)["sender_name"], "Alpha PC");
    const json to_a = b->command({{"command", "send"}, {"target", "*"}, {"text", "Hello room"}});
    ASSERT_EQ(to_a["ok"], true) << to_a.dump();
    got = a->event(
        "lan-message", [&](const json& r) { return r["sender"] == b_id; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["recipient"], "*");

    // Queued while B is stopped, delivered once it is back.
    b->stop();
    b.reset();
    const json queued = a->command({{"command", "send"}, {"target", b_id}, {"text", "while away"}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    EXPECT_EQ(queued["result"]["queued"], true);
    const std::string nonce = queued["result"]["nonce"];
    b = start("b");
    ASSERT_EQ(b->ready["id"], b_id);
    b->command({{"command", "activate"}});
    got = b->event(
        "lan-message", [&](const json& r) { return r["nonce"] == nonce; }, 20s);
    ASSERT_TRUE(got) << "queued message not delivered after the restart";
    const auto delivered = a->event(
        "lan-delivery", [&](const json& r) { return r["nonce"] == nonce; }, 5s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ((*delivered)["delivery"], "delivered");

    // A file, fetched by the device it was offered to.
    const fs::path source = homes / "photo.bin";
    {
        std::mt19937 random(7);
        std::string content(3 * 1048576 + 123, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        std::ofstream(source, std::ios::binary) << content;
    }
    const json offered =
        a->command({{"command", "offer"}, {"path", source.string()}, {"target", b_id}});
    ASSERT_EQ(offered["ok"], true) << offered.dump();
    const std::string file_id = offered["result"]["file_id"];
    got = b->event(
        "lan-message", [&](const json& r) { return r["file_id"] == file_id; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["filename"], "photo.bin");
    const fs::path saved = homes / "saved.bin";
    const json fetched =
        b->command({{"command", "download"}, {"message", *got}, {"destination", saved.string()}});
    ASSERT_EQ(fetched["ok"], true) << fetched.dump();
    EXPECT_EQ(sha256_file(saved), offered["result"]["sha"]);
    EXPECT_EQ(sha256_file(saved), sha256_file(source));
}

// What send and offer returned is kept, even when the program is killed the moment they
// return (no orderly close, nothing flushed by the process); and a message acknowledged
// before a kill is stored once, whatever is delivered again after it.
TEST_F(BlackBox, QueuedWorkSurvivesTheSenderBeingKilledAndArrivesOnce) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    const std::string b_id = b->ready["id"];

    // Delivered at once, then the sender is killed.
    const json delivered = a->command({{"command", "send"}, {"target", b_id}, {"text", "early"}});
    ASSERT_EQ(delivered["result"]["queued"], false) << delivered.dump();
    const std::string early = delivered["result"]["nonce"];
    kill(a->pid(), SIGKILL);
    a.reset();

    // Queued for a device that is away, then killed again.
    b->stop();
    b.reset();
    a = start("a");
    a->command({{"command", "activate"}});
    const fs::path source = homes / "notes.bin";
    std::ofstream(source, std::ios::binary) << std::string(70000, 'n');
    const json message = a->command({{"command", "send"}, {"target", b_id}, {"text", "late"}});
    const json offer =
        a->command({{"command", "offer"}, {"path", source.string()}, {"target", b_id}});
    ASSERT_EQ(message["result"]["queued"], true) << message.dump();
    ASSERT_EQ(offer["result"]["queued"], true) << offer.dump();
    kill(a->pid(), SIGKILL);
    a.reset();

    a = start("a");
    b = start("b");
    a->command({{"command", "activate"}});
    b->command({{"command", "activate"}});
    const auto got_offer = b->event(
        "lan-message", [&](const json& r) { return r["file_id"] == offer["result"]["file_id"]; },
        20s);
    ASSERT_TRUE(got_offer) << "the offer was lost with the killed sender";
    ASSERT_TRUE(b->event(
        "lan-message", [&](const json& r) { return r["nonce"] == message["result"]["nonce"]; }, 5s))
        << "the message was lost with the killed sender";
    const fs::path saved = homes / "saved.bin";
    const json fetched = b->command(
        {{"command", "download"}, {"message", *got_offer}, {"destination", saved.string()}});
    ASSERT_EQ(fetched["ok"], true) << fetched.dump();
    EXPECT_EQ(sha256_file(saved), sha256_file(source));

    ASSERT_TRUE(a->event(
        "lan-delivery", [&](const json& r) { return r["nonce"] == message["result"]["nonce"]; },
        5s));
    for (const std::string& nonce : {early, message["result"]["nonce"].get<std::string>()}) {
        EXPECT_EQ(stored_with_nonce(*b, nonce).size(), 1u) << nonce;
        const auto own = stored_with_nonce(*a, nonce);
        ASSERT_EQ(own.size(), 1u) << nonce;
        EXPECT_EQ(own[0]["delivery"], "delivered") << nonce;
    }
}

// What SQLite's own check says of a store file: "ok" when it is sound.
std::string integrity(const fs::path& file) {
    sqlite::Database store(file, "check", std::chrono::seconds(5));
    sqlite::Statement check = store.prepare("PRAGMA integrity_check");
    std::string out;
    while (check.step())
        out += check.text(0);
    return out;
}

TEST_F(BlackBox, MessagesSentWhileTheReceiverIsKilledArriveExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    const std::string b_id = b->ready["id"];

    // Each round, b is killed at some moment while a sends it ten messages, then started
    // again on the same home.
    std::vector<std::string> nonces;
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        const pid_t victim = b->pid();
        const auto delay = std::chrono::milliseconds(random() % 60);
        std::thread killer([victim, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(victim, SIGKILL);
        });
        for (int i = 0; i < 10; ++i) {
            const json sent =
                a->command({{"command", "send"},
                            {"target", b_id},
                            {"text", "round " + std::to_string(round) + " #" + std::to_string(i)}});
            ASSERT_EQ(sent["ok"], true) << sent.dump();
            nonces.push_back(sent["result"]["nonce"]);
        }
        killer.join();
        b->stop();
        b = start("b");
        ASSERT_EQ(b->ready["id"], b_id);
        b->command({{"command", "activate"}});
    }

    // Everything reaches b in the end, each message once.
    bool all_delivered = false;
    const auto waiting = Clock::now();
    while (!all_delivered && Clock::now() - waiting < 40s) {
        std::map<std::string, std::string> state;
        const json history = a->command({{"command", "history"}})["result"];
        for (const json& record : history)
            state[record["nonce"]] = record.value("delivery", "");
        all_delivered = std::all_of(nonces.begin(), nonces.end(),
                                    [&](const std::string& n) { return state[n] == "delivered"; });
        if (!all_delivered) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(all_delivered) << "messages still queued 40 s after the last restart";
    std::map<std::string, int> received;
    const json history = b->command({{"command", "history"}})["result"];
    for (const json& record : history)
        ++received[record["nonce"]];
    EXPECT_EQ(received.size(), nonces.size());
    for (const std::string& nonce : nonces)
        EXPECT_EQ(received[nonce], 1) << nonce;

    a->stop();
    b->stop();
    EXPECT_EQ(integrity(homes / "a" / "lan" / "history.db"), "ok");
    EXPECT_EQ(integrity(homes / "b" / "lan" / "history.db"), "ok");
}

}  // namespace
}  // namespace elmavor
