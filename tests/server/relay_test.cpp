#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay.h"

namespace elmavor::testserver {
namespace {

using namespace std::chrono_literals;

std::string block(char fill) {
    return std::string(800, fill);
}

TEST(AudioRelay, HandsOnNewBlocksInOrderWithTheirSequence) {
    AudioRelay relay;
    relay.post("c", "alice", 0, block('a'));
    // A receiver that starts late hears what comes from now on, not the past.
    auto batch = relay.take("c", "alice", -1, 4000, 0ms);
    EXPECT_TRUE(batch.audio.empty());
    EXPECT_EQ(batch.sequence, 0);

    relay.post("c", "alice", 1, block('b'));
    relay.post("c", "alice", 1, block('B'));  // the same post retried: stored once
    relay.post("c", "alice", 2, block('c') + block('c'));
    batch = relay.take("c", "alice", 0, 4000, 0ms);
    EXPECT_EQ(batch.audio, block('b') + block('c') + block('c'));
    EXPECT_EQ(batch.sequence, 2);
    EXPECT_TRUE(relay.take("c", "bob", -1, 4000, 0ms).audio.empty());  // the other direction

    // At most the limit, in whole posts.
    relay.post("c", "alice", 3, std::string(2400, 'd'));
    relay.post("c", "alice", 4, std::string(2400, 'e'));
    batch = relay.take("c", "alice", 2, 4000, 0ms);
    EXPECT_EQ(batch.audio, std::string(2400, 'd'));
    EXPECT_EQ(batch.sequence, 3);
}

// The relay keeps its audio in memory: after a restart it numbers from 0 again, and the
// receivers still ask after the numbers they had. They hear what comes next all the same.
TEST(AudioRelay, AReceiverFromBeforeARestartHearsTheNewAudio) {
    AudioRelay relay;
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        relay.post("c", "alice", 0, block('a'));
    });
    auto batch = relay.take("c", "alice", 5000, 4000, 2000ms);
    late.join();
    EXPECT_EQ(batch.audio, block('a'));
    EXPECT_EQ(batch.sequence, 0);

    relay.post("c", "alice", 1, block('b'));
    batch = relay.take("c", "alice", 700, 4000, 0ms);  // ahead of the one that came
    EXPECT_TRUE(batch.audio.empty());
    EXPECT_EQ(batch.sequence, 1);
    relay.post("c", "alice", 2, block('c'));
    EXPECT_EQ(relay.take("c", "alice", batch.sequence, 4000, 0ms).audio, block('c'));
}

TEST(AudioRelay, AReceiverFarBehindSkipsAhead) {
    AudioRelay relay;
    for (int i = 0; i < 8; ++i)
        relay.post("c", "alice", i, block(static_cast<char>('a' + i)));
    const auto batch = relay.take("c", "alice", -5, 4000, 0ms);  // -5: "from the newest"
    EXPECT_TRUE(batch.audio.empty());
    const auto behind = relay.take("c", "alice", 0, 4000, 0ms);
    EXPECT_EQ(behind.audio, block('f') + block('g') + block('h'));
    EXPECT_EQ(behind.sequence, 7);
}

TEST(AudioRelay, AnEmptyTakeWaitsBrieflyForAudioOrAWake) {
    AudioRelay relay;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(relay.take("c", "alice", -1, 4000, 100ms).audio.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    // Taken after a known block, so that the post counts as new even if it comes first.
    relay.post("c", "alice", 0, block('w'));
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        relay.post("c", "alice", 1, block('x'));
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.take("c", "alice", 0, 4000, 5s).audio, block('x'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    poster.join();

    // A wake counts only once the take has begun, so it is repeated until the take is back.
    std::atomic<bool> back{false};
    std::thread waker([&] {
        for (int i = 0; i < 100 && !back; ++i) {
            std::this_thread::sleep_for(50ms);
            relay.wake("c");
        }
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(relay.take("c", "alice", 1, 4000, 5s).audio.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    back = true;
    waker.join();
}

TEST(VideoRelay, KeepsTheLatestFrameOfTheCurrentEpoch) {
    VideoRelay relay;
    EXPECT_EQ(relay.post("c", 1, "alice", "one"), 0);
    EXPECT_EQ(relay.post("c", 1, "alice", "two"), 1);
    EXPECT_EQ(relay.latest("c", 1, "alice", -1),
              std::make_pair(std::string("two"), std::int64_t{1}));
    EXPECT_FALSE(relay.latest("c", 1, "alice", 1));   // nothing newer
    EXPECT_FALSE(relay.latest("c", 2, "alice", -1));  // another negotiation
    EXPECT_EQ(relay.post("c", 2, "alice", "fresh"), 0);
    relay.forget("c");
    EXPECT_FALSE(relay.latest("c", 2, "alice", -1));
}

}  // namespace
}  // namespace elmavor::testserver
