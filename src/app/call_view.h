#pragma once
// What the call window shows for a call record, computed from the record alone, apart from
// any widget, and how a video frame becomes a picture.

#include <QImage>
#include <QSize>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace elmavor::app {

// "Connected · {minutes}:{seconds}": whole minutes without a leading zero, seconds with two
// digits.
QString connected_text(long long duration);

struct CallView {
    QString label;  // the other party, then the call's phase, on two lines
    bool active = false;
    bool start_video = false;   // "Start video" enabled
    bool video_off = false;     // "Voice only / Cancel video" enabled
    bool answer_video = false;  // "Accept video" and "Keep voice only" shown
    QString hint;
    bool video = false;  // both cameras on: the pictures and the larger window
    std::string request_id;
};

// The view of a live record ("ringing" or "active") for the signed-in user `me`. Fails when
// the record lacks "state", "callee", "caller_name" or "callee_name", or "duration" once it
// is no longer ringing.
CallView call_view(const nlohmann::json& record, const std::string& me);

// The video mode of a record: its sub-record's "mode", "voice" when absent.
std::string video_mode(const nlohmann::json& record);

// The largest frame the window decodes, in pixels.
inline constexpr long MAX_PICTURE_PIXELS = 307200;

// A JPEG frame decoded and shrunk to fit `box`, keeping its aspect ratio and never enlarged;
// absent for a frame of more than MAX_PICTURE_PIXELS (not decoded at all) or one that does
// not decode.
std::optional<QImage> fitted_picture(std::string_view jpeg, QSize box);

}  // namespace elmavor::app
