// Media against a scripted relay and sound devices in memory, where the tests decide when
// the microphone gives a block and what the relay answers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "elmavor/calls/voice_client.h"
#include "elmavor/calls/voice_codec.h"
#include "elmavor/core/errors.h"
#include "failures.h"
#include "fake_audio.h"
#include "relay_fixture.h"

namespace elmavor::calls {
namespace {

using namespace std::chrono_literals;
using elmavor::testing::audio_reply;
using elmavor::testing::block_marks;
using elmavor::testing::block_of;
using elmavor::testing::eventually;
using elmavor::testing::FakeAudio;
using elmavor::testing::query_value;
using elmavor::testing::RecordedRequest;

// Runs a Media directly on the relay connection, without a VoiceClient. A test installs the
// replies with relay() or answer() before start(), because the loops send their first requests as
// soon as the Media exists.
class MediaTest : public elmavor::testing::RelayTest {
protected:
    elmavor::testing::TempDir home;
    elmavor::testing::ScopedEnv appdata{"APPDATA", home.path().string()};
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> failures;
    bool posts_held = false;

    std::unique_ptr<Media> start(bool muted = false) {
        // The failure callback is called from the media's own threads, so the messages are
        // collected under the mutex and read as a copy through reported().
        return std::make_unique<Media>(
            conn, "c-1",
            [this](const std::string& message) {
                std::lock_guard lock(mutex);
                failures.push_back(message);
            },
            audio, muted);
    }
    std::vector<std::string> reported() {
        std::lock_guard lock(mutex);
        return failures;
    }
    // Posts are answered at once unless held; GETs answer `get`, or wait briefly and give
    // nothing new.
    void relay(std::function<std::string(const RecordedRequest&, int)> get = nullptr) {
        // The count is held by pointer because std::function may copy the lambda; the copies then
        // share one index and a scripted GET reply is not given twice.
        answer([this, get, count = std::make_shared<std::atomic<int>>(0)](
                   const RecordedRequest& request) -> std::string {
            if (request.method == "POST") {
                std::unique_lock lock(mutex);
                // Holds the post open until hold_posts(false). The limit of 5 s keeps a failed
                // test from blocking the server thread for good.
                changed.wait_for(lock, 5s, [this] { return !posts_held; });
                return audio_reply("");
            }
            if (get) return get(request, (*count)++);
            std::this_thread::sleep_for(50ms);
            // Returning the client's own "after" number says that nothing newer has arrived.
            return audio_reply("", std::stoll(query_value(request.target, "after").value_or("-1")));
        });
    }
    void hold_posts(bool held) {
        {
            // The change is made under the mutex, so a waiting post cannot miss it between its
            // check and its wait.
            std::lock_guard lock(mutex);
            posts_held = held;
        }
        changed.notify_all();
    }
    // Posts carry "seq" right after the id and GETs carry "after", so this prefix picks out the
    // posts.
    std::vector<RecordedRequest> posts() const { return requests("/calls/audio?id=c-1&seq="); }
};

TEST_F(MediaTest, QueueKeepsTheNewestFiveBlocksWhileAPostIsInFlight) {
    relay();
    hold_posts(true);
    const auto media = start();
    ASSERT_TRUE(audio->capture(block_of(100)));
    // Waiting for the first post makes sure that block 100 has left the queue; otherwise it would
    // count among the five.
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    // Seven blocks meet a queue of five, so 1000 and 2000 are pushed out and 3000 to 7000 remain.
    // They then leave together in one post.
    for (int i = 1; i <= 7; ++i)
        audio->capture(block_of(1000 * i));
    hold_posts(false);
    ASSERT_TRUE(eventually([&] { return posts().size() == 2; }));
    const auto sent = posts();
    EXPECT_EQ(sent[0].body, encode(block_of(100)));
    std::string newest;
    for (int i = 3; i <= 7; ++i)
        newest += block_of(1000 * i);
    EXPECT_EQ(sent[1].body, encode(newest));  // 4000 bytes, in capture order
    EXPECT_EQ(query_value(sent[0].target, "seq"), "0");
    EXPECT_EQ(query_value(sent[1].target, "seq"), "1");
    EXPECT_EQ(sent[1].header("Content-Type"), std::nullopt);
}

TEST_F(MediaTest, MutedPostsCarrySilenceAndStillCountOnePerPost) {
    relay();
    hold_posts(true);
    const auto media = start(true);
    audio->capture(block_of(5000));
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    for (int i = 0; i < 3; ++i)
        audio->capture(block_of(5000));
    hold_posts(false);
    ASSERT_TRUE(eventually([&] { return posts().size() == 2; }));
    // Three blocks of 800 bytes make 2400, and 0xFF is mu-law for silence. The sequence below is 1
    // and not 3, as it counts posts and not blocks.
    EXPECT_EQ(posts()[1].body, std::string(2400, '\xff'));
    EXPECT_EQ(query_value(posts()[1].target, "seq"), "1");

    media->set_muted(false);
    audio->capture(block_of(5000));
    ASSERT_TRUE(eventually([&] { return posts().size() == 3; }));
    EXPECT_EQ(posts()[2].body, encode(block_of(5000)));
    EXPECT_EQ(query_value(posts()[2].target, "seq"), "2");
}

TEST_F(MediaTest, WithoutMicrophoneAudioNothingIsPosted) {
    relay();
    const auto media = start();
    std::this_thread::sleep_for(700ms);  // more than two waits for the queue
    EXPECT_TRUE(posts().empty());
    // A silent microphone is no failure, so the media goes on running.
    EXPECT_FALSE(media->stopping());
}

TEST_F(MediaTest, ReceivedAudioIsPlayedInItsSizesAndABadSizeEndsTheCall) {
    // 4000 mu-law bytes are five blocks of 800. Each byte decodes to a 16-bit sample, which gives
    // the 8000 bytes checked below.
    const std::string five_blocks = std::string(2000, '\x80') + std::string(2000, '\x7f');
    relay([&](const RecordedRequest&, int index) {
        switch (index) {
            case 0:
                return audio_reply("", 4);  // nothing new: plays nothing
            case 1:
                return audio_reply(five_blocks, 5);  // 500 ms
            case 2:
                return audio_reply(std::string(800, '\xff'));  // no sequence
            default:
                // 1200 bytes are one and a half blocks of 800, which is what makes the frame
                // invalid.
                return audio_reply(std::string(1200, '\xff'), 7);
        }
    });
    const auto media = start();
    ASSERT_TRUE(eventually([&] { return !reported().empty(); }));
    EXPECT_EQ(reported(), std::vector<std::string>{"Voice connection failed: Invalid audio frame"});
    ASSERT_TRUE(media->wait_released(5s));
    const auto writes = audio->writes();
    // Neither the empty reply nor the invalid one reaches the playback stream, so two writes
    // remain of four replies.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].pcm, decode(five_blocks));
    EXPECT_EQ(writes[0].pcm.size(), 8000u);
    EXPECT_EQ(writes[1].pcm, decode(std::string(800, '\xff')));
    const auto gets = requests("/calls/audio?id=c-1&after=");
    ASSERT_EQ(gets.size(), 4u);
    // Each GET asks for what follows the last reply: -1 at the start, 4 and 5 from the first two,
    // and -1 again after the reply that named no sequence.
    const std::vector<std::string> after = {"-1", "4", "5", "-1"};
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(query_value(gets[i].target, "after"), after[i]) << i;
    EXPECT_EQ(audio->streams_open(), 0);
}

TEST_F(MediaTest, ADeviceThatFailsToOpenOrStartLeavesNothingOpen) {
    relay();
    struct Case {
        const char* name;
        // Points to the FakeAudio field that makes one step fail, so one loop body serves all
        // three cases.
        std::string FakeAudio::*step;
    };
    for (const Case& c : {Case{"capture", &FakeAudio::open_capture_fails},
                          Case{"playback", &FakeAudio::open_playback_fails},
                          Case{"start", &FakeAudio::start_fails}}) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case, so that an earlier failure setting or open stream cannot
        // affect the next one.
        audio = std::make_shared<FakeAudio>();
        (*audio).*c.step = "Device unavailable";
        // The constructor itself must throw, with the message of the device unchanged. A stream
        // opened before the failing step has to be closed on the way out, as no Media object is
        // left to do it.
        EXPECT_EQ(elmavor::testing::failure_message<InvalidValue>([&] { start(); }),
                  "Device unavailable");
        EXPECT_EQ(audio->streams_open(), 0);
    }
    // Gives a loop started by mistake time to send a request before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server->requests().empty());  // no loop was started
}

TEST_F(MediaTest, CloseActsOnceReturnsAtOnceAndReportsNothing) {
    relay([](const RecordedRequest&, int) { return std::string(); });  // GETs get no reply
    const auto media = start();
    audio->capture(block_of(300));
    // One GET and one post. The GET gets no reply, so a loop is stuck in it when close() is
    // called.
    ASSERT_TRUE(eventually([&] { return requests("/calls/audio").size() == 2; }));

    const auto begun = std::chrono::steady_clock::now();
    // Two threads close at the same time to show that the clean-up still runs once.
    std::thread other([&] { media->close(); });
    media->close();
    other.join();
    // close() may not wait for the stuck GET; the streams and loops are let go in the background,
    // which wait_released() then waits for.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
    EXPECT_TRUE(media->stopping());
    ASSERT_TRUE(media->wait_released(3s));   // the blocked GET was broken
    // One capture and one playback stream; a second clean-up would raise the count.
    EXPECT_EQ(audio->streams_aborted(), 2);  // each stream once: one clean-up
    EXPECT_EQ(audio->streams_open(), 0);
    EXPECT_FALSE(audio->capture(block_of(1)));
    EXPECT_TRUE(reported().empty());
}

TEST_F(MediaTest, AWriteInProgressEndsWhenTheMediaCloses) {
    // Set before start(), so that the first block played already blocks in its write.
    audio->hold_writes = true;
    relay([](const RecordedRequest&, int index) {
        return index == 0 ? audio_reply(std::string(800, '\xff'), 0) : std::string();
    });
    const auto media = start();
    ASSERT_TRUE(eventually([&] { return audio->writes_in_progress() == 1; }));
    media->close();
    ASSERT_TRUE(media->wait_released(3s));
    EXPECT_EQ(audio->writes_in_progress(), 0);
    // The interrupted write is not recorded as played, and ending it is not reported as a failure.
    EXPECT_TRUE(audio->writes().empty());
    EXPECT_TRUE(reported().empty());
}

TEST_F(MediaTest, ARefusedRelayIsReportedOnceAndEndsBothLoops) {
    answer([](const RecordedRequest&) {
        return elmavor::testing::raw_reply(403, {{"Content-Length", "2"}}, "no");
    });
    const auto media = start();
    // The block gives the sending loop something to post, so both loops can meet the 403. Still
    // one message may be reported, and the refusal ends the media.
    audio->capture(block_of(300));
    ASSERT_TRUE(media->wait_released(5s));
    EXPECT_EQ(reported(),
              std::vector<std::string>{"Voice connection failed: Call rejected (HTTP 403)"});
    EXPECT_TRUE(media->stopping());
    EXPECT_EQ(audio->streams_open(), 0);
}

}  // namespace
}  // namespace elmavor::calls
