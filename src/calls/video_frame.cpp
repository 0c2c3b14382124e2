// Own pictures to JPEG frames, and the checks of received frames: the size is read from the
// JPEG markers before any decoding, and only a frame within the limits is decoded, as the
// integrity check.

#include "elmavor/calls/video_frame.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "elmavor/core/errors.h"

namespace elmavor::calls {
namespace {

constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char SOI = 0xD8;
constexpr unsigned char EOI = 0xD9;
constexpr unsigned char SOS = 0xDA;
constexpr unsigned char TEM = 0x01;

bool is_frame_header(unsigned char code) {
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool is_restart(unsigned char code) {
    return code >= 0xD0 && code <= 0xD7;
}

// Two-byte numbers in JPEG segments are stored high byte first, so 0x02 0x80 reads as 640. The
// caller must have made sure that two bytes are there.
int big_endian(const unsigned char* at) {
    return (at[0] << 8) | at[1];
}

bool starts_with(std::string_view data, std::string_view prefix) {
    return data.substr(0, prefix.size()) == prefix;
}

// Signatures of the image formats an image library reads besides JPEG.
bool other_image(std::string_view data) {
    // The two TIFF signatures contain a zero byte, so they are given with an explicit length; as
    // plain literals they would end at that byte.
    return starts_with(data, "\x89PNG\r\n\x1a\n") || starts_with(data, "GIF87a") ||
           starts_with(data, "GIF89a") || starts_with(data, "BM") ||
           starts_with(data, std::string_view("II*\0", 4)) ||
           starts_with(data, std::string_view("MM\0*", 4)) ||
           (starts_with(data, "RIFF") && data.substr(8, 4) == "WEBP");
}

[[noreturn]] void invalid_image() {
    throw InvalidValue("Invalid video image");
}

}  // namespace

// Fits a picture into the sending box with its proportions kept; a picture that already fits is
// not enlarged. Were the box 640 by 480, a 1280 by 720 picture would become 640 by 360.
FrameSize send_size(int width, int height) {
    if (width <= SEND_WIDTH && height <= SEND_HEIGHT) return {width, height};
    // The smaller of the two ratios, in whole numbers so that nothing rounds up.
    const long long w = width;
    const long long h = height;
    // This is SEND_WIDTH / w <= SEND_HEIGHT / h multiplied out. When it holds, the width is the
    // tighter limit and the height follows from it.
    if (SEND_WIDTH * h <= SEND_HEIGHT * w) {
        // The division drops its fraction, so a very flat picture could come out with height 0;
        // one row is kept.
        return {SEND_WIDTH, static_cast<int>(std::max(1LL, h * SEND_WIDTH / w))};
    }
    return {static_cast<int>(std::max(1LL, w * SEND_HEIGHT / h)), SEND_HEIGHT};
}

// An empty string tells the caller that there is no frame, whether the picture was malformed or
// OpenCV failed.
std::string encode_frame(const Picture& picture) {
    // The matrix below trusts these numbers when it reads the buffer, so the size must match
    // exactly: three bytes per pixel and no row padding, 24 bytes for 4 by 2.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.bgr.size() != static_cast<std::size_t>(picture.width) *
                                  static_cast<std::size_t>(picture.height) * 3) {
        return "";
    }
    try {
        const cv::Mat source(picture.height, picture.width, CV_8UC3,
                             const_cast<char*>(picture.bgr.data()));
        const FrameSize size = send_size(picture.width, picture.height);
        cv::Mat scaled = source;
        // Until here scaled shares the picture's own memory. Resizing just when the size differs
        // makes OpenCV allocate new memory instead of writing into the caller's picture.
        if (size.width != picture.width || size.height != picture.height) {
            cv::resize(source, scaled, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
        }
        std::vector<unsigned char> jpeg;
        if (!cv::imencode(".jpg", scaled, jpeg, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) {
            return "";
        }
        return std::string(jpeg.begin(), jpeg.end());
    } catch (const cv::Exception&) {
        return "";
    }
}

// Walks the marker segments up to the end marker and needs one frame header followed by at least
// one scan. Truncated or inconsistent data gives nullopt.
std::optional<FrameSize> jpeg_size(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (size < 4 || data[0] != MARKER || data[1] != SOI) return std::nullopt;
    std::optional<FrameSize> frame;
    bool scanned = false;
    std::size_t at = 2;
    while (true) {
        if (at >= size || data[at] != MARKER) return std::nullopt;
        while (at < size && data[at] == MARKER)
            ++at;  // fill bytes
        if (at >= size) return std::nullopt;
        const unsigned char code = data[at++];
        if (code == EOI) {
            if (!frame || !scanned) return std::nullopt;
            return frame;
        }
        // This marker stands alone, without the length field that the code below expects.
        if (code == TEM) continue;
        if (code == 0x00 || code == SOI || is_restart(code)) return std::nullopt;
        if (size - at < 2) return std::nullopt;
        const auto length = static_cast<std::size_t>(big_endian(data + at));
        // The length counts its own two bytes, so a value below 2 would make the content size wrap
        // around.
        if (length < 2 || length > size - at) return std::nullopt;
        const unsigned char* segment = data + at + 2;
        const std::size_t content = length - 2;
        if (is_frame_header(code)) {
            // The content is one byte of precision, two of height, two of width, one component
            // count and three bytes per component: 15 bytes for three components. A second header
            // is refused, so the size returned is the one size declared.
            if (frame || content < 6) return std::nullopt;
            const int height = big_endian(segment + 1);
            const int width = big_endian(segment + 3);
            const std::size_t components = segment[5];
            if (width == 0 || height == 0 || components == 0 || content != 6 + 3 * components) {
                return std::nullopt;
            }
            frame = FrameSize{width, height};
        }
        at += length;
        if (code != SOS) continue;
        if (!frame) return std::nullopt;
        scanned = true;
        // The entropy-coded data runs to the next marker that is neither a stuffed zero nor
        // a restart marker.
        while (true) {
            while (at < size && data[at] != MARKER)
                ++at;
            if (at + 1 >= size) return std::nullopt;
            std::size_t next = at + 1;
            while (next < size && data[next] == MARKER)
                ++next;
            if (next >= size) return std::nullopt;
            if (data[next] == 0x00 || is_restart(data[next])) {
                at = next + 1;
                continue;
            }
            // Leaves the position on an 0xFF, as the outer loop requires; further segments or
            // scans may follow.
            at = next - 1;  // the marker's last 0xFF
            break;
        }
    }
}

void check_received_frame(std::string_view frame) {
    if (!starts_with(frame, "\xff\xd8\xff")) {
        if (other_image(frame)) invalid_image();
        throw InvalidValue("Unrecognised image data");
    }
    const auto size = jpeg_size(frame);
    // Checked before decoding, so a small file that declares huge dimensions does not get memory
    // for its pixels. The side test comes first and bounds both factors of the product.
    if (!size || std::max(size->width, size->height) > MAX_SIDE ||
        static_cast<long>(size->width) * size->height > MAX_PIXELS) {
        invalid_image();
    }
    try {
        const cv::Mat encoded(1, static_cast<int>(frame.size()), CV_8U,
                              const_cast<char*>(frame.data()));
        // Orientation is ignored because a rotation taken from the metadata would swap columns and
        // rows, and the comparison with the marker size would fail.
        const cv::Mat image =
            cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        if (image.empty() || image.cols != size->width || image.rows != size->height) {
            invalid_image();
        }
    } catch (const cv::Exception&) {
        invalid_image();
    }
}

}  // namespace elmavor::calls
