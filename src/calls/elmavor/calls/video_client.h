#pragma once
// The video of one call at one negotiated epoch: a send loop that takes the own camera's
// pictures about five times a second and posts them as small JPEG frames, and a receive loop
// that fetches the other party's latest frame. Each frame exchange has its own HTTPS
// connection, so that close() can break every one in flight. A VideoMedia is never restarted.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "elmavor/calls/camera.h"
#include "elmavor/calls/video_frame.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::calls {

constexpr auto VIDEO_TIMEOUT = std::chrono::seconds(3);
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(200);

class VideoMedia {
public:
    // Called once, on the failing loop's thread, with "Video stopped: {message}; audio
    // continues" when a loop fails while the media is not stopping.
    using Failed = std::function<void(const std::string& message)>;

    // Starts both loops on background threads; the camera opens in the send loop.
    VideoMedia(std::shared_ptr<const server_client::Connection> conn, std::string cid,
               long long epoch, Failed failed, int camera = 0,
               CameraOpener open_camera = calls::open_camera);
    ~VideoMedia();  // close()
    VideoMedia(const VideoMedia&) = delete;
    VideoMedia& operator=(const VideoMedia&) = delete;

    const std::string& cid() const;
    long long epoch() const;
    int camera() const;

    // The other party's last frame (checked JPEG bytes) and the own camera's last frame;
    // null when there is none yet or the media is closed. Each is replaced whole.
    std::shared_ptr<const std::string> latest() const;
    std::shared_ptr<const std::string> preview() const;

    // Stops both loops and breaks the exchanges in flight; returns at once. Any thread, any
    // number of times.
    void close();
    bool stopping() const;
    // Waits until both loops have ended and the camera is released.
    bool wait_ended(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace elmavor::calls
