// PortAudio itself, against the ALSA null device that a temporary HOME makes the default: it
// opens both streams, runs the capture callback and takes blocking writes, without pacing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "elmavor/calls/audio_device.h"
#include "elmavor/calls/voice_client.h"
#include "elmavor/core/errors.h"
#include "fake_audio.h"
#include "relay_fixture.h"

namespace elmavor::calls {
namespace {

using namespace std::chrono_literals;
using elmavor::testing::eventually;

class PortAudioTest : public elmavor::testing::RelayTest {
protected:
    // ALSA reads its configuration once per process, so HOME is set before any test runs.
    static void SetUpTestSuite() {
        // Kept behind a pointer because it has to outlive each test object: the folder is made
        // before the first test and deleted only after the last one has finished.
        home_ = new elmavor::testing::TempDir();
        elmavor::testing::write_text(*home_ / ".asoundrc", "pcm.!default { type null }\n");
        setenv("HOME", home_->path().c_str(), 1);
        setenv("APPDATA", home_->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static elmavor::testing::TempDir* home_;
};

elmavor::testing::TempDir* PortAudioTest::home_ = nullptr;

TEST_F(PortAudioTest, TheDefaultDevicesTakeTheCallFormatInWholeBlocks) {
    const auto devices = system_audio();
    ASSERT_NO_THROW(devices->check_input());
    ASSERT_NO_THROW(devices->check_output());

    // Both counters are atomic because the capture callback runs on a thread of the audio library
    // while the test thread reads them.
    std::atomic<int> blocks{0};
    std::atomic<int> odd_sizes{0};
    const auto capture = devices->open_capture([&](std::string_view pcm) {
        ++blocks;
        if (pcm.size() != BLOCK_BYTES) ++odd_sizes;
    });
    const auto playback = devices->open_playback();
    capture->start();
    playback->start();
    ASSERT_TRUE(eventually([&] { return blocks >= 3; }));
    // Writes ten blocks of constant level, 0, 1000 and so on up to 9000, each exactly one block
    // long.
    for (int i = 0; i < 10; ++i)
        playback->write(elmavor::testing::block_of(1000 * i));
    capture->abort();
    // The count is read only after abort() has returned, so a callback that came later would raise
    // it during the 50 ms wait. The null device does not pace the stream, so one still running
    // would show quickly.
    const int after_abort = blocks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(blocks, after_abort);  // no callback once aborted
    EXPECT_EQ(odd_sizes, 0);
    capture->close();
    playback->abort();
    playback->close();
    EXPECT_THROW(playback->write(elmavor::testing::block_of(1)), ConnectionError);
}

// A writer blocked in the device must come back with ConnectionError once another thread stops the
// stream. Without that the join below would never return.
TEST_F(PortAudioTest, AbortAndCloseEndAWriteInProgressOnAnotherThread) {
    const auto playback = system_audio()->open_playback();
    playback->start();
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        // One second of silence: two bytes for each 16-bit sample, all zero.
        const std::string second(2 * SAMPLE_RATE, '\0');
        try {
            while (true) {
                playback->write(second);
                ++written;
            }
        } catch (const ConnectionError&) {
            ended = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return written > 2; }));
    playback->abort();
    playback->close();
    writer.join();
    EXPECT_TRUE(ended);
}

TEST_F(PortAudioTest, MediaRunsOnTheSystemDevices) {
    answer([](const elmavor::testing::RecordedRequest& request) {
        // A POST is answered at once with an empty body. Other requests wait 20 ms before they get
        // their 800 bytes, which keeps the receiving loop from spinning.
        if (request.method == "POST") return elmavor::testing::audio_reply("");
        std::this_thread::sleep_for(20ms);
        return elmavor::testing::audio_reply(std::string(800, '\xff'), 1);
    });
    std::atomic<int> failures{0};
    Media media(
        conn, "c", [&](const std::string&) { ++failures; }, system_audio());
    ASSERT_TRUE(eventually([&] { return requests("/calls/audio?id=c&seq=").size() >= 3; }));
    for (const auto& post : requests("/calls/audio?id=c&seq=")) {
        // The body carries one byte per sample here, so whole blocks show as multiples of
        // BLOCK_FRAMES, not of BLOCK_BYTES. One post may hold several blocks.
        EXPECT_EQ(post.body.size() % BLOCK_FRAMES, 0u);
        EXPECT_LE(post.body.size(), MAX_AUDIO_REPLY);
    }
    // The failure handler refers to a local counter, so the test waits for the release before it
    // reads the final count and leaves the scope.
    media.close();
    ASSERT_TRUE(media.wait_released(5s));
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace elmavor::calls
