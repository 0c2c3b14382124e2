/*
 * Streams and device share one mutex-guarded state through a shared pointer, so a stream may
 * outlive the FakeAudio that opened it. Microphone blocks go from the test through capture() to
 * the handler stored by open_capture(), but only between the stream's start and its abort or
 * close. Speaker blocks are copied into a list with their time, after an optional wait that a
 * release, an abort or a close ends. Opening raises a count and the first close of each stream
 * lowers it, which lets tests find streams left open.
 */
#include "fake_audio.h"

#include <cstdint>

#include "elmavor/core/errors.h"

namespace elmavor::testing {

// There is a single handler and a single capturing flag, so opening a second capture stream
// replaces the handler of the first.
struct FakeAudio::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    calls::CaptureHandler handler;
    bool capturing = false;
    // Matters only to streams opened with hold_writes set. Nothing sets it back to true, so one
    // release lets later writes through as well.
    bool held = true;
    int open = 0;
    int aborted = 0;
    // Includes writes still waiting in the hold, which is how a test can tell that a write is
    // blocked.
    int writing = 0;
    std::vector<Write> writes;
};

namespace {

class FakeCapture final : public calls::AudioStream {
public:
    explicit FakeCapture(std::shared_ptr<FakeAudio::Shared> shared, std::string start_fails)
        : shared_(std::move(shared)), start_fails_(std::move(start_fails)) {}
    void start() override {
        // Throws before the flag is set, so after a failed start capture() still returns false.
        if (!start_fails_.empty()) throw InvalidValue(start_fails_);
        std::lock_guard lock(shared_->mutex);
        shared_->capturing = true;
    }
    void abort() override {
        std::lock_guard lock(shared_->mutex);
        shared_->capturing = false;
        ++shared_->aborted;
    }
    void close() override {
        std::lock_guard lock(shared_->mutex);
        shared_->capturing = false;
        // Only the first close counts; a repeated one would otherwise push the number of open
        // streams below the truth. Destroying a stream without closing it leaves it counted.
        if (!closed_) --shared_->open;
        closed_ = true;
    }

private:
    std::shared_ptr<FakeAudio::Shared> shared_;
    std::string start_fails_;
    bool closed_ = false;
};

class FakePlayback final : public calls::PlaybackStream {
public:
    FakePlayback(std::shared_ptr<FakeAudio::Shared> shared, bool hold)
        : shared_(std::move(shared)), hold_(hold) {}
    void start() override {}
    void abort() override {
        std::lock_guard lock(shared_->mutex);
        stopped_ = true;
        ++shared_->aborted;
        // The condition variable is shared by the playback streams, so all waiters wake, and each
        // checks its own stopped_ again.
        shared_->changed.notify_all();
    }
    void close() override {
        std::lock_guard lock(shared_->mutex);
        stopped_ = true;
        if (!closed_) --shared_->open;
        closed_ = true;
        shared_->changed.notify_all();
    }
    void write(std::string_view pcm) override {
        std::unique_lock lock(shared_->mutex);
        ++shared_->writing;
        // The wait gives up the mutex, so abort(), close() and release_writes() can get in while a
        // write is held.
        if (hold_) shared_->changed.wait(lock, [&] { return stopped_ || !shared_->held; });
        --shared_->writing;
        // Checked after the wait and also without a hold: a stopped stream throws and records
        // nothing, even if the writes were released at the same time.
        if (stopped_) throw ConnectionError("Playback stopped");
        shared_->writes.push_back({std::string(pcm), FakeAudio::Clock::now()});
    }

private:
    std::shared_ptr<FakeAudio::Shared> shared_;
    bool hold_;
    bool stopped_ = false;
    bool closed_ = false;
};

}  // namespace

FakeAudio::FakeAudio() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<calls::AudioStream> FakeAudio::open_capture(calls::CaptureHandler handler) {
    if (!open_capture_fails.empty()) throw InvalidValue(open_capture_fails);
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
    ++shared_->open;
    // The message is copied into the stream here, so changing start_fails later affects only
    // streams opened after that.
    return std::make_unique<FakeCapture>(shared_, start_fails);
}

std::unique_ptr<calls::PlaybackStream> FakeAudio::open_playback() {
    if (!open_playback_fails.empty()) throw InvalidValue(open_playback_fails);
    std::lock_guard lock(shared_->mutex);
    ++shared_->open;
    return std::make_unique<FakePlayback>(shared_, hold_writes);
}

void FakeAudio::check_input() {
    if (!input_check_fails.empty()) throw InvalidValue(input_check_fails);
}

void FakeAudio::check_output() {
    if (!output_check_fails.empty()) throw InvalidValue(output_check_fails);
}

bool FakeAudio::capture(const std::string& block) {
    // The handler is copied under the lock and called after it is released. A handler that calls
    // back into this object would otherwise deadlock on the mutex.
    calls::CaptureHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->capturing) return false;
        handler = shared_->handler;
    }
    handler(block);  // as the device's thread would: outside every lock of ours
    return true;
}

void FakeAudio::release_writes() {
    std::lock_guard lock(shared_->mutex);
    shared_->held = false;
    shared_->changed.notify_all();
}

std::vector<FakeAudio::Write> FakeAudio::writes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->writes;
}

std::size_t FakeAudio::written_bytes() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t total = 0;
    for (const auto& write : shared_->writes)
        total += write.pcm.size();
    return total;
}

int FakeAudio::streams_open() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open;
}

int FakeAudio::streams_aborted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->aborted;
}

int FakeAudio::writes_in_progress() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->writing;
}

std::string block_of(int value) {
    std::string out;
    out.reserve(calls::BLOCK_BYTES);
    // Goes through int16_t and then uint16_t so that the shift below works on plain bits. For
    // example -1000 becomes 0xFC18 and is stored low byte first, as 0x18 0xFC.
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    for (int i = 0; i < calls::BLOCK_FRAMES; ++i) {
        out.push_back(static_cast<char>(sample & 0xFF));
        out.push_back(static_cast<char>(sample >> 8));
    }
    return out;
}

std::vector<int> block_marks(const std::string& pcm) {
    std::vector<int> marks;
    // A trailing part shorter than a block gives no mark: two blocks and ten bytes yield two
    // marks.
    for (std::size_t at = 0; at + calls::BLOCK_BYTES <= pcm.size(); at += calls::BLOCK_BYTES) {
        // The bytes pass through unsigned char, since a negative char would spread its sign over
        // the other byte. 0x18 and 0xFC join to 0xFC18, which the cast turns back into -1000.
        marks.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[at]) |
                                                  (static_cast<unsigned char>(pcm[at + 1]) << 8)));
    }
    return marks;
}

}  // namespace elmavor::testing
