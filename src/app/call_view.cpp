/*
 * Turns one call record into the plain values a call window displays, and turns the bytes of a
 * video frame into a picture of bounded size. Fields a call cannot be shown without are read
 * strictly and throw when missing, while the video fields fall back to a voice call. Nothing is
 * remembered between calls, so the same record and user give the same view.
 */
#include "call_view.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "elmavor/calls/video_frame.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

QString text_of(const json& record, const char* key) {
    return QString::fromStdString(record.at(key).get<std::string>());
}

// The result refers either into `record` or to the shared empty object, so it must not outlive
// `record`. A "video" that is missing, null or not an object reads as one without fields.
const json& sub_record(const json& record) {
    static const json empty = json::object();
    const auto found = record.find("video");
    return found != record.end() && found->is_object() ? *found : empty;
}

std::string text_in(const json& object, const char* key, const std::string& absent) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : absent;
}

}  // namespace

// 125 gives "2:05" and 3600 gives "60:00", as minutes are not carried into hours.
QString connected_text(long long duration) {
    return QStringLiteral("Connected · %1:%2")
        .arg(duration / 60)
        .arg(duration % 60, 2, 10, QLatin1Char('0'));
}

std::string video_mode(const json& record) {
    return text_in(sub_record(record), "mode", "voice");
}

CallView call_view(const json& record, const std::string& me) {
    CallView view;
    const std::string state = record.at("state").get<std::string>();
    const bool incoming = record.at("callee").get<std::string>() == me;
    const QString caller = text_of(record, "caller_name");
    const QString callee = text_of(record, "callee_name");
    const QString other = incoming ? caller : callee;
    QString phase;
    if (state == "ringing") {
        phase = incoming ? QStringLiteral("Incoming call") : QStringLiteral("Calling…");
    } else {
        phase = connected_text(record.at("duration").get<long long>());
    }
    view.label = other + QLatin1Char('\n') + phase;
    view.active = state == "active";

    const json& video = sub_record(record);
    const std::string mode = text_in(video, "mode", "voice");
    view.request_id = text_in(video, "request_id", "");
    // Only a boolean true counts: a missing field, a number or a string leaves video unavailable.
    const auto ready_field = video.find("ready");
    const bool ready =
        ready_field != video.end() && ready_field->is_boolean() && ready_field->get<bool>();
    const std::string request_by = text_in(video, "request_by", "");
    // Covers "pending" as well as "video", so the one button both withdraws a request and ends
    // running video.
    view.video_off = view.active && mode != "voice";
    view.start_video = view.active && mode == "voice" && ready;
    view.video = mode == "video";
    // The order decides which hint wins: a pending request hides an error, and an error hides the
    // hints for running video and for readiness.
    if (mode == "pending") {
        if (request_by != me) {
            view.hint = other + QStringLiteral(" requests video. Enable both cameras?");
            view.answer_video = true;
        } else {
            view.hint = QStringLiteral("Waiting for the other person to accept video…");
        }
    } else if (const auto error = record.find("video_error");
               error != record.end() && error->is_string()) {
        view.hint = QString::fromStdString(error->get<std::string>());
    } else if (mode == "video") {
        view.hint = QStringLiteral("Video active · camera on");
    } else if (ready) {
        view.hint = QStringLiteral("Voice only · camera off");
    } else {
        view.hint = QStringLiteral("Voice only · update both clients for video");
    }
    return view;
}

std::optional<QImage> fitted_picture(std::string_view jpeg, QSize box) {
    // The size comes from the frame's own markers, so that nothing large is ever decoded.
    const auto declared = calls::jpeg_size(jpeg);
    // 640 by 480 is exactly the limit and passes; 641 by 480 makes 307680 and is refused.
    if (!declared || static_cast<long>(declared->width) * declared->height > MAX_PICTURE_PIXELS)
        return std::nullopt;
    // The array borrows the caller's bytes without a copy, which is enough because decoding ends
    // before the function returns.
    QByteArray bytes = QByteArray::fromRawData(jpeg.data(), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    QImage image;
    // The decoded size must match the declared one, since the limit was checked against the
    // latter.
    if (!reader.read(&image) || image.isNull() || image.width() != declared->width ||
        image.height() != declared->height)
        return std::nullopt;
    // A 640 by 480 frame becomes 426 by 320 in a box of 480 by 320.
    if (image.width() > box.width() || image.height() > box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace elmavor::app
