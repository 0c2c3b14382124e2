/*
 * Feeds announcements to LAN engines and checks which are accepted, how the peer table in memory
 * and the devices table in the store follow them, and when a peer counts as online. Most tests
 * call announce() directly on an engine that is never started and move its clock by hand, so the
 * time limits are tested without waiting. A restart is played by opening a second engine on the
 * same home directory. The flood test alone uses started engines, real sockets and real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "elmavor/core/errors.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;
using testing::Node;
using testing::repeat;

const std::string ID_A(64, 'a');
const std::string ID_B(64, 'b');

// A well-formed announcement. Tests change single fields of it and pass it through canonical() to
// get the bytes of a datagram.
json announcement(const std::string& id = ID_A, const json& name = "Desk",
                  const json& port = 24445) {
    return {{"active", true}, {"app", "ElmavorLAN2"}, {"id", id}, {"name", name}, {"port", port}};
}

// Turns a small number into a valid id by padding it to 64 lower-case hex digits: 5 becomes 63
// zeros and a "5". The buffer has one more byte for the closing NUL.
std::string hex_id(int n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
}

// An engine that is never started (no socket) with a clock the test moves.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda reads the member through this, so a later change of clock is seen by the
        // engine at once.
        node->set_clock([this] { return clock; });
    }
    // Ids in the order of the peer table, which the tests rely on; with false, only those online
    // now.
    std::vector<std::string> ids(bool include_offline = true) const {
        std::vector<std::string> out;
        for (const auto& peer : node->list_peers(include_offline))
            out.push_back(peer.id);
        return out;
    }
    // Ids in the order the rows were last written: replacing a row gives it a new rowid, which
    // moves it to the end.
    std::vector<std::string> stored_ids() {
        return node->db([](Database& store) {
            std::vector<std::string> out;
            Statement rows = store.prepare("SELECT id FROM devices ORDER BY rowid");
            while (rows.step())
                out.push_back(rows.text(0));
            return out;
        });
    }
    // Declared before node, so it is still there while the engine that reads it is being
    // destroyed.
    double clock = 1000000.0;
    Node node{"self"};
};

// Runs one table of datagrams through the same engine. An accepted one must add exactly one peer,
// at the end of the list and with the source address; a refused one must leave the number of peers
// unchanged.
TEST_F(DiscoveryTest, AcceptanceRules) {
    using Make = std::function<std::string(const std::string& id)>;
    // Makes an announcement with one field replaced or removed. Key and value are captured by copy
    // because the returned function runs long after with() has returned.
    const auto with = [](const char* key, json value) -> Make {
        return [=](const std::string& id) {
            json out = announcement(id);
            // A discarded value stands for "remove the key". Null could not play that part, as an
            // active field of null is a case of its own.
            if (value.is_discarded()) {
                out.erase(key);
            } else {
                out[key] = value;
            }
            return canonical(out);
        };
    };
    const json removed = json(json::value_t::discarded);
    const Make plain = [](const std::string& id) { return canonical(announcement(id)); };
    const Make padded_to = [](const std::string& id) {
        json out = announcement(id);
        // The empty field goes in first so that its key, quotes and comma are counted. The
        // announcement is then 143 bytes long, and 2048 - 143 = 1905 one-byte letters bring it to
        // exactly 2048.
        out["pad"] = "";
        out["pad"] = std::string(2048 - canonical(out).size(), 'x');
        return canonical(out);
    };
    const Make padded_over = [&](const std::string& id) {
        std::string raw = padded_to(id);
        // The 7 is the length of the searched text, so the extra letter lands just inside the
        // padding: 2049 bytes that are still valid JSON.
        return raw.insert(raw.find("\"pad\":\"") + 7, "x");
    };

    struct Case {
        const char* what;
        Make make;
        std::string address;
        bool accepted;
    };
    const Case cases[] = {
        {"private source", plain, "192.168.1.20", true},
        {"global source", plain, "8.8.8.8", false},
        {"shared space source", plain, "100.64.0.1", false},
        {"2048 bytes", padded_to, "10.0.0.2", true},
        {"2049 bytes", padded_over, "10.0.0.2", false},
        {"array", [](auto&) { return std::string("[1,2]"); }, "10.0.0.2", false},
        {"number", [](auto&) { return std::string("42"); }, "10.0.0.2", false},
        {"bare text", [](auto&) { return std::string("\"ElmavorLAN2\""); }, "10.0.0.2", false},
        {"invalid UTF-8",
         [](const std::string& id) {
             // The bad bytes are put in after encoding, because canonical() throws on text that is
             // not UTF-8.
             std::string raw = canonical(announcement(id));
             return raw.replace(raw.find("Desk"), 4, "\xff\xfe");
         },
         "10.0.0.2", false},
        {"other app", with("app", "ElmavorLAN1"), "10.0.0.2", false},
        {"no active", with("active", removed), "10.0.0.2", false},
        {"active false", with("active", false), "10.0.0.2", false},
        {"active null", with("active", nullptr), "10.0.0.2", false},
        {"active 0", with("active", 0), "10.0.0.2", false},
        {"active empty text", with("active", ""), "10.0.0.2", false},
        {"active empty list", with("active", json::array()), "10.0.0.2", false},
        {"active empty object", with("active", json::object()), "10.0.0.2", false},
        {"active 1", with("active", 1), "10.0.0.2", true},
        {"active text", with("active", "yes"), "10.0.0.2", true},
        {"no name", with("name", removed), "10.0.0.2", false},
        {"no port", with("port", removed), "10.0.0.2", false},
        {"uppercase id", [](auto&) { return canonical(announcement(std::string(64, 'A'))); },
         "10.0.0.2", false},
        {"63-digit id", [](auto&) { return canonical(announcement(std::string(63, 'a'))); },
         "10.0.0.2", false},
        {"65-digit id", [](auto&) { return canonical(announcement(std::string(65, 'a'))); },
         "10.0.0.2", false},
        {"id not text", with("id", 5), "10.0.0.2", false},
        {"48-character name", with("name", repeat("n", 48)), "10.0.0.2", true},
        {"48 non-ASCII characters", with("name", repeat("\u00e9", 48)), "10.0.0.2", true},
        {"49-character name", with("name", repeat("n", 49)), "10.0.0.2", false},
        {"empty name", with("name", ""), "10.0.0.2", false},
        {"name with tab", with("name", "Desk\t1"), "10.0.0.2", false},
        {"name not text", with("name", 7), "10.0.0.2", false},
        {"port 1023", with("port", 1023), "10.0.0.2", false},
        {"port 1024", with("port", 1024), "10.0.0.2", true},
        {"port 65535", with("port", 65535), "10.0.0.2", true},
        {"port 65536", with("port", 65536), "10.0.0.2", false},
        {"port as text", with("port", "24445"), "10.0.0.2", false},
        {"port as boolean", with("port", true), "10.0.0.2", false},
        {"port as fraction",
         [](const std::string& id) {
             // Edited as text so that the port arrives as 24445.0, equal in value to an accepted
             // port but written as a fraction.
             std::string raw = canonical(announcement(id));
             return raw.replace(raw.find("24445"), 5, "24445.0");
         },
         "10.0.0.2", false},
        {"own id", [&](auto&) { return node->announcement(); }, "10.0.0.2", false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        // A fresh id per case, so an accepted announcement is a new peer and not an update of an
        // earlier one. The cases that test the id itself ignore it.
        const std::string id = hex_id(++serial);
        const std::size_t before = node->list_peers(true).size();
        node->announce(c.make(id), c.address);
        const auto peers = node->list_peers(true);
        EXPECT_EQ(peers.size(), before + (c.accepted ? 1 : 0)) << c.what;
        if (c.accepted) {
            EXPECT_EQ(peers.back().id, id) << c.what;
            EXPECT_EQ(peers.back().ip, c.address) << c.what;
        }
    }
    // Devices that were accepted are in the store as well, and refused ones left no row.
    EXPECT_EQ(stored_ids().size(), node->list_peers(true).size());
}

TEST_F(DiscoveryTest, EntryTakesTheSourceAddressAndIsWrittenThrough) {
    node->announce(canonical(announcement(ID_A, "Desk", 24445)), "192.168.1.20");
    const Peer entry = node->peer(ID_A);
    EXPECT_EQ(entry.ip, "192.168.1.20");
    EXPECT_EQ(entry.name, "Desk");
    EXPECT_EQ(entry.port, 24445);
    EXPECT_EQ(entry.seen, clock);

    // A move to a new address (and name and port) is followed, in memory and in the store.
    clock += 4;
    node->announce(canonical(announcement(ID_A, "Desk 2", 24500)), "10.1.2.3");
    const Peer moved = node->peer(ID_A);
    EXPECT_EQ(moved.ip, "10.1.2.3");
    EXPECT_EQ(moved.name, "Desk 2");
    EXPECT_EQ(moved.port, 24500);
    const auto row = node->db([](Database& store) {
        Statement device = store.prepare("SELECT name, ip, port FROM devices");
        EXPECT_TRUE(device.step());
        return device.text(0) + " " + device.text(1) + " " + std::to_string(device.integer(2));
    });
    EXPECT_EQ(row, "Desk 2 10.1.2.3 24500");
    // The id identifies a device, so the new address replaced the entry and did not add a second
    // one.
    EXPECT_EQ(node->list_peers(true).size(), 1u);
}

// Two limits are tested here: a peer is listed as online for less than 25 s after it was heard,
// while peer() goes on returning it slightly longer.
TEST_F(DiscoveryTest, OnlineWindowOfTwentyFiveSeconds) {
    node->announce(canonical(announcement(ID_A)), "10.0.0.2");
    clock += 24.9;
    EXPECT_EQ(ids(false), std::vector<std::string>{ID_A});
    EXPECT_NO_THROW(node->peer(ID_A));
    clock += 0.1;  // 25 s: listed offline, still reachable for peer()
    EXPECT_TRUE(ids(false).empty());
    ASSERT_EQ(node->list_peers(true).size(), 1u);
    EXPECT_FALSE(node->list_peers(true)[0].online);
    EXPECT_NO_THROW(node->peer(ID_A));
    // Now 25.5 s after the announcement, past the extra time that peer() allows.
    clock += 0.5;
    try {
        node->peer(ID_A);
        FAIL();
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "LAN recipient is offline");
    }
    // A device that was never heard is refused with the same exception type as one that is
    // offline.
    EXPECT_THROW(node->peer(ID_B), InvalidValue);
}

TEST_F(DiscoveryTest, StoredDevicesComeBackOfflineFirstInLastHeardOrder) {
    node->announce(canonical(announcement(ID_A)), "10.0.0.2");
    node->announce(canonical(announcement(ID_B)), "10.0.0.3");
    // Without this wait the unchanged second announcement of ID_A would not be written, and its
    // row would stay in front of ID_B.
    clock += DEVICE_ROW_INTERVAL;
    node->announce(canonical(announcement(ID_A)), "10.0.0.2");  // heard last: moves to the end
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{ID_B, ID_A}));

    // A second engine on the same directory knows the two devices from the store alone. It is
    // given the same clock, so its times compare with the first one's.
    auto again = std::make_shared<Engine>(node.dir.path(), node.events, "self", 0, 0);
    again->set_clock([this] { return clock; });
    const std::string C(64, 'c');
    again->announce(canonical(announcement(C)), "10.0.0.4");
    const auto peers = again->list_peers(true);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].id, ID_B);
    EXPECT_EQ(peers[1].id, ID_A);
    EXPECT_EQ(peers[2].id, C);
    // Zero marks a device that was loaded but not heard in this run. It is therefore offline, and
    // peer() refuses it although its address is known.
    EXPECT_EQ(peers[0].seen, 0);
    EXPECT_FALSE(peers[0].online);
    EXPECT_EQ(peers[0].ip, "10.0.0.3");
    EXPECT_THROW(again->peer(ID_B), InvalidValue);
}

TEST_F(DiscoveryTest, CapAt512FreshEntriesThenPrunesTheSilent) {
    // The bound is inclusive: 0 to 512 makes 513 devices, all heard at the same moment.
    for (int i = 0; i <= 512; ++i)
        node->announce(canonical(announcement(hex_id(i))), "10.0.0.2");
    EXPECT_EQ(node->list_peers(true).size(), 513u);  // the 513th still fits

    // With 513 fresh entries the table is over its cap, so this one is dropped.
    node->announce(canonical(announcement(hex_id(1000))), "10.0.0.2");
    clock += 1;
    node->announce(canonical(announcement(hex_id(5), "Renamed")), "10.0.0.2");
    EXPECT_EQ(node->list_peers(true).size(), 513u);
    EXPECT_THROW(node->peer(hex_id(1000)), InvalidValue);
    EXPECT_EQ(node->peer(hex_id(5)).name, "Desk");  // even a known device is dropped

    // Once the others have been silent for 25 s the next announcement prunes them.
    clock += 24;
    // The first devices are now exactly 25 s old. Device 5 goes with them, because its dropped
    // announcement one second in did not renew its time; otherwise it would be 24 s old and stay.
    node->announce(canonical(announcement(hex_id(1000))), "10.0.0.2");
    EXPECT_EQ(ids(), std::vector<std::string>{hex_id(1000)});
    // The 513 first devices and number 1000.
    EXPECT_EQ(stored_ids().size(), 514u);  // pruning never touches the store
}

TEST_F(DiscoveryTest, StartUpLoadsThe513DevicesHeardLast) {
    node->db([](Database& store) {
        for (int i = 0; i < 600; ++i) {
            // Written straight to the table in ascending order, so the rowids say that device 599
            // was heard last.
            store.run("INSERT INTO devices (id, name, ip, port) VALUES (?, ?, ?, ?)", hex_id(i),
                      "Desk " + std::to_string(i), "10.0.0.2", 24445);
        }
    });
    auto again = std::make_shared<Engine>(node.dir.path(), node.events, "self", 0, 0);
    const auto peers = again->list_peers(true);
    ASSERT_EQ(peers.size(), 513u);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // Of the devices 0 to 599 the last 513 are loaded, oldest first: 600 - 513 = 87 is the
        // first of them.
        EXPECT_EQ(peers[i].id, hex_id(static_cast<int>(i) + 87)) << i;
        EXPECT_FALSE(peers[i].online);
    }
    EXPECT_EQ(peers.back().name, "Desk 599");
}

// Counts the writes of devices rows from here on (every insert-or-replace is one insert).
void count_device_writes(Engine& engine) {
    // The writes are logged in a table of their own, because devices keeps one row per id and its
    // row count would not show a rewrite. The trigger is part of the database file, so writes by
    // another engine on the same home are counted too.
    engine.db([](Database& store) {
        store.exec(
            "CREATE TABLE device_writes (id TEXT);"
            "CREATE TRIGGER count_device_writes AFTER INSERT ON devices"
            " BEGIN INSERT INTO device_writes VALUES (new.id); END");
    });
}

std::int64_t device_writes(Engine& engine) {
    return engine.db([](Database& store) {
        Statement rows = store.prepare("SELECT COUNT(*) FROM device_writes");
        rows.step();
        return rows.integer(0);
    });
}

// Walks one device along a timeline. Rows are written at 0, 5.5, 6 and 6.5 s for a first hearing
// or a change; then 16.4 s is 9.9 s after the last write and too early, while 16.5 s is due.
TEST_F(DiscoveryTest, DeviceRowIsWrittenWhenItChangesOrTenSecondsAfterTheLastWrite) {
    count_device_writes(*node.engine);
    struct Step {
        double later;  // seconds after the step before
        const char* name;
        const char* ip;
        int port;
        bool written;
    };
    const Step steps[] = {
        {0, "Desk", "10.0.0.2", 24445, true},      // first heard
        {1, "Desk", "10.0.0.2", 24445, false},     // unchanged, soon after
        {4, "Desk", "10.0.0.2", 24445, false},     //
        {0.5, "Desk 2", "10.0.0.2", 24445, true},  // renamed
        {0.5, "Desk 2", "10.0.0.3", 24445, true},  // moved
        {0.5, "Desk 2", "10.0.0.3", 24446, true},  // another port
        {9.9, "Desk 2", "10.0.0.3", 24446, false},
        {0.1, "Desk 2", "10.0.0.3", 24446, true},  // ten seconds after the last write
        {-60, "Desk 2", "10.0.0.3", 24446, true},  // the clock went back
    };
    std::int64_t writes = 0;
    for (const Step& step : steps) {
        clock += step.later;
        node->announce(canonical(announcement(ID_A, step.name, step.port)), step.ip);
        SCOPED_TRACE(clock);
        // The flag adds 1 or 0, so the total is checked after each step and a surplus write shows
        // up at the step that caused it.
        writes += step.written;
        EXPECT_EQ(device_writes(*node.engine), writes);
        // The table in memory follows every announcement.
        const Peer entry = node->peer(ID_A);
        EXPECT_EQ(entry.seen, clock);
        EXPECT_EQ(entry.name, step.name);
        EXPECT_EQ(entry.ip, step.ip);
        EXPECT_EQ(entry.port, step.port);
    }
    const auto row = node->db([](Database& store) {
        Statement device = store.prepare("SELECT name, ip, port FROM devices");
        EXPECT_TRUE(device.step());
        return device.text(0) + " " + device.text(1) + " " + std::to_string(device.integer(2));
    });
    EXPECT_EQ(row, "Desk 2 10.0.0.3 24446");

    // A device loaded from the store is written again when first heard in this run.
    auto again = std::make_shared<Engine>(node.dir.path(), node.events, "self", 0, 0);
    again->set_clock([this] { return clock; });
    again->announce(canonical(announcement(ID_A, "Desk 2", 24446)), "10.0.0.3");
    // The announcement equals the stored row, so it is the new run alone that causes this write.
    EXPECT_EQ(device_writes(*again), writes + 1);
}

// Checks that a flood neither turns into as many database writes nor keeps a real peer from being
// heard and sent a message.
TEST(DiscoveryFlood, FloodOfValidAnnouncementsCostsFewWritesAndARealPeerIsStillHeard) {
    ELMAVOR_REQUIRE_ISOLATED_NETWORK();
    const int udp_port = testing::free_udp_port();
    testing::TempDir home;
    const auto events = std::make_shared<EventQueue>();
    auto engine = std::make_shared<Engine>(home.path(), events, "listener", 0, udp_port);
    // Done before start(), so that no write from the network goes uncounted.
    count_device_writes(*engine);
    engine->start();
    engine->active = true;
    Node real{"real"};
    real.start();

    // A neighbour repeats the announcements of twenty made-up devices as fast as it can for
    // three seconds; the real peer announces itself every 200 ms meanwhile.
    std::atomic<bool> heard = false;
    // Needs no lock: the flood thread alone changes it, and it is read here only after the join.
    std::int64_t sent = 0;
    std::thread flood([&] {
        auto socket = platform::Socket::udp();
        // Built beforehand, so that the loop below spends its time on sending.
        std::vector<std::string> datagrams;
        for (int i = 0; i < 20; ++i)
            datagrams.push_back(canonical(announcement(hex_id(i + 1), "ghost")));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end && sent < 2000000) {
            const std::string& datagram = datagrams[sent++ % datagrams.size()];
            // A failed send is skipped and the flood goes on; an exception leaving the thread
            // function would end the whole program.
            try {
                socket.send_to(datagram.data(), datagram.size(), "127.0.0.1", udp_port);
            } catch (const platform::SocketError&) {
                // the receive buffer is full for the moment
            }
        }
    });
    auto socket = platform::Socket::udp();
    const std::string own = real->announcement();
    const auto begin = std::chrono::steady_clock::now();
    bool delivered = false;
    while (!delivered && std::chrono::steady_clock::now() - begin < std::chrono::seconds(3)) {
        socket.send_to(own.data(), own.size(), "127.0.0.1", udp_port);
        if (!heard) {
            const auto peers = engine->list_peers();
            heard = std::any_of(peers.begin(), peers.end(),
                                [&](const Peer& peer) { return peer.id == real->id(); });
        }
        // Sending is tried only once the peer was heard, and each try has a new uuid. The history
        // is looked at only if the message went out directly and was not queued.
        if (heard && engine->send(real->id(), "through the flood", uuid4())["queued"] == false) {
            delivered = !real->history().empty();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Joined before the checks, since they read sent and a thread still joinable at the end of the
    // scope would terminate the program.
    flood.join();
    EXPECT_TRUE(heard) << "the real peer was not heard during the flood";
    EXPECT_TRUE(delivered) << "no message reached the real peer during the flood";
    // Makes sure there was a flood at all; with few datagrams the other checks would prove little.
    EXPECT_GT(sent, 10000);
    // Each device once, and again at most every ten seconds.
    EXPECT_LE(device_writes(*engine), 2 * 21);
    engine->close();
}

TEST(DiscoveryNames, DeviceNameIsCutTo48Characters) {
    std::string long_name;
    for (int i = 0; i < 60; ++i)
        long_name += "ë";
    Node node{long_name};
    // The limit counts characters, not bytes: "ë" takes two bytes in UTF-8, so 48 of the 60 remain
    // as 96 bytes.
    EXPECT_EQ(node->name().size(), 48u * 2);
    const json parsed = json::parse(node->announcement());
    EXPECT_EQ(parsed["name"], node->name());
    // The name travels in its escaped ASCII form, as canonical() writes it.
    EXPECT_NE(node->announcement().find("\\u00eb"), std::string::npos);
}

}  // namespace
}  // namespace elmavor::lan
