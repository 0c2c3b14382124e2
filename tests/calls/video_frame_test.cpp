// Own pictures made frames, received frames checked before they are decoded, and OpenCV
// reading a video file that stands in for a camera.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "elmavor/calls/camera.h"
#include "elmavor/calls/video_frame.h"
#include "elmavor/core/errors.h"
#include "failures.h"
#include "random_bytes.h"
#include "temp_dir.h"

namespace elmavor::calls {
namespace {

using elmavor::testing::failure_message;

// The channels run at different slopes and wrap at 256, so x = 37 gives 259 - 256 = 3 in the
// first. That puts edges and detail into the picture, where a flat one would compress to almost
// nothing.
cv::Mat pattern(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 5),
                          static_cast<unsigned char>((x + y) * 3));
    return image;
}

std::string encoded(const cv::Mat& image, const char* extension = ".jpg",
                    std::vector<int> options = {}) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes, options));
    return std::string(bytes.begin(), bytes.end());
}

Picture picture_of(const cv::Mat& image) {
    Picture picture{image.cols, image.rows, {}};
    // Copies the pixels in one piece, which relies on the rows lying next to each other without
    // padding. That holds for a matrix allocated whole, as pattern() does.
    picture.bgr.assign(reinterpret_cast<const char*>(image.data), image.total() * 3);
    return picture;
}

TEST(VideoFrame, PicturesAreScaledDownToFitButNeverUp) {
    struct Case {
        int width, height, sent_width, sent_height;
    };
    // The tighter side sets one scale for both. 1280 by 720 is bound by its width, a quarter, and
    // gives 320 by 180; 300 by 1000 is bound by its height, 240/1000, and gives 72 by 240. For
    // 5000 by 1 the height would shrink below one pixel, so it is kept at 1.
    for (const Case& c : {Case{640, 480, 320, 240}, Case{160, 120, 160, 120},
                          Case{1280, 720, 320, 180}, Case{300, 1000, 72, 240},
                          Case{320, 240, 320, 240}, Case{5000, 1, 320, 1}, Case{1, 5000, 1, 240}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const FrameSize size = send_size(c.width, c.height);
        EXPECT_EQ(size.width, c.sent_width);
        EXPECT_EQ(size.height, c.sent_height);
    }
    const std::string frame = encode_frame(picture_of(pattern(640, 480)));
    ASSERT_GE(frame.size(), MIN_FRAME);
    const auto size = jpeg_size(frame);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 320);
    EXPECT_EQ(size->height, 240);
    EXPECT_NO_THROW(check_received_frame(frame));

    // 16 by 16 pixels need 768 bytes; with 767 the encoder must return an empty frame and not read
    // past the end.
    Picture broken = picture_of(pattern(16, 16));
    broken.bgr.pop_back();  // fewer bytes than its size needs
    EXPECT_EQ(encode_frame(broken), "");
    EXPECT_EQ(encode_frame(Picture{}), "");
}

TEST(VideoFrame, OnlyWholeJpegFramesWithinTheLimitsPass) {
    const std::string good = encoded(pattern(320, 240));
    const std::string progressive =
        encoded(pattern(200, 100), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // After the two-byte start marker and the two-byte segment marker, bytes 4 and 5 hold the
    // segment's length, high byte first. They become 0x7FFF, or 32767.
    std::string lying_length = good;  // the first segment claims to run past the end
    lying_length[4] = '\x7f';
    lying_length[5] = '\xff';

    struct Case {
        const char* name;
        std::string frame;
        const char* failure;  // null: passes
    };
    // The sizes separate three limits. 600 by 600 has sides that are acceptable but too many
    // pixels, while 700 by 300 has only 210000 pixels and fails for its width, and 300 by 641 has
    // 192300 and fails for its height. A PNG is recognised as an image but refused, so its message
    // differs from that for plain text. The damaged frames make sure that the marker scan stops at
    // the end of the data.
    const Case cases[] = {
        {"320x240", good, nullptr},
        {"progressive", progressive, nullptr},
        {"640x480, 307200 pixels", encoded(pattern(640, 480)), nullptr},
        {"700x300", encoded(pattern(700, 300)), "Invalid video image"},
        {"600x600, 360000 pixels", encoded(pattern(600, 600)), "Invalid video image"},
        {"300x641", encoded(pattern(300, 641)), "Invalid video image"},
        {"a PNG", encoded(pattern(32, 32), ".png"), "Invalid video image"},
        {"no image", "just some text, no picture", "Unrecognised image data"},
        {"empty tail", good.substr(0, good.size() / 2), "Invalid video image"},
        {"no end marker", good.substr(0, good.size() - 2), "Invalid video image"},
        {"start marker only", std::string("\xff\xd8\xff", 3), "Invalid video image"},
        {"segment past the end", lying_length, "Invalid video image"},
        {"endless fill bytes", std::string("\xff\xd8") + std::string(100000, '\xff'),
         "Invalid video image"},
        {"random after the marker",
         std::string("\xff\xd8\xff") + elmavor::testing::random_bytes(4000), "Invalid video image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only InvalidValue is expected here, and a frame that passes is compared through the text
        // "(no failure)".
        const std::string message =
            failure_message<InvalidValue>([&] { check_received_frame(c.frame); });
        EXPECT_EQ(message, c.failure ? c.failure : "(no failure)");
    }
    // A progressive JPEG states its size under another start-of-frame marker than a baseline one,
    // so this checks that the size is found there too.
    const auto size = jpeg_size(progressive);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 200);
    EXPECT_EQ(size->height, 100);
}

TEST(VideoFrame, AVideoFileStandsInForACamera) {
    elmavor::testing::TempDir folder;
    const auto file = folder / "camera.avi";
    {
        // The inner scope destroys the writer, which finishes the file, before the same file is
        // opened for reading.
        cv::VideoWriter writer(file.string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, cv::Size(640, 480));
        ASSERT_TRUE(writer.isOpened()) << "this OpenCV cannot write MJPG in AVI";
        for (int i = 0; i < 3; ++i)
            writer.write(pattern(640, 480));
    }
    const auto camera = open_video_file(file);
    ASSERT_TRUE(camera);
    Picture picture;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(camera->read(picture)) << i;
        EXPECT_EQ(picture.width, 640);
        EXPECT_EQ(picture.height, 480);
        EXPECT_EQ(picture.bgr.size(), 640u * 480u * 3u);
    }
    EXPECT_FALSE(camera->read(picture));  // the file has ended
    // A missing file gives a null camera, not an exception, just as a camera that does not open
    // does.
    EXPECT_EQ(open_video_file(folder / "missing.avi"), nullptr);
}

}  // namespace
}  // namespace elmavor::calls
