// The two frame loops of a call's video. Nothing is retried: any failure ends the video, and
// the call's audio goes on.

#include "elmavor/calls/video_client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "decimal.h"
#include "elmavor/calls/background.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/stop_signal.h"
#include "elmavor/server_client/errors.h"

namespace elmavor::calls {

using server_client::HttpsConnection;

// Sends camera frames as JPEG posts and fetches the other party's frames, in two background loops
// that share this state. The loops hold it by shared pointer, so it lasts until they end even if
// the VideoMedia object goes first. A captured frame passes through the encoder to the preview
// slot and then to the server; a received one is checked before it reaches the latest slot. The
// first close() or loop end claims the stop, which empties both slots and shuts down the open
// connections, so a blocked exchange fails and its loop finishes.
struct VideoMedia::State {
    State(std::shared_ptr<const server_client::Connection> connection, std::string id,
          long long video_epoch, Failed on_failure, int camera_index, CameraOpener opener)
        : conn(std::move(connection)),
          cid(std::move(id)),
          epoch(video_epoch),
          failed(std::move(on_failure)),
          camera(camera_index),
          open_camera(std::move(opener)) {}

    const std::shared_ptr<const server_client::Connection> conn;
    const std::string cid;
    const long long epoch;
    const Failed failed;
    const int camera;
    const CameraOpener open_camera;
    StopSignal stop;
    std::atomic<bool> stopping{false};

    // Guards latest and preview. The frames are const and shared, so a reader can keep one after
    // its slot has moved on.
    mutable std::mutex frames_mutex;
    std::shared_ptr<const std::string> latest;
    std::shared_ptr<const std::string> preview;

    std::mutex lock;  // guards wires
    std::vector<std::shared_ptr<HttpsConnection>> wires;

    std::mutex done_mutex;
    std::condition_variable done_changed;
    // Loops not yet ended. It starts at 2, before either is launched, so wait_ended() can't see
    // zero too early.
    int running = 2;

    // True for the one caller that stops the media.
    bool claim_stop() {
        if (stopping.exchange(true)) return false;
        // Set before wires is copied. exchange() tests the signal under the same lock before
        // adding its link, so a link is either in the copy or refused.
        stop.set();
        {
            std::lock_guard frames(frames_mutex);
            latest.reset();
            preview.reset();
        }
        std::vector<std::shared_ptr<HttpsConnection>> open;
        {
            std::lock_guard guard(lock);
            // Links are shut down from a copy, outside the lock, because a failing exchange needs
            // that lock to remove its own.
            open = wires;
        }
        for (const auto& link : open)
            link->shutdown();  // the exchange that owns it fails and lets it go
        return true;
    }

    // Tests stopping under the lock that claim_stop() clears the slots with. A frame stored just
    // before the clearing is wiped by it and a later one is dropped, so both slots stay empty
    // after a stop.
    void keep(std::shared_ptr<const std::string>& slot, std::string frame) {
        std::lock_guard frames(frames_mutex);
        if (!stopping) slot = std::make_shared<const std::string>(std::move(frame));
    }
};

namespace {

using State = VideoMedia::State;

struct FrameReply {
    std::string body;
    long long sequence = -1;
};

[[noreturn]] void rejected(int status) {
    throw InvalidValue("Video transport rejected (HTTP " + std::to_string(status) + ")");
}

// One frame exchange on a connection of its own: a POST of `frame` with "seq" = `number`, or
// a GET with "after" = `number`.
FrameReply exchange(State& video, const std::optional<std::string>& frame, long long number) {
    std::shared_ptr<HttpsConnection> link = video.conn->open();
    link->set_timeout(VIDEO_TIMEOUT);
    {
        std::lock_guard guard(video.lock);
        if (video.stop.is_set()) throw ConnectionError("Video stopped");
        video.wires.push_back(link);
    }
    // Takes the link out of wires on every way out, exceptions included.
    struct Release {
        State& video;
        const std::shared_ptr<HttpsConnection>& link;
        ~Release() {
            std::lock_guard guard(video.lock);
            std::erase(video.wires, link);
        }
    } release{video, link};

    const std::string query = form_query({{"id", video.cid},
                                          {"epoch", std::to_string(video.epoch)},
                                          {frame ? "seq" : "after", std::to_string(number)}});
    link->connect();
    // A stop can arrive while connecting, so it is tested again before the request is sent.
    if (video.stop.is_set()) throw ConnectionError("Video stopped");

    server_client::Request request;
    request.method = frame ? "POST" : "GET";
    request.target = "/calls/video?" + query;
    request.headers = {{"Authorization", "Bearer " + video.conn->token()},
                       {"Content-Type", "image/jpeg"}};
    if (frame) request.body = *frame;
    FrameReply reply;
    long long declared = -1;
    bool head_seen = false;
    request.on_head = [&](const server_client::ReplyHead& head) {
        head_seen = true;
        if (const auto length = head.header("Content-Length")) {
            // A missing or unreadable length leaves -1, which is refused below even with status
            // 200.
            declared = decimal(*length, false).value_or(-1);
        }
        if (head.status != 200 || declared < 0 || declared > static_cast<long long>(MAX_FRAME)) {
            rejected(head.status);
        }
        reply.body.reserve(static_cast<std::size_t>(declared));
    };
    request.on_body = [&](std::string_view piece) {
        // Refuses a body that outgrows its declared length before storing the excess: with 1000
        // bytes declared and 900 held, a piece of 200 is rejected.
        if (reply.body.size() + piece.size() > static_cast<std::size_t>(declared)) rejected(200);
        reply.body.append(piece);
    };
    server_client::ReplyHead head;
    try {
        head = link->send(request);
    } catch (const server_client::InvalidLengthError& error) {
        rejected(error.status());
    } catch (const server_client::CertificateError&) {
        // Caught ahead of the general handler, which could replace a certificate failure with a
        // stop or incomplete-frame message.
        throw;
    } catch (const ConnectionError&) {
        // A shutdown by claim_stop() surfaces as a connection failure, so the stop is tested
        // before the break is blamed on the network.
        if (video.stop.is_set()) throw ConnectionError("Video stopped");
        if (head_seen) throw ConnectionError("Incomplete video frame");
        throw;
    }
    // Catches a body that ended early. A reply whose head never came fails too, since -1 converts
    // to the largest size_t.
    if (reply.body.size() != static_cast<std::size_t>(declared)) {
        throw ConnectionError("Incomplete video frame");
    }
    if (const auto sequence = head.header("X-Video-Sequence")) {
        const auto value = decimal(*sequence, true);
        if (!value) throw InvalidValue("Invalid video sequence");
        reply.sequence = *value;
    }
    return reply;
}

// Handles one frame at a time: the next is captured only after the previous post is answered, so a
// slow network lowers the frame rate instead of building a queue.
void send_loop(State& video) {
    // Released however the loop ends.
    const std::unique_ptr<Camera> camera = video.open_camera(video.camera);
    if (!camera) throw InvalidValue("Camera unavailable. Check Windows camera privacy settings.");
    long long sequence = 0;
    Picture picture;
    while (!video.stop.is_set()) {
        const auto started = std::chrono::steady_clock::now();
        const bool read = camera->read(picture);
        // Tested before the read result, so a stop during the read ends the loop quietly instead
        // of reporting a camera failure.
        if (video.stop.is_set()) return;
        if (!read) throw InvalidValue("Camera read failed");
        std::string frame = encode_frame(picture);
        if (frame.size() < MIN_FRAME || frame.size() > MAX_FRAME) {
            throw InvalidValue("Camera frame too large");
        }
        if (video.stop.is_set()) return;
        video.keep(video.preview, frame);
        exchange(video, frame, sequence);
        ++sequence;
        const auto spent = std::chrono::steady_clock::now() - started;
        // Capture, encoding and posting count towards the interval: if it were 100 ms and they
        // took 30, the wait would be 70. A slower round goes straight on.
        if (spent < FRAME_INTERVAL) {
            video.stop.wait(
                std::chrono::duration_cast<std::chrono::milliseconds>(FRAME_INTERVAL - spent));
        }
    }
}

void receive_loop(State& video) {
    long long last = -1;
    while (!video.stop.is_set()) {
        FrameReply reply = exchange(video, std::nullopt, last);
        // Taken from empty replies too. An empty reply leaves the latest picture in place, and one
        // without a sequence header sets this back to -1.
        last = reply.sequence;
        if (!reply.body.empty()) {
            check_received_frame(reply.body);
            video.keep(video.latest, std::move(reply.body));
        }
        video.stop.wait(FRAME_INTERVAL);
    }
}

void run_loop(const std::shared_ptr<State>& video, void (*loop)(State&)) {
    try {
        loop(*video);
    } catch (const std::exception& error) {
        // Only the caller that claims the stop reports, so failed is called at most once, and not
        // for errors that follow close().
        if (video->claim_stop()) {
            video->failed(std::string("Video stopped: ") + error.what() + "; audio continues");
        }
    } catch (...) {
        if (video->claim_stop()) video->failed("Video stopped; audio continues");
    }
    video->claim_stop();  // one loop's end ends the other
    {
        std::lock_guard lock(video->done_mutex);
        // Changed under the mutex so that a waiter can't miss it between testing the count and
        // going to sleep.
        --video->running;
    }
    video->done_changed.notify_all();
}

}  // namespace

VideoMedia::VideoMedia(std::shared_ptr<const server_client::Connection> conn, std::string cid,
                       long long epoch, Failed failed, int camera, CameraOpener open_camera)
    : state_(std::make_shared<State>(std::move(conn), std::move(cid), epoch, std::move(failed),
                                     camera, std::move(open_camera))) {
    run_in_background([video = state_] { run_loop(video, send_loop); });
    run_in_background([video = state_] { run_loop(video, receive_loop); });
}

VideoMedia::~VideoMedia() {
    close();
}

const std::string& VideoMedia::cid() const {
    return state_->cid;
}

long long VideoMedia::epoch() const {
    return state_->epoch;
}

int VideoMedia::camera() const {
    return state_->camera;
}

// Null until a frame has been received, and again once the media has stopped.
std::shared_ptr<const std::string> VideoMedia::latest() const {
    std::lock_guard lock(state_->frames_mutex);
    return state_->latest;
}

std::shared_ptr<const std::string> VideoMedia::preview() const {
    std::lock_guard lock(state_->frames_mutex);
    return state_->preview;
}

// Returns without waiting for the loops to end; wait_ended() does that. Repeated calls do nothing.
void VideoMedia::close() {
    state_->claim_stop();
}

bool VideoMedia::stopping() const {
    return state_->stopping;
}

bool VideoMedia::wait_ended(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->done_mutex);
    return state_->done_changed.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace elmavor::calls
