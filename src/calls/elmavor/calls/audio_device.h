#pragma once
// The sound devices of a call: the system's default microphone and speaker as raw streams of
// 8000 Hz mono signed 16-bit audio in blocks of 800 frames (100 ms). PortAudio drives the real
// ones; tests hand in their own behind the same interface where timing matters.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace elmavor::calls {

constexpr int SAMPLE_RATE = 8000;
constexpr int BLOCK_FRAMES = 800;
constexpr std::size_t BLOCK_BYTES = 2 * BLOCK_FRAMES;  // 16-bit samples

// Called on the device's own thread with each captured block (BLOCK_BYTES of 16-bit
// little-endian samples). It must not block.
using CaptureHandler = std::function<void(std::string_view pcm)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;

    // Fails with the audio library's message.
    virtual void start() = 0;
    // Stops at once, dropping buffered audio; a write blocked in the stream fails promptly.
    // Any thread.
    virtual void abort() = 0;
    // Releases the device. Safe while another thread is still inside write(): that write
    // fails, and the stream's memory lives as long as the object.
    virtual void close() = 0;
};

class PlaybackStream : public AudioStream {
public:
    // Blocks until the stream has taken every sample (16-bit little-endian). Fails with a
    // ConnectionError once the stream is aborted or closed.
    virtual void write(std::string_view pcm) = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // The default input device, opened but not started; `handler` gets every block. Fails
    // with an InvalidValue carrying the audio library's message.
    virtual std::unique_ptr<AudioStream> open_capture(CaptureHandler handler) = 0;
    // The default output device, opened but not started.
    virtual std::unique_ptr<PlaybackStream> open_playback() = 0;
    // Fail with an InvalidValue carrying the audio library's message unless the default input
    // (output) device takes 1 channel of signed 16-bit samples at 8000 Hz.
    virtual void check_input() = 0;
    virtual void check_output() = 0;
};

// The system's default devices through PortAudio, shared by every call of the process.
std::shared_ptr<AudioDevices> system_audio();

}  // namespace elmavor::calls
