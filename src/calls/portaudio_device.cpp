// The default sound devices through PortAudio. PortAudio's functions are not meant to be
// called from several threads at once, so every call that opens, starts, stops, closes or
// asks about a device holds one process-wide lock; a blocking write holds only its own
// stream's lock. Each stream keeps the library initialised while it exists (PortAudio counts
// the initialisations), so a device plugged in between two calls is seen by the next one.

#include <portaudio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "elmavor/calls/audio_device.h"
#include "elmavor/core/errors.h"

namespace elmavor::calls {
namespace {

constexpr auto WRITE_PAUSE = std::chrono::milliseconds(10);

std::mutex& library_lock() {
    static std::mutex lock;
    return lock;
}

std::string message(PaError error) {
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
            return host->errorText;
        }
    }
    return Pa_GetErrorText(error);
}

// One initialisation of the library, undone when the holder goes.
class Library {
public:
    Library() {
        std::lock_guard lock(library_lock());
        const PaError error = Pa_Initialize();
        if (error != paNoError) throw InvalidValue(message(error));
    }
    ~Library() {
        std::lock_guard lock(library_lock());
        Pa_Terminate();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// The call format on the default device. Holds library_lock.
PaStreamParameters call_format(bool input) {
    const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) {
        throw InvalidValue(input ? "No default input device" : "No default output device");
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters format{};
    format.device = device;
    format.channelCount = 1;
    format.sampleFormat = paInt16;
    format.suggestedLatency = info == nullptr ? 0.1
                              : input         ? info->defaultLowInputLatency
                                              : info->defaultLowOutputLatency;
    format.hostApiSpecificStreamInfo = nullptr;
    return format;
}

// The library hands samples over in the machine's byte order; calls carry little-endian.
[[maybe_unused]] void swap_to_little_endian(const char* in, std::size_t bytes, std::string& out) {
    out.assign(in, bytes);
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i + 1 < bytes; i += 2)
            std::swap(out[i], out[i + 1]);
    }
}

// A stream of the library with the lock that orders start, abort, close and writes on it.
class Stream {
public:
    Stream(bool input, PaStreamCallback* callback, void* user) {
        std::lock_guard lock(library_lock());
        const PaStreamParameters format = call_format(input);
        const PaError error =
            Pa_OpenStream(&stream_, input ? &format : nullptr, input ? nullptr : &format,
                          SAMPLE_RATE, BLOCK_FRAMES, paNoFlag, callback, user);
        if (error != paNoError) throw InvalidValue(message(error));
    }
    ~Stream() { close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void start() {
        std::lock_guard own(mutex_);
        if (stream_ == nullptr || aborted_) throw ConnectionError("Audio stream closed");
        std::lock_guard lock(library_lock());
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) throw InvalidValue(message(error));
    }

    // Stops the callback (waiting for one in progress) or ends a blocked write.
    void abort() {
        std::lock_guard own(mutex_);
        aborted_ = true;
        room_.notify_all();
        if (stream_ == nullptr) return;
        std::lock_guard lock(library_lock());
        const PaError error = Pa_AbortStream(stream_);
        if (error != paNoError && error != paStreamIsStopped) {
            throw ConnectionError(message(error));
        }
    }

    void close() noexcept {
        std::lock_guard own(mutex_);
        aborted_ = true;
        room_.notify_all();
        if (stream_ == nullptr) return;
        std::lock_guard lock(library_lock());
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

    // Writes only as much as the stream has room for, waiting in between without holding the
    // lock, so that abort and close never meet a write inside the library.
    void write(const char* samples, std::size_t frames) {
        std::unique_lock own(mutex_);
        while (frames > 0) {
            if (stream_ == nullptr || aborted_) throw ConnectionError("Playback stopped");
            const long room = Pa_GetStreamWriteAvailable(stream_);
            if (room < 0) throw ConnectionError(message(static_cast<PaError>(room)));
            if (room == 0) {
                room_.wait_for(own, WRITE_PAUSE);
                continue;
            }
            const auto count = std::min(frames, static_cast<std::size_t>(room));
            const PaError error =
                Pa_WriteStream(stream_, samples, static_cast<unsigned long>(count));
            if (error != paNoError && error != paOutputUnderflowed) {
                throw ConnectionError(message(error));
            }
            samples += 2 * count;
            frames -= count;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable room_;
    PaStream* stream_ = nullptr;
    bool aborted_ = false;
};

class Capture final : public AudioStream {
public:
    explicit Capture(CaptureHandler handler)
        : handler_(std::move(handler)), stream_(true, &Capture::deliver, this) {}

    void start() override { stream_.start(); }
    void abort() override { stream_.abort(); }
    void close() override { stream_.close(); }

private:
    static int deliver(const void* input, void*, unsigned long frames,
                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
        auto& capture = *static_cast<Capture*>(self);
        if (input == nullptr) return paContinue;
        const auto* bytes = static_cast<const char*>(input);
        if constexpr (std::endian::native == std::endian::little) {
            capture.handler_(std::string_view(bytes, 2 * frames));
        } else {
            swap_to_little_endian(bytes, 2 * frames, capture.scratch_);
            capture.handler_(capture.scratch_);
        }
        return paContinue;
    }

    Library library_;
    CaptureHandler handler_;
    std::string scratch_;  // the callback's own, for big-endian machines
    Stream stream_;
};

class Playback final : public PlaybackStream {
public:
    Playback() : stream_(false, nullptr, nullptr) {}

    void start() override { stream_.start(); }
    void abort() override { stream_.abort(); }
    void close() override { stream_.close(); }
    void write(std::string_view pcm) override {
        if constexpr (std::endian::native == std::endian::little) {
            stream_.write(pcm.data(), pcm.size() / 2);
        } else {
            std::string native;
            swap_to_little_endian(pcm.data(), pcm.size(), native);  // the swap is symmetric
            stream_.write(native.data(), native.size() / 2);
        }
    }

private:
    Library library_;
    Stream stream_;
};

class SystemAudio final : public AudioDevices {
public:
    std::unique_ptr<AudioStream> open_capture(CaptureHandler handler) override {
        return std::make_unique<Capture>(std::move(handler));
    }
    std::unique_ptr<PlaybackStream> open_playback() override {
        return std::make_unique<Playback>();
    }
    void check_input() override { check(true); }
    void check_output() override { check(false); }

private:
    static void check(bool input) {
        const Library library;
        std::lock_guard lock(library_lock());
        const PaStreamParameters format = call_format(input);
        const PaError error =
            Pa_IsFormatSupported(input ? &format : nullptr, input ? nullptr : &format, SAMPLE_RATE);
        if (error != paFormatIsSupported) throw InvalidValue(message(error));
    }
};

}  // namespace

std::shared_ptr<AudioDevices> system_audio() {
    static const auto devices = std::make_shared<SystemAudio>();
    return devices;
}

}  // namespace elmavor::calls
