// The video side channel as the call controller runs it: this user's consent for one
// negotiated epoch, and the VideoMedia that runs while the server says "video" at that epoch.
// A VideoMedia is always taken out under video_lock_ and closed after it.

#include "call_record.h"
#include "elmavor/calls/voice_client.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/errors.h"

namespace elmavor::calls {

using nlohmann::json;
using nlohmann::ordered_json;

void VoiceClient::stop_video() {
    std::shared_ptr<VideoMedia> video;
    {
        std::lock_guard lock(video_lock_);
        video_allowed_ = false;
        video.swap(video_);
    }
    if (video) video->close();
}

json VoiceClient::video_control(const std::string& cid, const std::string& action,
                                const std::string& request_id) {
    if (action == "video-off" || action == "video-decline") stop_video();
    long long epoch = -1;
    {
        std::lock_guard lock(mutex_);
        if (current_) epoch = video_epoch_of(*current_);
    }
    const json record = conn_->api(
        "/calls/video-control",
        ordered_json{
            {"id", cid}, {"action", action}, {"request_id", request_id}, {"epoch", epoch}});
    if (action == "video-request" || action == "video-accept") {
        if (!has_video_epoch(record)) throw InvalidValue("The server gave no video epoch");
        std::lock_guard lock(video_lock_);
        video_allowed_ = true;
        video_epoch_ = video_epoch_of(record);
    }
    bool shown = false;
    {
        std::lock_guard lock(mutex_);
        // The reply updates the current call; a call given up meanwhile stays given up.
        shown = current_ && id_of(*current_) == id_of(record);
        if (shown) current_ = record;
    }
    if (shown) emit_live(record);
    return record;
}

void VoiceClient::sync_video(const json& record) {
    const json sub = video_of(record);
    const std::string mode = sub.contains("mode") ? text_of(sub, "mode") : "voice";
    const long long epoch = video_epoch_of(record);
    std::shared_ptr<VideoMedia> ended;
    {
        std::lock_guard lock(video_lock_);
        if (!video_allowed_) return;
        if (epoch < video_epoch_) return;  // older than the consent
        if (!has_video_epoch(record) || epoch != video_epoch_ ||
            (mode != "pending" && mode != "video")) {
            ended.swap(video_);
            video_allowed_ = false;
        } else if (mode == "video" && !video_) {
            const std::string cid = id_of(record);
            const std::weak_ptr<VoiceClient> weak = weak_from_this();
            video_ = std::make_shared<VideoMedia>(
                conn_, cid, epoch,
                [weak, cid, epoch](const std::string& error) {
                    if (const auto client = weak.lock()) client->video_failed(cid, epoch, error);
                },
                camera_, options_.camera);
        }
    }
    if (ended) ended->close();
}

void VoiceClient::video_failed(const std::string& cid, long long epoch, const std::string& error) {
    std::shared_ptr<VideoMedia> video;
    {
        std::lock_guard lock(video_lock_);
        if (video_epoch_ != epoch || !video_allowed_) return;  // an older negotiation's
        video_allowed_ = false;
        video.swap(video_);
    }
    if (video) video->close();
    diagnostics::record("video", Failure(error));
    try {
        video_control(cid, "video-off");
    } catch (...) {
        // Best effort: the local video has stopped and the consent ended already.
    }
    std::optional<json> shown;
    {
        std::lock_guard lock(mutex_);
        if (current_ && id_of(*current_) == cid) shown = *current_;
    }
    if (shown) {
        (*shown)["video_error"] = error;
        emit_live(*shown);
    }
}

void VoiceClient::switch_camera() {
    std::shared_ptr<VideoMedia> video;
    {
        std::lock_guard lock(video_lock_);
        video.swap(video_);
        camera_ = 1 - camera_;
    }
    if (video) video->close();
}

std::shared_ptr<VideoMedia> VoiceClient::video() const {
    std::lock_guard lock(video_lock_);
    return video_;
}

}  // namespace elmavor::calls
