#pragma once
// The frames of the video side channel: the own camera's pictures made small JPEG frames, and
// the rules a received frame must pass before anything decodes it further.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "elmavor/calls/camera.h"

namespace elmavor::calls {

constexpr std::size_t MAX_FRAME = 65536;  // the largest frame in bytes, both directions
constexpr std::size_t MIN_FRAME = 16;     // the smallest own frame sent
constexpr int SEND_WIDTH = 320;
constexpr int SEND_HEIGHT = 240;
constexpr int JPEG_QUALITY = 55;
constexpr int MAX_SIDE = 640;        // of a received frame, in pixels
constexpr long MAX_PIXELS = 307200;  // of a received frame

struct FrameSize {
    int width = 0;
    int height = 0;
};

// The size a picture is sent at: scaled by min(320 / width, 240 / height, 1), each side cut
// to a whole number and at least 1. Pictures are never enlarged.
FrameSize send_size(int width, int height);

// The picture at its send size as a JPEG of quality 55; empty when it cannot be encoded.
std::string encode_frame(const Picture& picture);

// The size a JPEG stream declares, read from its markers alone: the stream must start with
// the start-of-image marker, have well-formed segments with exactly one frame header before
// its first scan, and end with the end-of-image marker. Absent otherwise.
std::optional<FrameSize> jpeg_size(std::string_view data);

// Passes only a JPEG frame of at most 640 pixels on a side and 307200 in all that then decodes
// to that size. Fails with the InvalidValue "Invalid video image", or, for data that is no
// image at all, "Unrecognised image data".
void check_received_frame(std::string_view frame);

}  // namespace elmavor::calls
