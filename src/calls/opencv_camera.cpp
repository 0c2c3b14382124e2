// Cameras and video files through OpenCV's capture.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "elmavor/calls/camera.h"
#include "elmavor/calls/video_frame.h"

namespace elmavor::calls {
namespace {

// Turns cameras and video files into tightly packed 8-bit BGR pictures, three bytes a pixel. Both
// openers return null when the source can't be opened; otherwise they hand the open capture to the
// same reader, which owns it from then on. A read pulls one frame, brings it to three channels and
// copies it into the caller's picture. OpenCV's exceptions stop here, so callers see them only as
// null or false.
class CaptureCamera final : public Camera {
public:
    explicit CaptureCamera(cv::VideoCapture capture) : capture_(std::move(capture)) {}
    ~CaptureCamera() override {
        try {
            capture_.release();
        } catch (const cv::Exception&) {
        }
    }

    // False when no frame comes or its pixels are not 8-bit with 1, 3 or 4 channels. The picture
    // is written only after those checks, so a false return leaves it as it was.
    bool read(Picture& picture) override {
        try {
            if (!capture_.read(frame_) || frame_.empty() || frame_.depth() != CV_8U) return false;
            if (frame_.channels() == 1) {
                cv::cvtColor(frame_, colour_, cv::COLOR_GRAY2BGR);
            } else if (frame_.channels() == 4) {
                cv::cvtColor(frame_, colour_, cv::COLOR_BGRA2BGR);
            } else if (frame_.channels() == 3) {
                colour_ = frame_;
            } else {
                return false;
            }
            picture.width = colour_.cols;
            picture.height = colour_.rows;
            const std::size_t row = static_cast<std::size_t>(colour_.cols) * 3;
            picture.bgr.resize(row * static_cast<std::size_t>(colour_.rows));
            // Rows of a Mat may have padding between them, so they are copied one by one: at 640
            // pixels wide, row y lands at 1920 * y.
            for (int y = 0; y < colour_.rows; ++y)
                std::copy_n(colour_.ptr<char>(y), row, picture.bgr.data() + row * y);
            return true;
        } catch (const cv::Exception&) {
            return false;
        }
    }

private:
    cv::VideoCapture capture_;
    cv::Mat frame_;
    cv::Mat colour_;
};

}  // namespace

std::unique_ptr<Camera> open_camera(int index) {
    try {
#ifdef _WIN32
        cv::VideoCapture capture(index, cv::CAP_DSHOW);
#else
        cv::VideoCapture capture(index, cv::CAP_ANY);
#endif
        if (!capture.isOpened()) return nullptr;
        // The device may not honour the requested size; read() takes the real one from the frame.
        capture.set(cv::CAP_PROP_FRAME_WIDTH, SEND_WIDTH);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, SEND_HEIGHT);
        return std::make_unique<CaptureCamera>(std::move(capture));
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

std::unique_ptr<Camera> open_video_file(const std::filesystem::path& file) {
    try {
        // The file readers only: trying every back end would also search USB for cameras.
        cv::VideoCapture capture(file.string(), cv::CAP_FFMPEG);
        if (!capture.isOpened()) capture.open(file.string(), cv::CAP_OPENCV_MJPEG);
        if (!capture.isOpened()) return nullptr;
        return std::make_unique<CaptureCamera>(std::move(capture));
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

}  // namespace elmavor::calls
