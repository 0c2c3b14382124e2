#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>

#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "failures.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;
using testing::failure_message;
using testing::Node;
using testing::of_kind;
namespace fs = std::filesystem;

std::int64_t count(Node& node, const char* table) {
    return node->db([&](Database& store) {
        Statement row = store.prepare(std::string("SELECT COUNT(*) FROM ") + table);
        row.step();
        return row.integer(0);
    });
}

// Pending rows for devices nobody knows: they stay at the head of the outbox for good.
void fill_pending(Node& node, int rows) {
    node->db([&](Database& store) {
        for (int i = 0; i < rows; ++i) {
            store.run("INSERT INTO pending (nonce, peer, payload) VALUES (?, ?, ?)", uuid4(),
                      std::string(64, 'f'), "{}");
        }
    });
}

// Runs delivery passes until `rows` pending rows are left (a pass of the delivery thread
// may hold the lock for a moment, and then ours returns at once).
bool flushed(Node& node, std::int64_t rows = 0) {
    return testing::eventually([&] {
        node->flush_queue();
        return count(node, "pending") == rows;
    });
}

void write_file(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(65536, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + 3);
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

void sparse_file(const fs::path& path, std::uintmax_t size) {
    { std::ofstream touch(path, std::ios::binary); }
    fs::resize_file(path, size);
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ELMAVOR_REQUIRE_ISOLATED_NETWORK();
        a->set_clock([this] { return clock; });
        a.start();
        b.start();
        introduce(a, b);
        introduce(b, a);
    }
    // What a received of b's offers, as b's record.
    json received_offer() {
        const auto offers = of_kind(b.events_now(), "lan-message");
        EXPECT_EQ(offers.size(), 1u);
        return offers.empty() ? json() : offers.back();
    }
    double clock = now_seconds();
    Node a{"alpha"};
    Node b{"bravo"};
    testing::TempDir files;
};

TEST_F(OutboxTest, RoomMessageIsDeliveredOnlyOnceEveryKnownDeviceHasIt) {
    Node c{"charlie"}, d{"delta"};
    c.start();
    d.start(false);
    introduce(a, c);
    introduce(a, d);
    c.close();  // c is known and online by its announcement, but gone; d is inactive
    const std::string nonce = uuid4();
    EXPECT_EQ(a->send("*", "to all", nonce), (json{{"queued", true}}));
    EXPECT_EQ(b->history().size(), 1u);
    EXPECT_EQ(b->history()[0]["recipient"], "*");
    EXPECT_EQ(count(a, "pending"), 2);
    EXPECT_TRUE(of_kind(a.events_now(), "lan-delivery").empty());
    EXPECT_EQ(a->history()[0]["delivery"], "queued");

    d->active = true;
    EXPECT_TRUE(flushed(a, 1));
    EXPECT_TRUE(of_kind(a.events_now(), "lan-delivery").empty());

    c.restart();
    introduce(a, c);  // back, at its new port
    EXPECT_TRUE(flushed(a));
    const auto delivered = of_kind(a.events_now(), "lan-delivery");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]["nonce"], nonce);
    EXPECT_EQ(delivered[0]["delivery"], "delivered");
    EXPECT_EQ(a->history()[0]["delivery"], "delivered");
    EXPECT_EQ(c->history().size(), 1u);
    EXPECT_EQ(d->history().size(), 1u);
}

TEST_F(OutboxTest, KnownButOfflineDeviceQueuesWithoutConnecting) {
    clock += 30;  // b has been silent too long
    EXPECT_EQ(a->send(b->id(), "later", uuid4()), (json{{"queued", true}}));
    EXPECT_TRUE(b->history().empty());
    const auto events = a.events_now();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "lan-message");
    EXPECT_EQ(events[0].second["delivery"], "queued");

    clock -= 30;
    EXPECT_TRUE(flushed(a));
    EXPECT_EQ(b->history().size(), 1u);
    EXPECT_EQ(of_kind(a.events_now(), "lan-delivery").size(), 1u);
}

TEST_F(OutboxTest, NothingIsStoredForUnknownTargetsOrUndeliverableTexts) {
    Node alone{"alone"};
    EXPECT_EQ(failure_message<InvalidValue>([&] { alone->send("*", "hello", uuid4()); }),
              "No known LAN devices. Open Elmavor on the other PC at least once.");
    EXPECT_EQ(
        failure_message<InvalidValue>([&] { a->send(std::string(64, '9'), "hello", uuid4()); }),
        "No known LAN devices. Open Elmavor on the other PC at least once.");
    EXPECT_THROW(a->send(b->id(), "", uuid4()), InvalidValue);
    EXPECT_THROW(a->send(b->id(), std::string(8001, 'x'), uuid4()), InvalidValue);
    std::string emoji;
    for (int i = 0; i < 8000; ++i)
        emoji += "😀";  // 8000 characters, but twelve escape bytes each: too large a packet
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->send(b->id(), emoji, uuid4()); }),
              "LAN request too large");
    // Receivers take only UUID nonces: any other would keep its rows in the outbox for good.
    for (const char* nonce : {"", "retry-1", "0123456789abcdef0123456789abcde"}) {
        EXPECT_EQ(failure_message<InvalidValue>([&] { a->send(b->id(), "hello", nonce); }),
                  "A LAN message needs a UUID as its nonce")
            << nonce;
    }
    EXPECT_EQ(count(a, "history") + count(a, "pending") + count(alone, "history"), 0);
    EXPECT_TRUE(a.events_now().empty());

    // The longest text goes out. (Whether send's own pass or the delivery thread's takes it
    // depends on which holds the pass at that moment.)
    const std::string longest(8000, 'x');
    a->send(b->id(), longest, uuid4());
    EXPECT_TRUE(flushed(a));
    const auto got = b->history();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["body"], longest);
}

TEST_F(OutboxTest, RetryWithTheSameNonceStoresOneMessage) {
    const std::string nonce = uuid4();
    a->send(b->id(), "again", nonce);
    a->send(b->id(), "again", nonce);  // delivered already: queued anew, acknowledged again
    EXPECT_EQ(count(a, "history"), 1);
    EXPECT_EQ(count(a, "pending"), 0);
    EXPECT_EQ(b->history().size(), 1u);
    EXPECT_EQ(of_kind(b.events_now(), "lan-message").size(), 1u);
    const auto events = a.events_now();
    EXPECT_EQ(of_kind(events, "lan-message").size(), 2u);
    EXPECT_EQ(of_kind(events, "lan-delivery").size(), 2u);
}

TEST_F(OutboxTest, OutboxHoldsAt4096Rows) {
    Node c{"charlie"};
    c.start();
    introduce(a, c);
    a->active = false;  // keep everything queued
    fill_pending(a, 4094);
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->send("*", "room", uuid4()); }),
              "(no failure)");
    EXPECT_EQ(count(a, "pending"), 4096);
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->send(b->id(), "one more", uuid4()); }),
              "LAN outbox is full. Wait for queued deliveries.");

    a->db([](Database& store) { store.run("DELETE FROM pending WHERE payload = '{}' LIMIT 1"); });
    const std::size_t stored = a->history().size();
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->send("*", "two more", uuid4()); }),
              "LAN outbox is full. Wait for queued deliveries.");
    EXPECT_EQ(a->history().size(), stored);
    EXPECT_EQ(a->send(b->id(), "fits", uuid4()), (json{{"queued", true}}));
    EXPECT_EQ(count(a, "pending"), 4096);
}

TEST_F(OutboxTest, OnePassLooksAtFiftyRowsOfOnlineDevicesOldestFirst) {
    // Rows for devices that are away never hold back a device that is here.
    fill_pending(a, 60);
    EXPECT_EQ(a->send(b->id(), "at once", uuid4()), (json{{"queued", false}}));
    EXPECT_EQ(b->history().size(), 1u);

    // Among devices online now, the oldest fifty rows go first.
    Node c{"charlie"};
    c.start();
    introduce(a, c);
    const std::string c_id = c->id();
    c.close();  // heard just now, but gone
    a->active = false;
    for (int i = 0; i < 50; ++i)
        a->send(c_id, "to c", uuid4());
    a->active = true;
    EXPECT_EQ(a->send(b->id(), "waits", uuid4()), (json{{"queued", true}}));
    EXPECT_EQ(b->history().size(), 1u);
    a->db([&](Database& store) {
        store.run(
            "DELETE FROM pending WHERE rowid = (SELECT MIN(rowid) FROM pending WHERE peer = ?)",
            c_id);
    });
    EXPECT_TRUE(flushed(a, 60 + 49));
    EXPECT_EQ(b->history().size(), 2u);
}

TEST_F(OutboxTest, MadeUpDevicesNeverHoldBackDeliveryToOnlineDevices) {
    // A neighbour announces two hundred devices that do not exist, then a room message goes
    // out to every known device.
    for (int i = 0; i < 200; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i + 1);
        a->announce(canonical({{"active", true},
                               {"app", "ElmavorLAN2"},
                               {"id", id},
                               {"name", "ghost"},
                               {"port", 1024}}),
                    "127.0.0.9");
    }
    const std::string room = uuid4();
    EXPECT_EQ(a->send("*", "to all", room), (json{{"queued", true}}));
    EXPECT_GE(count(a, "pending"), 200);

    // Long after they went silent, b is still here and gets a direct message at once.
    clock += 60;
    introduce(a, b);
    const std::string direct = uuid4();
    a->send(b->id(), "still delivered", direct);
    // Both of b's rows go, while the absent devices' rows wait, never given up. (b stores a
    // message a moment before a has its acknowledgement and deletes the row: a's count is
    // what shows the delivery done.)
    EXPECT_TRUE(flushed(a, 200));
    std::set<std::string> got;
    for (const json& record : b->history())
        got.insert(record["nonce"].get<std::string>());
    EXPECT_EQ(got, (std::set<std::string>{room, direct}));
}

TEST_F(OutboxTest, LeavingLanModeStopsThePass) {
    a->active = false;
    EXPECT_EQ(a->send(b->id(), "held", uuid4()), (json{{"queued", true}}));
    EXPECT_TRUE(b->history().empty());
    a->active = true;
    EXPECT_TRUE(flushed(a));
    EXPECT_EQ(b->history().size(), 1u);
}

TEST_F(OutboxTest, LeavingLanModeDuringAPassStopsItBeforeTheNextRow) {
    // The first row's receiver takes a out of LAN mode while it acknowledges.
    std::atomic<bool> requested = false;
    testing::FakeReceiver fake([&](TlsStream& stream, const json&) {
        a->active = false;
        requested = true;
        packet(stream, {{"ok", true}});
    });
    a->announce(fake.announcement(), "127.0.0.1");
    a->active = false;
    a->send(fake.device.id, "first", uuid4());
    a->send(b->id(), "second", uuid4());
    a->active = true;
    ASSERT_TRUE(testing::eventually([&] {
        a->flush_queue();
        return requested.load();
    }));
    EXPECT_TRUE(flushed(a, 1));  // inactive now: every later pass ends at once
    EXPECT_TRUE(b->history().empty());

    a->active = true;
    EXPECT_TRUE(flushed(a));
    EXPECT_EQ(b->history().size(), 1u);
}

TEST_F(OutboxTest, SendWhileAnotherPassRunsReturnsAtOnceAndItsRowWaitsForALaterPass) {
    // A pass sits in a session whose receiver holds its acknowledgement until let go.
    std::promise<void> let_go;
    const auto released = let_go.get_future().share();
    std::atomic<bool> requested = false;
    testing::FakeReceiver slow([&](TlsStream& stream, const json&) {
        requested = true;
        released.wait_for(std::chrono::seconds(10));
        packet(stream, {{"ok", true}});
    });
    a->announce(slow.announcement(), "127.0.0.1");
    auto first =
        std::async(std::launch::async, [&] { return a->send(slow.device.id, "slow", uuid4()); });
    ASSERT_TRUE(testing::eventually([&] { return requested.load(); }));

    // Neither waits for the running pass nor runs one of its own.
    EXPECT_EQ(a->send(b->id(), "meanwhile", uuid4()), (json{{"queued", true}}));
    EXPECT_TRUE(b->history().empty());
    let_go.set_value();
    first.get();
    EXPECT_TRUE(testing::eventually([&] {
        a->flush_queue();
        return !b->history().empty();
    }));
    ASSERT_EQ(b->history().size(), 1u);
    EXPECT_EQ(b->history()[0]["body"], "meanwhile");
}

TEST_F(OutboxTest, RestartKeepsPeersOfflineAndPendingRows) {
    const std::string b_id = b->id();
    b.close();
    const std::string nonce = uuid4();
    EXPECT_EQ(a->send(b_id, "kept", nonce), (json{{"queued", true}}));
    a.restart();
    const auto peers = a->list_peers(true);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_FALSE(peers[0].online);
    EXPECT_EQ(peers[0].seen, 0);
    EXPECT_EQ(count(a, "pending"), 1);
    EXPECT_THROW(a->peer(b_id), InvalidValue);
    // A device known only from the store is still a target of the common room.
    EXPECT_EQ(a->send("*", "room", uuid4()), (json{{"queued", true}}));
    EXPECT_EQ(count(a, "pending"), 2);

    b.restart();
    introduce(a, b);
    EXPECT_TRUE(flushed(a));
    ASSERT_EQ(b->history().size(), 2u);
    EXPECT_EQ(b->history()[0]["nonce"], nonce);
    EXPECT_EQ(a->history()[0]["delivery"], "delivered");
}

TEST_F(OutboxTest, OfferCopiesOnceHashesAndReportsProgressTwice) {
    const fs::path source = files / "report.pdf";
    write_file(source, 2621440);  // 2.5 MiB
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    const json result = a->offer(source, b->id(), [&](std::int64_t done, std::int64_t total) {
        steps.emplace_back(done, total);
    });
    EXPECT_EQ(result["queued"], false);
    EXPECT_EQ(result["size"], 2621440);
    EXPECT_EQ(result["sha"], sha256_file(source));
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {1048576, 2621440}, {2097152, 2621440}, {2621440, 2621440},
        {1048576, 2621440}, {2097152, 2621440}, {2621440, 2621440}};
    EXPECT_EQ(steps, expected);

    // One copy, in a folder of its own, recorded in the offers table.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::recursive_directory_iterator(a->home() / "outbox")) {
        if (entry.is_regular_file()) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename(), "report.pdf");
    EXPECT_EQ(copies[0].parent_path().filename().string().size(), 32u);
    const auto row = a->db([&](Database& store) {
        Statement offer = store.prepare("SELECT id, peer, path, name, size, sha FROM offers");
        EXPECT_TRUE(offer.step());
        return json{offer.text(0), offer.text(1),    offer.text(2),
                    offer.text(3), offer.integer(4), offer.text(5)};
    });
    EXPECT_EQ(row, (json{result["file_id"], b->id(), fs::canonical(copies[0]).string(),
                         "report.pdf", 2621440, result["sha"]}));

    // The record b got, and a's own record.
    const json offer = received_offer();
    EXPECT_EQ(offer["file_id"], result["file_id"]);
    EXPECT_EQ(offer["filename"], "report.pdf");
    EXPECT_EQ(offer["body"], "File offered: report.pdf");
    EXPECT_EQ(offer["size"], 2621440);
    EXPECT_EQ(offer["state"], "pending");
    const json own = a->history().back();
    EXPECT_EQ(own["filename"], "report.pdf");
    EXPECT_EQ(own["sha"], result["sha"]);
    EXPECT_EQ(own["delivery"], "delivered");

    // Offering the copy itself, under another name, makes no second copy.
    steps.clear();
    const json again = a->offer(
        copies[0], b->id(),
        [&](std::int64_t done, std::int64_t total) { steps.emplace_back(done, total); },
        ".elmavor-part-7");
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_EQ(received_offer()["filename"], ".elmavor-part-7");
    std::size_t files_now = 0;
    for (const auto& entry : fs::recursive_directory_iterator(a->home() / "outbox"))
        files_now += entry.is_regular_file();
    EXPECT_EQ(files_now, 1u);
    const std::string kept_name = a->db([&](Database& store) {
        Statement name = store.prepare("SELECT name FROM offers WHERE id = ?");
        name.bind(1, again["file_id"].get<std::string>());
        EXPECT_TRUE(name.step());
        return name.text(0);
    });
    EXPECT_EQ(kept_name, "report.pdf");
}

TEST_F(OutboxTest, OfferRefusals) {
    const fs::path source = files / "a.txt";
    write_file(source, 10);
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->offer(source, "*"); }),
              "Unknown LAN recipient");
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->offer(source, std::string(64, '7')); }),
              "Unknown LAN recipient");
    EXPECT_THROW(a->offer(files / "missing.txt", b->id()), InvalidValue);
    EXPECT_THROW(a->offer(files.path(), b->id()), InvalidValue);
    EXPECT_THROW(a->offer(source, b->id(), {}, "dir/"), InvalidValue);
    // Names whose offer no receiver takes: a text over 8000 characters, or a request over
    // one packet; nothing is copied for them.
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { a->offer(source, b->id(), {}, testing::repeat("d/", 3993) + "a"); }),
              "Invalid file name for a LAN offer");
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { a->offer(source, b->id(), {}, testing::repeat("😀/", 2600) + "a"); }),
              "LAN request too large");

    // The size is checked before the recipient: exactly 2 GiB passes that check.
    const fs::path largest = files / "largest.bin";
    sparse_file(largest, 2147483648ULL);
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->offer(largest, "*"); }),
              "Unknown LAN recipient");

    const fs::path huge = files / "huge.bin";
    sparse_file(huge, 2147483649ULL);
    EXPECT_EQ(failure_message<InvalidValue>([&] { a->offer(huge, b->id()); }),
              "Maximum file size is 2 GiB");

    // Stopped while hashing (a user's cancel): the copy made for it goes again.
    int calls = 0;
    EXPECT_EQ(failure_message<Failure>([&] {
                  a->offer(source, b->id(), [&](std::int64_t, std::int64_t) {
                      if (++calls == 2) throw Failure("Cancelled");
                  });
              }),
              "Cancelled");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(fs::exists(a->home() / "outbox") && !fs::is_empty(a->home() / "outbox"));
    EXPECT_EQ(count(a, "offers") + count(a, "history"), 0);
}

// A small tmpfs of its own mounted on `folder` (root only), which the test fills up.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, const char* size) : folder_(folder) {
        fs::create_directories(folder_);
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs",
                                             MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a filler file until the disk is full, then gives `room` bytes back.
    void fill(std::uintmax_t room) {
        const fs::path filler = folder_ / "filler";
        {
            FILE* out = std::fopen(filler.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::setvbuf(out, nullptr, _IONBF, 0);
            const std::string block(65536, 'f');
            while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
            }
            std::fclose(out);
        }
        const auto size = fs::file_size(filler);
        ASSERT_GT(size, room);
        fs::resize_file(filler, size - room);
    }
    // Space comes back.
    void empty() { fs::remove(folder_ / "filler"); }

private:
    fs::path folder_;
    bool mounted_ = false;
};

TEST_F(OutboxTest, FullDiskFailsTheOfferAtOnceAndNeverOffersAnotherCopy) {
    SmallDisk disk(a->home() / "outbox", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs for the outbox";
    struct Case {
        std::size_t size;
        std::uintmax_t room;  // free space left on the disk while copying
    };
    for (const Case& test : {Case{300000, 100000}, Case{3 * 1048576 + 5, 1572864}}) {
        SCOPED_TRACE(test.size);
        const fs::path source = files / ("file-" + std::to_string(test.size));
        write_file(source, test.size);
        disk.fill(test.room);
        auto offer = std::async(std::launch::async, [&] {
            return failure_message<InvalidValue>([&] { a->offer(source, b->id()); });
        });
        if (offer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the offer has not returned on a full disk";
            disk.empty();  // what it does once space comes back
        }
        EXPECT_EQ(offer.get(), "Cannot write to the LAN outbox");
        disk.empty();
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(a->home() / "outbox")) {
            ++left;
            ADD_FAILURE() << "left in the outbox: " << entry.path();
        }
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(count(a, "offers") + count(a, "history") + count(a, "pending"), 0);
        EXPECT_TRUE(b.events_now().empty());
    }

    // With room again, what is offered and fetched is the source's bytes.
    const fs::path source = files / "file-300000";
    const json result = a->offer(source, b->id());
    EXPECT_EQ(result["size"], 300000);
    EXPECT_EQ(result["sha"], sha256_file(source));
    const fs::path fetched = files / "fetched";
    b->download(received_offer(), fetched);
    EXPECT_EQ(sha256_file(fetched), sha256_file(source));
}

TEST_F(OutboxTest, CopyThatNoLongerHoldsTheSourcesBytesIsNeverOffered) {
    // The copy is complete, then one byte of it changes before it is hashed: size and digest
    // would describe bytes the user never offered, and the receiver's check would pass on them.
    const fs::path source = files / "report.pdf";
    write_file(source, 2621440);
    int calls = 0;
    EXPECT_EQ(
        failure_message<InvalidValue>([&] {
            a->offer(source, b->id(), [&](std::int64_t, std::int64_t) {
                if (++calls != 4) return;  // the first chunk of the hash
                for (const auto& entry : fs::recursive_directory_iterator(a->home() / "outbox")) {
                    if (!entry.is_regular_file()) continue;
                    std::fstream copy(entry.path(),
                                      std::ios::binary | std::ios::in | std::ios::out);
                    copy.seekp(2500000);
                    copy.put('\x5a');
                }
            });
        }),
        "Cannot write to the LAN outbox");
    EXPECT_EQ(calls, 6);
    EXPECT_TRUE(fs::is_empty(a->home() / "outbox"));
    EXPECT_EQ(count(a, "offers") + count(a, "history") + count(a, "pending"), 0);
    EXPECT_TRUE(b.events_now().empty());
}

TEST_F(OutboxTest, DownloadOfOfferedFiles) {
    for (std::size_t size : {std::size_t{0}, std::size_t{2621440}}) {
        const fs::path source = files / ("file-" + std::to_string(size));
        write_file(source, size);
        const json result = a->offer(source, b->id());
        const json offer = received_offer();
        const fs::path destination = files / ("got-" + std::to_string(size));
        std::vector<std::int64_t> steps;
        const json reply =
            b->download(offer, destination, [&](std::int64_t done, std::int64_t total) {
                EXPECT_EQ(total, static_cast<std::int64_t>(size));
                steps.push_back(done);
            });
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["sha"], result["sha"]);
        EXPECT_EQ(sha256_file(destination), result["sha"]);
        EXPECT_EQ(fs::file_size(destination), size);
        if (size == 0) {
            EXPECT_TRUE(steps.empty());
        } else {
            EXPECT_EQ(steps, (std::vector<std::int64_t>{1048576, 2097152, 2621440}));
        }
    }
    for (const auto& entry : fs::directory_iterator(files.path()))
        EXPECT_FALSE(entry.path().extension() == ".part") << entry.path();
}

TEST_F(OutboxTest, DownloadRefusals) {
    const fs::path source = files / "secret.txt";
    write_file(source, 300000);
    a->offer(source, b->id());
    const json offer = received_offer();
    testing::TempDir saved;
    const fs::path destination = saved / "secret.txt";

    // Another device may not fetch it.
    Node c{"charlie"};
    c.start();
    introduce(a, c);
    introduce(c, a);
    EXPECT_EQ(failure_message<ConnectionError>([&] { c->download(offer, destination); }),
              "LAN connection interrupted");

    // Offline sender.
    Node d{"delta"};
    EXPECT_EQ(failure_message<InvalidValue>([&] { d->download(offer, destination); }),
              "LAN recipient is offline");

    // The outbox copy shrank: the stream stops early.
    const auto copy = a->db([](Database& store) {
        Statement path = store.prepare("SELECT path FROM offers");
        EXPECT_TRUE(path.step());
        return fs::path(path.text(0));
    });
    fs::resize_file(copy, 150000);
    EXPECT_EQ(failure_message<ConnectionError>([&] { b->download(offer, destination); }),
              "LAN file interrupted; retry while sender is online");

    // Deleted from the outbox.
    fs::remove(copy);
    EXPECT_EQ(failure_message<ConnectionError>([&] { b->download(offer, destination); }),
              "LAN connection interrupted");
    EXPECT_TRUE(fs::is_empty(saved.path()));
}

TEST_F(OutboxTest, LeadingOffersGoOutInQueueOrderWithTheLastOneAfterThem) {
    // More than a pass of a folder's parts: the first ones while b is silent, so that they
    // wait and the worker gets a whole pass ahead, the rest while b is heard again.
    const fs::path source = files / "part.bin";
    write_file(source, 100);
    std::vector<std::string> names;
    clock += 30;
    for (int i = 0; i < PASS_ROWS + 10; ++i) {
        if (i == PASS_ROWS + 5) clock -= 30;
        names.push_back(".elmavor-part-" + uuid_hex(uuid4()));
        EXPECT_NO_THROW(a->offer(source, b->id(), {}, names.back(), Engine::Queueing::leading));
    }
    names.push_back("Folder.elmavor-folder");
    a->offer(source, b->id(), {}, names.back());
    ASSERT_TRUE(flushed(a));

    std::vector<std::string> arrived;
    for (const json& m : b->history())
        arrived.push_back(m.value("filename", ""));
    EXPECT_EQ(arrived, names);
    for (const json& own : a->history())
        EXPECT_EQ(own["delivery"], "delivered") << own["filename"];
}

}  // namespace
}  // namespace elmavor::lan
