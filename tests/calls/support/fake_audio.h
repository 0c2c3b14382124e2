#pragma once
// Sound devices in memory for the call media: the test hands the microphone its blocks and
// reads what the speaker was given, with the time of each write. Failures to open, start or
// check a device are set per device.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "elmavor/calls/audio_device.h"

namespace elmavor::testing {

class FakeAudio : public calls::AudioDevices {
public:
    using Clock = std::chrono::steady_clock;
    struct Write {
        std::string pcm;
        Clock::time_point at;
    };

    // Messages to fail with; empty: the step works.
    std::string open_capture_fails, open_playback_fails, start_fails, input_check_fails,
        output_check_fails;
    // When set, a write holds until release_writes() or the stream's abort.
    bool hold_writes = false;

    FakeAudio();

    std::unique_ptr<calls::AudioStream> open_capture(calls::CaptureHandler handler) override;
    std::unique_ptr<calls::PlaybackStream> open_playback() override;
    void check_input() override;
    void check_output() override;

    // Hands `block` to the started capture stream's handler; false when none runs.
    bool capture(const std::string& block);
    void release_writes();

    std::vector<Write> writes() const;
    std::size_t written_bytes() const;
    int streams_open() const;     // opened and not closed yet
    int streams_aborted() const;  // abort() calls so far
    int writes_in_progress() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// 800 samples of `value`; a value that mu-law keeps exactly survives the relay unchanged.
std::string block_of(int value);
// The first sample of each 800-sample block of `pcm`.
std::vector<int> block_marks(const std::string& pcm);

}  // namespace elmavor::testing
