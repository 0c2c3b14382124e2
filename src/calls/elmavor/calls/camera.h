#pragma once
// Where the pictures of a video call come from: a camera by index (DirectShow on Windows, the
// system's default capture back end elsewhere), or a video file standing in for one. OpenCV
// reads both; the interface keeps it out of the callers' sight, and tests hand in their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace elmavor::calls {

// One picture: `height` rows of `width` pixels, three bytes each (blue, green, red).
struct Picture {
    int width = 0;
    int height = 0;
    std::string bgr;
};

class Camera {
public:
    virtual ~Camera() = default;
    // The next picture; false when none could be read.
    virtual bool read(Picture& picture) = 0;
};

// A camera by index, opened and asked for 320 by 240 pictures; null when it does not open.
using CameraOpener = std::function<std::unique_ptr<Camera>(int index)>;

std::unique_ptr<Camera> open_camera(int index);

// The pictures of a video file in order; null when it cannot be read.
std::unique_ptr<Camera> open_video_file(const std::filesystem::path& file);

}  // namespace elmavor::calls
