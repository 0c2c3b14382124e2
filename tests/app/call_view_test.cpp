// What the call window shows for a record, and how a frame becomes a picture.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "call_view.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

TEST(CallView, TheCallTimeIsMinutesAndTwoDigitSeconds) {
    // Minutes do not roll over into hours: 3600 seconds stay "60:00". Seconds are padded to two
    // digits but minutes are not, so 5 gives "0:05" and 75 gives "1:15".
    const std::vector<std::pair<long long, QString>> cases = {
        {0, "0:00"}, {5, "0:05"}, {59, "0:59"}, {75, "1:15"}, {125, "2:05"}, {3600, "60:00"}};
    for (const auto& [duration, shown] : cases)
        EXPECT_EQ(connected_text(duration), QStringLiteral("Connected · ") + shown) << duration;
}

// A call from Ann Lee to Bob Stone, seen by `me`.
json call(const std::string& state, json video = nullptr) {
    json record = {{"id", "c1"},      {"state", state},           {"caller", "ann"},
                   {"callee", "bob"}, {"caller_name", "Ann Lee"}, {"callee_name", "Bob Stone"},
                   {"duration", 125}};
    // A null `video` leaves the key out altogether, so such a record has no sub-record at all
    // rather than a null one. The tests use the default for a call whose record says nothing about
    // video.
    if (!video.is_null()) record["video"] = std::move(video);
    return record;
}

TEST(CallView, TheLabelNamesTheOtherPartyAndThePhase) {
    // Bob is the callee, so the name shown to him is the caller's; the next line looks at the same
    // record from the caller's side. The 125 seconds from `call` appear as 2:05 once the state is
    // "active".
    EXPECT_EQ(call_view(call("ringing"), "bob").label, "Ann Lee\nIncoming call");
    EXPECT_EQ(call_view(call("ringing"), "ann").label, "Bob Stone\nCalling…");
    EXPECT_EQ(call_view(call("active"), "ann").label, "Bob Stone\nConnected · 2:05");
    // A ringing record needs no duration; a connected one does.
    auto ringing = call("ringing");
    ringing.erase("duration");
    EXPECT_NO_THROW(call_view(ringing, "bob"));
    auto active = call("active");
    active.erase("duration");
    EXPECT_ANY_THROW(call_view(active, "bob"));
    // Each round starts from a complete ringing record and removes one key, so a throw can be put
    // down to that key. Ringing is used because it gets by without `duration`, as shown above.
    for (const char* key : {"state", "callee", "caller_name", "callee_name"}) {
        auto broken = call("ringing");
        broken.erase(key);
        EXPECT_ANY_THROW(call_view(broken, "bob")) << key;
    }
}

TEST(CallView, VideoControlsAndHintFollowTheModeTheConsentAndReadiness) {
    // The cases are filled in by position, so the four flags must keep this order: start, off,
    // answer, pictures. Swapping two of them would still compile and would check the wrong
    // control.
    struct Case {
        const char* what;
        std::string state;
        json video;
        std::string me;
        bool start, off, answer, pictures;
        QString hint;
    };
    const QString voice_only = "Voice only · camera off";
    const QString update = "Voice only · update both clients for video";
    // The pending cases are the same request seen from both ends. Ann, who asked, can turn video
    // off but has nothing to answer; Bob gets both controls. A missing sub-record and `ready`
    // false lead to the same update hint, while a ringing call offers no video control even when
    // `ready` is true.
    const std::vector<Case> cases = {
        {"ringing, even when ready",
         "ringing",
         {{"mode", "voice"}, {"ready", true}},
         "bob",
         false,
         false,
         false,
         false,
         voice_only},
        {"no sub-record", "active", nullptr, "bob", false, false, false, false, update},
        {"the other client takes no part",
         "active",
         {{"mode", "voice"}, {"ready", false}},
         "bob",
         false,
         false,
         false,
         false,
         update},
        {"ready",
         "active",
         {{"mode", "voice"}, {"ready", true}},
         "bob",
         true,
         false,
         false,
         false,
         voice_only},
        {"asked by the other party",
         "active",
         {{"mode", "pending"}, {"request_by", "ann"}, {"request_id", "r7"}, {"ready", true}},
         "bob",
         false,
         true,
         true,
         false,
         "Ann Lee requests video. Enable both cameras?"},
        {"asked by me",
         "active",
         {{"mode", "pending"}, {"request_by", "ann"}, {"ready", true}},
         "ann",
         false,
         true,
         false,
         false,
         "Waiting for the other person to accept video…"},
        {"both cameras on",
         "active",
         {{"mode", "video"}, {"ready", true}},
         "ann",
         false,
         true,
         false,
         true,
         "Video active · camera on"},
    };
    for (const auto& c : cases) {
        const CallView view = call_view(call(c.state, c.video), c.me);
        EXPECT_EQ(view.start_video, c.start) << c.what;
        EXPECT_EQ(view.video_off, c.off) << c.what;
        EXPECT_EQ(view.answer_video, c.answer) << c.what;
        EXPECT_EQ(view.video, c.pictures) << c.what;
        EXPECT_EQ(view.hint, c.hint) << c.what;
    }
    // The request id is carried over even though this record lacks `request_by` and `ready`.
    // Without a sub-record it is an empty string, not an error.
    EXPECT_EQ(
        call_view(call("active", {{"mode", "pending"}, {"request_id", "r7"}}), "bob").request_id,
        "r7");
    EXPECT_EQ(call_view(call("active"), "bob").request_id, "");
}

TEST(CallView, AVideoErrorShowsUnlessARequestWaits) {
    const std::string error = "Video stopped: Camera read failed; audio continues";
    // Without the error this record would give the hint "Voice only · camera off", so the first
    // check shows that the error replaces the ordinary hint.
    auto failed = call("active", {{"mode", "voice"}, {"ready", true}});
    failed["video_error"] = error;
    EXPECT_EQ(call_view(failed, "bob").hint, QString::fromStdString(error));
    // The whole sub-record is replaced while `video_error` stays in the record, so both texts
    // compete here and the waiting request must win.
    failed["video"] = {{"mode", "pending"}, {"request_by", "ann"}};
    EXPECT_EQ(call_view(failed, "bob").hint, "Ann Lee requests video. Enable both cameras?");
}

// Encodes a plain one-colour picture, so that a case can ask for a JPEG of exact dimensions
// without a file on disk. The buffer writes into `bytes`, which therefore has to be declared
// before it and outlive it.
std::string jpeg(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG", 80));
    return bytes.toStdString();
}

TEST(CallView, AFrameIsShrunkToItsBoxNeverEnlargedAndTooLargeOrBrokenOnesAreNotShown) {
    const QSize remote(480, 320);
    // The tighter side decides the scale: 640x480 in 480x320 is limited by height, and 640 * 320 /
    // 480 = 426.67 is cut to 426. 1000x100 is limited by width and becomes 480x48. It also shows
    // that the limit counts pixels, not side lengths: 100000 pixels pass although the picture is
    // wider than 640.
    const std::vector<std::tuple<int, int, QSize, std::optional<QSize>>> cases = {
        {640, 480, remote, QSize(426, 320)},
        {320, 240, remote, QSize(320, 240)},
        {320, 240, QSize(160, 120), QSize(160, 120)},
        {100, 50, remote, QSize(100, 50)},
        {640, 480, QSize(160, 120), QSize(160, 120)},
        // One pixel row beyond 307200 pixels: never decoded.
        {640, 481, remote, std::nullopt},
        {1000, 100, remote, QSize(480, 48)},
    };
    for (const auto& [width, height, box, shown] : cases) {
        const auto picture = fitted_picture(jpeg(width, height), box);
        // Stops the test on a mismatch, so `*shown` below is read only when it holds a size.
        ASSERT_EQ(picture.has_value(), shown.has_value()) << width << "x" << height;
        if (picture) EXPECT_EQ(picture->size(), *shown) << width << "x" << height;
    }
    const std::string good = jpeg(64, 48);
    // A JPEG cut in half must give no picture at all rather than one with its lower part missing.
    EXPECT_FALSE(fitted_picture(good.substr(0, good.size() / 2), remote));
    EXPECT_FALSE(fitted_picture("not an image at all", remote));
    // This picture is intact and far smaller than the box, so its format is what gets it refused:
    // frames have to be JPEG.
    QImage png(8, 8, QImage::Format_RGB888);
    png.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");
    EXPECT_FALSE(fitted_picture(bytes.toStdString(), remote));
}

}  // namespace
}  // namespace elmavor::app
