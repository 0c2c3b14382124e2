// The audio of one active call: the microphone's blocks go through a bounded queue to the
// send loop, the other party's audio comes from the receive loop to the speaker.

#include <condition_variable>
#include <vector>

#include "capture_queue.h"
#include "elmavor/calls/background.h"
#include "elmavor/calls/voice_client.h"
#include "elmavor/calls/voice_codec.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"

namespace elmavor::calls {

struct Media::State {
    State(std::shared_ptr<const server_client::Connection> connection, std::string id,
          Failed on_failure, bool mute, MediaSettings channel_settings)
        : conn(std::move(connection)),
          cid(std::move(id)),
          failed(std::move(on_failure)),
          muted(mute),
          settings(std::move(channel_settings)) {}

    const std::shared_ptr<const server_client::Connection> conn;
    const std::string cid;
    const Failed failed;
    const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::atomic<bool> stopping{false};  // decides which call of close() cleans up
    std::atomic<bool> muted;
    const MediaSettings settings;
    CaptureQueue capture{CAPTURE_BLOCKS};

    std::mutex wires_mutex;
    std::vector<std::shared_ptr<AudioWire>> wires;

    // Declared after what the capture handler uses, so that the capture stream (and with it
    // the device's thread) ends first.
    std::shared_ptr<AudioStream> input;
    std::shared_ptr<PlaybackStream> output;

    std::mutex done_mutex;
    std::condition_variable done_changed;
    int running = 0;  // loops and clean-up not yet finished

    // True for the one caller that stops the media; it then starts the clean-up.
    bool claim_stop() {
        if (stopping.exchange(true)) return false;
        stop->set();
        capture.wake();
        return true;
    }

    std::shared_ptr<AudioWire> make_wire() {
        auto wire = std::make_shared<AudioWire>(conn, stop, settings.budget, settings.clock);
        std::lock_guard lock(wires_mutex);
        wires.push_back(wire);
        return wire;
    }

    void finished() {
        {
            std::lock_guard lock(done_mutex);
            --running;
        }
        done_changed.notify_all();
    }
};

namespace {

using State = Media::State;

// Closes a loop's channel however the loop ends.
class WireCloser {
public:
    explicit WireCloser(AudioWire& wire) : wire_(wire) {}
    ~WireCloser() { wire_.close(); }
    WireCloser(const WireCloser&) = delete;
    WireCloser& operator=(const WireCloser&) = delete;

private:
    AudioWire& wire_;
};

void send_loop(State& media) {
    const auto wire = media.make_wire();
    const WireCloser closer(*wire);
    long long sequence = 0;
    while (!media.stop->is_set()) {
        const auto batch = media.capture.take(CAPTURE_WAIT, CAPTURE_BLOCKS);
        if (batch.empty() || media.stop->is_set()) continue;
        std::string body;
        if (media.muted) {
            body.assign(batch.size() * BLOCK_FRAMES, '\xff');  // mu-law silence
        } else {
            body.reserve(batch.size() * BLOCK_FRAMES);
            for (const auto& block : batch)
                body += encode(block);
        }
        wire->exchange(
            "POST",
            "/calls/audio?" + form_query({{"id", media.cid}, {"seq", std::to_string(sequence)}}),
            body);
        ++sequence;  // one per post, whatever it carried
    }
}

void receive_loop(State& media) {
    const auto wire = media.make_wire();
    const WireCloser closer(*wire);
    long long last = -1;
    while (!media.stop->is_set()) {
        const auto reply = wire->exchange(
            "GET",
            "/calls/audio?" + form_query({{"id", media.cid}, {"after", std::to_string(last)}}));
        last = reply.sequence;
        if (reply.body.empty()) continue;
        const std::size_t size = reply.body.size();
        if (size < MIN_AUDIO_REPLY || size > MAX_AUDIO_REPLY || size % BLOCK_FRAMES != 0) {
            throw InvalidValue("Invalid audio frame");
        }
        media.output->write(decode(reply.body));  // blocks until taken, which paces the loop
    }
}

// Closes every channel (breaking an exchange waiting on the network), then aborts and
// closes the capture stream and then the playback stream.
void clean_up(const std::shared_ptr<State>& media) {
    std::vector<std::shared_ptr<AudioWire>> wires;
    {
        std::lock_guard lock(media->wires_mutex);
        wires = media->wires;
    }
    for (const auto& wire : wires)
        wire->close();
    for (AudioStream* stream : {static_cast<AudioStream*>(media->input.get()),
                                static_cast<AudioStream*>(media->output.get())}) {
        try {
            stream->abort();
            stream->close();
        } catch (...) {
            // This stream is left as it is; the next one is still released.
        }
    }
    media->finished();
}

void start_clean_up(const std::shared_ptr<State>& media) {
    run_in_background([media] { clean_up(media); });
}

void run_loop(const std::shared_ptr<State>& media, void (*loop)(State&)) {
    try {
        loop(*media);
        if (media->claim_stop()) start_clean_up(media);
    } catch (const std::exception& error) {
        diagnostics::record("voice-media", error);
        if (media->claim_stop()) {
            start_clean_up(media);
            media->failed(std::string("Voice connection failed: ") + error.what());
        }
    } catch (...) {
        diagnostics::record("voice-media", std::current_exception());
        if (media->claim_stop()) {
            start_clean_up(media);
            media->failed("Voice connection failed");
        }
    }
    media->finished();
}

}  // namespace

Media::Media(std::shared_ptr<const server_client::Connection> conn, std::string cid, Failed failed,
             std::shared_ptr<AudioDevices> devices, bool muted, MediaSettings settings)
    : state_(std::make_shared<State>(std::move(conn), std::move(cid), std::move(failed), muted,
                                     std::move(settings))) {
    State* media = state_.get();  // the capture stream ends before the state goes
    state_->input = devices->open_capture([media](std::string_view block) {
        if (!media->stopping) media->capture.put(block);
    });
    try {
        state_->output = devices->open_playback();
    } catch (...) {
        state_->input->close();
        throw;
    }
    try {
        state_->input->start();
        state_->output->start();
    } catch (...) {
        state_->stopping = true;
        state_->input->close();
        state_->output->close();
        throw;
    }
    state_->running = 3;  // two loops and the clean-up
    run_in_background([media = state_] { run_loop(media, send_loop); });
    run_in_background([media = state_] { run_loop(media, receive_loop); });
}

Media::~Media() {
    close();
}

const std::string& Media::cid() const {
    return state_->cid;
}

bool Media::muted() const {
    return state_->muted;
}

void Media::set_muted(bool muted) {
    state_->muted = muted;
}

void Media::close() {
    if (state_->claim_stop()) start_clean_up(state_);
}

bool Media::stopping() const {
    return state_->stopping;
}

bool Media::wait_released(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->done_mutex);
    return state_->done_changed.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace elmavor::calls
