// The video side channel: consent and negotiation in the call controller, and the frame loops
// of a VideoMedia, against a scripted server with cameras in memory.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "control_fixture.h"
#include "elmavor/calls/video_frame.h"
#include "failures.h"

namespace elmavor::calls {
namespace {

using elmavor::testing::eventually;
using elmavor::testing::query_value;
using elmavor::testing::RecordedRequest;

std::string jpeg(int width, int height) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", cv::Mat(height, width, CV_8UC3, cv::Scalar(20, 120, 220)), bytes);
    return std::string(bytes.begin(), bytes.end());
}

class VideoTest : public ControlTest {
protected:
    // An active call whose video this user asked for and the other party accepted at epoch 1.
    void consented_call(const std::string& mode = "video") {
        // Camera 0 is larger than the 320 by 240 limit for sending and camera 1 is smaller, so the
        // size of a sent frame tells which camera took it.
        cameras.set(0, {640, 480});
        cameras.set(1, {160, 120});
        // The order builds up the consent: the controller first takes in a call with voice only,
        // then the user's request is answered with epoch 1, and only then does the list show
        // `mode` at that epoch. Listing the video first would leave it without consent, and no
        // camera would start.
        list({call("a", "active", video("voice", 0))});
        make()->pass();
        video_reply = call("a", "active", video("pending", 1, "bob", "r1"));
        client->video_control("a", "video-request");
        list({call("a", "active", video(mode, 1, "bob", "r1"))});
        client->pass();
    }
    std::vector<RecordedRequest> frames_sent() const {
        // The prefix ends in "seq=", which leaves out the polls for the other party's frames;
        // those carry "after=" at that place.
        return requests("/calls/video?id=a&epoch=1&seq=");
    }
};

// The record alone says that video is on at epoch 1, but this user never asked or accepted, so
// even repeated passes must not open the camera.
TEST_F(VideoTest, WithoutTheUsersConsentAVideoRecordStartsNoCamera) {
    cameras.set(0, {320, 240});
    list({call("a", "active", video("video", 1, "alice", "r1"))});
    make()->pass();
    client->pass();
    EXPECT_EQ(cameras.opened(0), 0);
    EXPECT_FALSE(client->video());
}

TEST_F(VideoTest, ConsentStartsTheVideoOnceAtItsEpochAndANewerEpochEndsIt) {
    consented_call("pending");
    EXPECT_TRUE(client->video_allowed());
    EXPECT_EQ(client->video_epoch(), 1);
    EXPECT_FALSE(client->video());  // pending: nothing starts
    const auto request = sent("/calls/video-control");
    ASSERT_EQ(request.size(), 1u);
    // The request carries epoch 0, the one known when it was sent. Epoch 1 comes from the reply,
    // and that is the epoch the consent is tied to.
    EXPECT_EQ(request[0],
              (json{{"id", "a"}, {"action", "video-request"}, {"request_id", ""}, {"epoch", 0}}));

    list({call("a", "active", video("video", 1, "bob", "r1"))});
    client->pass();
    // The second pass sees the same record again and must leave the running video alone; the open
    // count of 1 below proves it.
    client->pass();
    ASSERT_TRUE(client->video());
    EXPECT_EQ(cameras.opened(0), 1);

    list({call("a", "active", video("voice", 0))});  // older than the consent
    client->pass();
    EXPECT_TRUE(client->video_allowed());
    ASSERT_TRUE(client->video());

    // Keeps the video alive after the controller has let go of it, so that its stopping() can
    // still be asked.
    const auto running = client->video();
    // Epoch 2 is newer than the consent for epoch 1, so the consent ends along with the video.
    // Starting again would need a new agreement.
    list({call("a", "active", video("voice", 2))});
    client->pass();
    EXPECT_FALSE(client->video_allowed());
    EXPECT_FALSE(client->video());
    EXPECT_TRUE(running->stopping());
    EXPECT_TRUE(client->media());  // the audio goes on
}

TEST_F(VideoTest, FramesAreSentSmallAndTheOtherPartysFramesAreKept) {
    remote = jpeg(320, 240);
    consented_call();
    ASSERT_TRUE(client->video());
    const auto gets = [&] { return requests("/calls/video?id=a&epoch=1&after="); };
    // Two polls are needed, not one: the second shows the position reached after the first reply,
    // and by then a received frame is there to compare.
    ASSERT_TRUE(eventually([&] { return frames_sent().size() >= 2 && gets().size() >= 2; }));
    const auto sent_frames = frames_sent();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto size = jpeg_size(sent_frames[i].body);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 320);  // from 640 by 480
        EXPECT_EQ(size->height, 240);
        EXPECT_EQ(query_value(sent_frames[i].target, "seq"), std::to_string(i));
        EXPECT_EQ(sent_frames[i].header("Content-Type"), "image/jpeg");
        EXPECT_EQ(sent_frames[i].header("Authorization"), "Bearer tok");
    }
    ASSERT_TRUE(client->video()->latest());
    EXPECT_EQ(*client->video()->latest(), remote);
    EXPECT_TRUE(client->video()->preview());
    const auto received = gets();
    // The first poll has received nothing yet and asks for what comes after -1; the second must
    // have moved on to 1, or the same frame would be fetched again.
    EXPECT_EQ(query_value(received[0].target, "after"), "-1");
    EXPECT_EQ(query_value(received[1].target, "after"), "1");
    EXPECT_EQ(received[0].header("Content-Type"), "image/jpeg");

    // Switching closes the running video; the next pass starts it on the other camera.
    const auto first = client->video();
    client->switch_camera();
    EXPECT_EQ(client->camera(), 1);
    EXPECT_FALSE(client->video());
    EXPECT_TRUE(first->stopping());
    EXPECT_FALSE(first->latest());  // closing clears the pictures
    client->pass();
    ASSERT_TRUE(client->video());
    EXPECT_EQ(client->video()->camera(), 1);
    // The old video must have ended before the frames are counted. Otherwise a late 320 by 240
    // frame of camera 0 could pass for the first one of camera 1.
    ASSERT_TRUE(first->wait_ended(3s));
    const std::size_t before = frames_sent().size();
    ASSERT_TRUE(eventually([&] { return frames_sent().size() > before; }));
    const auto size = jpeg_size(frames_sent().back().body);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 160);  // never enlarged
    EXPECT_EQ(size->height, 120);
}

TEST_F(VideoTest, AnOversizedFrameStopsTheVideoAndTheWindowIsToldWhy) {
    // 700 pixels is wider than a received frame may be, although 700 by 300 is well within the
    // pixel limit.
    remote = jpeg(700, 300);
    consented_call();
    // Answers the "video-off" that the failure sends. It is set after consented_call(), which puts
    // its own reply in the same variable.
    video_reply = call("a", "active", video("voice", 2));
    // The failure comes from the receiving side in the background, so the test polls the records
    // until one carries the error.
    ASSERT_TRUE(eventually([&] {
        for (const auto& record : records())
            if (record.contains("video_error")) return true;
        return false;
    }));
    EXPECT_EQ(records().back()["video_error"],
              "Video stopped: Invalid video image; audio continues");
    EXPECT_FALSE(client->video());
    EXPECT_FALSE(client->video_allowed());
    const auto controls = sent("/calls/video-control");
    ASSERT_EQ(controls.size(), 2u);
    // The first control was the user's request. The second is sent by the failure itself and names
    // epoch 1, the negotiation that failed, so it cannot end a later one.
    EXPECT_EQ(controls[1]["action"], "video-off");
    EXPECT_EQ(controls[1]["epoch"], 1);
    ASSERT_TRUE(client->media());
    EXPECT_FALSE(client->media()->stopping());
}

TEST_F(VideoTest, AFailureOfAnOlderNegotiationIsIgnored) {
    consented_call();
    ASSERT_TRUE(client->video());
    // The consent is for epoch 1, so a late report for epoch 0 must neither stop the running video
    // nor send a control to the server.
    client->video_failed("a", 0, "Video stopped: Camera read failed; audio continues");
    EXPECT_TRUE(client->video());
    EXPECT_TRUE(client->video_allowed());
    EXPECT_EQ(sent("/calls/video-control").size(), 1u);  // no "video-off"
}

TEST_F(VideoTest, VideoOffStopsTheLocalVideoEvenWhenTheRequestFails) {
    consented_call();
    const auto running = client->video();
    ASSERT_TRUE(running);
    video_reply = nullptr;  // the server refuses
    // The error still reaches the caller, but the camera must already be off: the local stop may
    // not depend on the server agreeing.
    EXPECT_EQ(elmavor::testing::failure_message<InvalidValue>(
                  [&] { client->video_control("a", "video-off"); }),
              "Video is not on");
    EXPECT_FALSE(client->video());
    EXPECT_FALSE(client->video_allowed());
    EXPECT_TRUE(running->stopping());
}

TEST_F(VideoTest, AnAcceptanceRecordsConsentForTheRepliedEpoch) {
    cameras.set(0, {320, 240});
    list({call("a", "active", video("pending", 4, "alice", "r4"))});
    make()->pass();
    video_reply = call("a", "active", video("video", 4, "alice", "r4"));
    const json record = client->video_control("a", "video-accept", "r4");
    // The caller passes no epoch. The 4 in the request is taken from the pending record that the
    // controller had listed.
    EXPECT_EQ(sent("/calls/video-control")[0],
              (json{{"id", "a"}, {"action", "video-accept"}, {"request_id", "r4"}, {"epoch", 4}}));
    EXPECT_EQ(record["video"]["mode"], "video");
    EXPECT_TRUE(client->video_allowed());
    EXPECT_EQ(client->video_epoch(), 4);
    // No pass has run since the acceptance, so the current call and the reported record were
    // updated straight from the reply.
    EXPECT_EQ((*client->current())["video"]["mode"], "video");
    EXPECT_EQ(records().back()["video"]["mode"], "video");
    // Without an epoch there is nothing to tie consent to, so the call throws. The first
    // acceptance had set video_allowed(); after the stop and this failure it must be false.
    video_reply = call("a", "active", json::object());  // an acceptance without an epoch
    client->stop_video();
    EXPECT_THROW(client->video_control("a", "video-accept", "r4"), InvalidValue);
    EXPECT_FALSE(client->video_allowed());
}

// VideoMedia on its own: every failure ends the video with its message, and a close
// reports nothing.
class VideoMediaTest : public elmavor::testing::RelayTest {
protected:
    elmavor::testing::FakeCameras cameras;
    // Guards `failures`, which the handler fills from a thread of the video while the test reads
    // it.
    std::mutex mutex;
    std::vector<std::string> failures;

    std::unique_ptr<VideoMedia> start() {
        return std::make_unique<VideoMedia>(
            conn, "a", 3,
            [this](const std::string& message) {
                std::lock_guard lock(mutex);
                failures.push_back(message);
            },
            0, cameras.opener());
    }
    // The failure that ended a video on this relay.
    std::string run(const Answer& relay) {
        // The relay has to be set first, because answer() creates the connection that start()
        // passes on.
        answer(relay);
        // The video is a temporary: it lives until wait_ended() has returned and is destroyed at
        // the end of this statement, before the failures are read.
        EXPECT_TRUE(start()->wait_ended(5s));
        std::lock_guard lock(mutex);
        // Sending and receiving can both fail on the same bad relay, yet no more than one message
        // may be reported.
        EXPECT_LE(failures.size(), 1u);
        return failures.empty() ? "(none)" : failures[0];
    }
};

elmavor::testing::Reply frame_reply(const std::string& body) {
    return elmavor::testing::raw_reply(200, {{"Content-Length", std::to_string(body.size())}},
                                       body);
}

TEST_F(VideoMediaTest, EveryFailureEndsTheVideoWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(elmavor::testing::FakeCameras&)> camera;
        Answer relay;
        std::string message;
    };
    // An empty body with status 200 is a valid reply that carries no frame, so in these cases the
    // only thing that can fail is the camera side.
    const auto quiet = [](const RecordedRequest&) { return frame_reply(""); };
    const Case cases[] = {
        {"no camera", [](auto&) {}, quiet,
         "Camera unavailable. Check Windows camera privacy settings."},
        {"camera read fails",
         [](auto& c) {
             c.set(0, {320, 240});
             c.fail_reads();
         },
         quiet, "Camera read failed"},
        {"frame does not encode",
         [](auto& c) {
             // The camera opens and its read succeeds, but a 0 by 0 picture encodes to an empty
             // frame. That is reported with the same message as a frame that is too large.
             c.set(0, {0, 0});
         },
         quiet, "Camera frame too large"},
        {"relay refuses",
         [](auto& c) {
             c.set(0, {320, 240});
         },
         [](const RecordedRequest&) {
             // The status alone decides: the two-byte body is well formed and its text does not
             // appear in the message.
             return elmavor::testing::raw_reply(409, {{"Content-Length", "2"}}, "no");
         },
         "Video transport rejected (HTTP 409)"},
        {"reply without length",
         [](auto& c) {
             c.set(0, {320, 240});
         },
         [](const RecordedRequest&) { return elmavor::testing::raw_reply(200, {}); },
         "Video transport rejected (HTTP 200)"},
        {"reply too long",
         [](auto& c) {
             c.set(0, {320, 240});
         },
         [](const RecordedRequest&) {
             // 65537 is one byte more than 64 KiB, and no body is sent at all. The refusal
             // therefore has to come from the declared length, before any of the body is read.
             return elmavor::testing::raw_reply(200, {{"Content-Length", "65537"}});
         },
         "Video transport rejected (HTTP 200)"},
        {"reply cut short",
         [](auto& c) {
             // The relay closes after 500 of the 800 bytes, so the reader sees the end of the
             // connection at once and does not have to wait out its time limit for the other 300.
             c.set(0, {320, 240});
         },
         [](const RecordedRequest&) {
             // Declares 800 bytes, sends 500 and then nothing more.
             return elmavor::testing::Reply(
                 elmavor::testing::raw_reply(200, {{"Content-Length", "800"}},
                                             std::string(500, 'x')),
                 true);
         },
         "Incomplete video frame"},
        {"received frame is no image",
         [](auto& c) {
             // The transfer itself is complete here; the text fails only when the frame is
             // checked, and the message of that check is passed on.
             c.set(0, {320, 240});
         },
         [](const RecordedRequest&) { return frame_reply("no picture here"); },
         "Unrecognised image data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the size and the read failure that the previous case set, which would
        // otherwise decide the next one.
        cameras.reset();
        // Cleared without the lock because run() has already waited for the previous video to end,
        // so its handler no longer writes here.
        failures.clear();
        c.camera(cameras);
        EXPECT_EQ(run(c.relay), "Video stopped: " + c.message + "; audio continues");
    }
}

TEST_F(VideoMediaTest, CloseBreaksTheExchangesInFlightAndReportsNothing) {
    cameras.set(0, {320, 240});
    // The empty string becomes a Reply without bytes, which makes the server hold the connection
    // open in silence.
    answer([](const RecordedRequest&) { return std::string(); });  // no reply at all
    const auto started = start();
    VideoMedia& video = *started;
    // With no replies, each direction can get only one request out. Two requests mean that both
    // are now waiting, and the preview shows that the camera has delivered.
    ASSERT_TRUE(eventually([&] { return server->requests().size() == 2 && video.preview(); }));
    const auto begun = std::chrono::steady_clock::now();
    video.close();
    // Closing twice is allowed; the second call must neither block nor report a failure.
    video.close();
    // close() only interrupts the exchanges and returns. Waiting for the work to end is left to
    // wait_ended() below.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 100ms);
    EXPECT_FALSE(video.preview());
    ASSERT_TRUE(video.wait_ended(2s));  // well before the 3 s time-out
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace elmavor::calls
