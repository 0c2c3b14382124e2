#pragma once
// Calls of the online mode. `Media` carries the audio of one active call: it queues what the
// microphone gives and runs a send loop and a receive loop against the server's audio relay,
// each over an AudioWire of its own. `VoiceClient` is the call controller of one sign-in: it
// polls the server for the user's calls, decides which one is current, starts and stops the
// call's audio and video, places, accepts and ends calls, and hands every call record the
// user should see to its callback.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "elmavor/calls/audio_device.h"
#include "elmavor/calls/camera.h"
#include "elmavor/calls/video_client.h"
#include "elmavor/calls/voice_transport.h"
#include "elmavor/core/stop_signal.h"
#include "elmavor/server_client/connection.h"

// Qt's keyword macro `emit`, defined when a Qt header came first, would erase the method of
// that name below; it is set aside for this header and restored at its end.
#pragma push_macro("emit")
#undef emit

namespace elmavor::calls {

constexpr std::size_t CAPTURE_BLOCKS = 5;  // microphone blocks waiting to be sent, at most
constexpr auto CAPTURE_WAIT = std::chrono::milliseconds(300);
constexpr std::size_t MIN_AUDIO_REPLY = 800;
constexpr std::size_t MAX_AUDIO_REPLY = 4000;

// The relay channels' retry budget and clock; tests shorten the one and drive the other.
struct MediaSettings {
    double budget = VOICE_BUDGET;
    MonotonicClock clock = monotonic_seconds;
};

class Media {
public:
    // Called at most once, on the failing loop's thread, with "Voice connection failed:
    // {message}" when a loop fails while the media is not stopping.
    using Failed = std::function<void(const std::string& message)>;

    // Opens and starts the default microphone and speaker, then starts both loops on
    // background threads. Fails (with every stream opened so far closed again and no thread
    // started) when the audio library or a device is unavailable.
    Media(std::shared_ptr<const server_client::Connection> conn, std::string cid, Failed failed,
          std::shared_ptr<AudioDevices> devices, bool muted = false, MediaSettings settings = {});
    ~Media();  // close()
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    const std::string& cid() const;

    // While set, the send loop posts mu-law silence instead of the microphone. Any thread.
    bool muted() const;
    void set_muted(bool muted);

    // Stops the media; only the first call acts. Returns at once: the channels and devices
    // are released on a background thread. Any thread.
    void close();
    bool stopping() const;
    // Waits until both loops have ended and the channels and devices are released.
    bool wait_released(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The poll loop's waits; tests shorten them.
struct VoiceTimes {
    std::chrono::milliseconds call_wait{200};   // before a pass while a call is current
    std::chrono::milliseconds idle_wait{1000};  // before a pass with no call
    std::chrono::milliseconds after_pass{1000};
    std::chrono::milliseconds after_failure{2000};
};

// A running media is given up when no pass has succeeded for this long (seconds).
constexpr double CONTROL_GRACE = 25.0;

struct VoiceOptions {
    std::shared_ptr<AudioDevices> audio;  // null: the system's devices
    CameraOpener camera;                  // null: open_camera
    VoiceTimes times;
    MonotonicClock clock = monotonic_seconds;  // measures CONTROL_GRACE
    MediaSettings media;
    bool poll = true;  // false: no poll loop; tests call pass() themselves
};

class VoiceClient : public std::enable_shared_from_this<VoiceClient> {
public:
    // Gets every call record the user should see, on whichever thread produced it (the poll
    // thread, a task running invite, control or video_control, a failing media loop). It must
    // only hand the record over, never block.
    using Callback = std::function<void(const nlohmann::json& record)>;

    // Starts the poll loop on a background thread.
    static std::shared_ptr<VoiceClient> create(
        std::shared_ptr<const server_client::Connection> conn, std::string user, Callback callback,
        VoiceOptions options = {});
    ~VoiceClient();  // close()
    VoiceClient(const VoiceClient&) = delete;
    VoiceClient& operator=(const VoiceClient&) = delete;

    const std::string& user() const { return user_; }

    // Places a call to the user named `target` and returns its record; blocks (run it as a
    // task). Fails with the audio library's message when the default devices cannot take
    // the call format; nothing is sent then.
    nlohmann::json invite(const std::string& target);
    // "accept" or "end" for a call; returns the reply record. Blocks.
    nlohmann::json control(const std::string& cid, const std::string& action);
    // Ends the current call here and on the server with `error` as its reason. Never fails.
    void fail(const std::string& error);
    // Shuts the client down: no record is emitted any more, the poll loop ends, the media and
    // video close, and the current call is ended on the server in the background. Returns at
    // once; any thread, any number of times.
    void close();
    // Asks the server to end the call; any failure is ignored. Blocks.
    void end_safely(const std::string& cid);

    // One pass of the poll loop. Returns false when the media of an active call could not
    // start (the loop then goes on without its extra wait). Fails when the state request or
    // its reply fails.
    bool pass();

    // The user's mute choice for the current call; setting it also mutes the running media.
    bool muted() const;
    void set_muted(bool muted);

    // What the call window shows, each read whole.
    std::optional<nlohmann::json> current() const;
    std::shared_ptr<Media> media() const;
    std::set<std::string> ignored() const;

    // The video side channel.
    // Ends this user's consent and closes the running video, if any.
    void stop_video();
    // "video-request", "video-accept", "video-decline" or "video-off"; returns the reply
    // record, which becomes current. Blocks.
    nlohmann::json video_control(const std::string& cid, const std::string& action,
                                 const std::string& request_id = "");
    // Brings the video in line with the record; called by every pass.
    void sync_video(const nlohmann::json& record);
    // The failure callback of a VideoMedia for call `cid` at `epoch`.
    void video_failed(const std::string& cid, long long epoch, const std::string& error);
    // Swaps between camera 0 and 1; a running video is closed and the next pass starts it
    // again on the other camera.
    void switch_camera();

    std::shared_ptr<VideoMedia> video() const;
    bool video_allowed() const { return video_allowed_; }
    long long video_epoch() const { return video_epoch_; }
    int camera() const { return camera_; }

private:
    VoiceClient(std::shared_ptr<const server_client::Connection> conn, std::string user,
                Callback callback, VoiceOptions options);
    static void poll_loop(std::weak_ptr<VoiceClient> client, std::shared_ptr<StopSignal> stop,
                          VoiceTimes times, MonotonicClock clock);

    void emit(const nlohmann::json& record);
    // Emits a live record unless its call has been given up or the client closed meanwhile,
    // so that a pass racing an "end" never shows an ended call again.
    void emit_live(const nlohmann::json& record);
    std::shared_ptr<Media> take_media();
    void start_media(const std::string& cid);
    // The failure callback of the media of call `cid`.
    void media_failed(const std::string& cid, const std::string& error);
    // Ends call `cid` with the server's own record when the server lists it as ended;
    // false when it does not (or cannot be asked).
    bool end_as_listed(const std::string& cid);

    const std::shared_ptr<const server_client::Connection> conn_;
    const std::string user_;
    const Callback callback_;
    const VoiceOptions options_;
    const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    std::atomic<bool> closed_{false};

    // current, media, ignored and muted; held for single accesses only, never across a
    // request or a callback.
    mutable std::mutex mutex_;
    std::optional<nlohmann::json> current_;
    std::shared_ptr<Media> media_;
    std::set<std::string> ignored_;
    bool muted_ = false;
    std::atomic<double> last_good_{0};

    // Orders the emission of live records against the giving up of their call.
    std::mutex emit_mutex_;

    // video, video_allowed, video_epoch and camera. No VideoMedia is closed while it is held.
    mutable std::mutex video_lock_;
    std::shared_ptr<VideoMedia> video_;
    std::atomic<bool> video_allowed_{false};
    std::atomic<long long> video_epoch_{-1};
    std::atomic<int> camera_{0};
};

}  // namespace elmavor::calls

#pragma pop_macro("emit")
