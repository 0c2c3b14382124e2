// One call through the test server on loopback, both ends in this process, each with a
// microphone that gives a block every 100 ms as a sound card would:
//   - CPU time of the call (both media loops, the codec, the relay exchanges and the call
//     control of both clients) per second of audio, halved for one end, against a baseline
//     run side by side that moves the same audio with a new TLS connection per exchange;
//   - mouth-to-ear latency: from the capture of a block to the playback write of the same
//     block at the other end.
//
//   bench_calls [SECONDS]     (20 by default)
//
// Run it inside a network namespace of its own (scripts/run-style: unshare --net).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "elmavor/calls/voice_client.h"
#include "elmavor/calls/voice_codec.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/stop_signal.h"
#include "elmavor/core/uuid.h"
#include "elmavor/testserver/process.h"

namespace {

using namespace elmavor;
using namespace elmavor::calls;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Makes two calls in turn against one test server, first with a pair of VoiceClient objects, then
// with bare HTTP exchanges, and compares the CPU time this process spends on each. In the first
// call PacedAudio takes the place of the sound card at both ends: pace() pushes numbered blocks
// into its capture handler, and its playback stream reads the numbers back out of the audio that
// arrives. latency() matches capture and playback times by number. Signing in, setting up and
// ending a call stay outside both CPU figures.
constexpr const char* PASSWORD = "benchmark password";

// User plus system time of all threads of this process; RUSAGE_SELF leaves child processes out.
// Only the difference between two readings means anything here.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A block whose first two samples number it (mu-law keeps both exactly), the rest a tone.
std::string numbered_block(int number) {
    // Decoding a code gives a sample that sits exactly on a mu-law step, so encoding it again
    // returns the same code and the number survives the codec.
    const auto exact = [](int code) {
        const std::string pcm = decode(std::string(1, static_cast<char>(code)));
        return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[0]) |
                                         (static_cast<unsigned char>(pcm[1]) << 8));
    };
    std::string block(BLOCK_BYTES, '\0');
    // The first sample carries number % 100 and the second number / 100, both counted down from
    // 0xFE. Block 123 uses codes 0xE7 and 0xFD, which are samples 260 and 16. Numbers up to 12699
    // keep both codes at 0x80 or above; 12700 would need 0x7F, whose sample 0 encodes back as
    // 0xFF.
    const std::int16_t samples[2] = {exact(0xFE - number % 100), exact(0xFE - number / 100)};
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        const auto value = static_cast<std::uint16_t>(
            i < 2 ? samples[i] : static_cast<std::int16_t>(((i * 37) % 200 - 100) * 80));
        block[2 * i] = static_cast<char>(value & 0xFF);
        block[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return block;
}

// Reverses numbered_block by encoding the first two samples again: 260 and 16 give 0xE7 and 0xFD,
// so 23 + 100 * 1 = 123. A silent block reads as -1 + 100 * -1 = -101, a number that is never
// captured, so latency() passes over it.
int number_of(const char* block) {
    const auto sample = [&](int i) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(block[2 * i]) |
                                         (static_cast<unsigned char>(block[2 * i + 1]) << 8));
    };
    const auto index = [](std::int16_t value) {
        const auto bits = static_cast<std::uint16_t>(value);
        const char pcm[2] = {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
        return 0xFE - static_cast<unsigned char>(encode(std::string(pcm, 2))[0]);
    };
    return index(sample(0)) + 100 * index(sample(1));
}

// Sound devices for the benchmark: the microphone is driven by the pacer below, the speaker
// notes when each numbered block was written.
class PacedAudio : public AudioDevices {
public:
    // The stream only switches the owner's flag; capture() drops its block while the flag is off.
    // It holds a plain reference, so the PacedAudio must outlive it.
    class Capture : public AudioStream {
    public:
        explicit Capture(PacedAudio& owner) : owner_(owner) {}
        void start() override { owner_.capturing_ = true; }
        void abort() override { owner_.capturing_ = false; }
        void close() override { owner_.capturing_ = false; }

    private:
        PacedAudio& owner_;
    };
    class Playback : public PlaybackStream {
    public:
        explicit Playback(PacedAudio& owner) : owner_(owner) {}
        void start() override {}
        void abort() override { stopped_ = true; }
        void close() override { stopped_ = true; }
        void write(std::string_view pcm) override {
            // A write after abort() or close() ends in an exception, so a playback loop cannot go
            // on writing to a stopped stream. The flag is atomic because the stop may come from
            // another thread.
            if (stopped_) throw ConnectionError("Playback stopped");
            // Taken before the lock, so waiting for the mutex adds nothing to the latency. Blocks
            // that arrive in one write share this time, and a tail shorter than a block is
            // ignored.
            const auto now = Clock::now();
            std::lock_guard lock(owner_.mutex_);
            for (std::size_t at = 0; at + BLOCK_BYTES <= pcm.size(); at += BLOCK_BYTES)
                owner_.played_.emplace_back(number_of(pcm.data() + at), now);
        }

    private:
        PacedAudio& owner_;
        std::atomic<bool> stopped_{false};
    };

    // Keeps the handler for capture() to call; a later call replaces it. No block flows until the
    // returned stream is started.
    std::unique_ptr<AudioStream> open_capture(CaptureHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return std::make_unique<Capture>(*this);
    }
    std::unique_ptr<PlaybackStream> open_playback() override {
        return std::make_unique<Playback>(*this);
    }
    void check_input() override {}
    void check_output() override {}

    void capture(int number) {
        CaptureHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (!capturing_) return;
            handler = handler_;
            // Stamped before the block is built and handed over, so the latency includes that
            // work. A block dropped by the check above leaves no entry.
            captured_[number] = Clock::now();
        }
        // Called on a copy with the mutex released: the handler may take its time or come back
        // into this object without a deadlock.
        handler(numbered_block(number));
    }
    std::map<int, Clock::time_point> captured() const {
        std::lock_guard lock(mutex_);
        return captured_;
    }
    // Returns a copy made under the lock, since the streams may still be adding blocks while the
    // result is read.
    std::vector<std::pair<int, Clock::time_point>> played() const {
        std::lock_guard lock(mutex_);
        return played_;
    }

private:
    mutable std::mutex mutex_;
    CaptureHandler handler_;
    std::atomic<bool> capturing_{false};
    std::map<int, Clock::time_point> captured_;
    std::vector<std::pair<int, Clock::time_point>> played_;
};

// Logs in on a fresh connection object and stores the token from the reply there, so that later
// requests through it can be authorised.
std::shared_ptr<server_client::Connection> sign_in(const testserver::TestServerProcess& server,
                                                   const std::string& name) {
    auto conn = std::make_shared<server_client::Connection>(server.url(), server.certificate());
    const auto reply =
        conn->api("/login", json{{"username", name}, {"password", PASSWORD}, {"remember", false}});
    conn->set_token(reply["token"]);
    return conn;
}

// Feeds both microphones one block every 100 ms for `seconds`.
void pace(PacedAudio& a, PacedAudio& b, double seconds) {
    const auto start = Clock::now();
    const int blocks = static_cast<int>(seconds * 10);
    for (int number = 0; number < blocks; ++number) {
        // Each deadline is counted from the start, not from the block before, so a late wake-up
        // does not shift the rest. With 20 seconds there are 200 blocks, the last at 19.9 s, and
        // the function returns without waiting for that one to be heard.
        std::this_thread::sleep_until(start + number * std::chrono::milliseconds(100));
        a.capture(number);
        b.capture(number);
    }
}

struct Latency {
    // Milliseconds in ascending order, as percentile() and the maximum in main() need them.
    std::vector<double> ms;
    // Counts matched playback entries, so a block played twice counts twice.
    std::size_t heard = 0;
};

Latency latency(const PacedAudio& speaker_side, const PacedAudio& microphone_side) {
    Latency out;
    const auto captured = microphone_side.captured();
    for (const auto& [number, at] : speaker_side.played()) {
        const auto found = captured.find(number);
        // Audio without a known capture time has no latency to report.
        if (found == captured.end()) continue;
        out.ms.push_back(std::chrono::duration<double, std::milli>(at - found->second).count());
    }
    out.heard = out.ms.size();
    std::sort(out.ms.begin(), out.ms.end());
    return out;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Takes the value at index p * size, rounded down: for 200 values the median is index 100. The
    // limit to the last index matters when p is 1.
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// The call as the program makes it. Returns the CPU seconds spent.
double program_call(const testserver::TestServerProcess& server, double seconds, Latency& heard) {
    auto alice_audio = std::make_shared<PacedAudio>();
    auto bob_audio = std::make_shared<PacedAudio>();
    // The client shares ownership of the device, while this function keeps its own pointer to
    // drive the microphone and read the times.
    const auto options = [](std::shared_ptr<PacedAudio> audio) {
        VoiceOptions o;
        o.audio = std::move(audio);
        return o;
    };
    const auto alice = VoiceClient::create(
        sign_in(server, "alice"), "alice", [](const json&) {}, options(alice_audio));
    const auto bob = VoiceClient::create(
        sign_in(server, "bob"), "bob", [](const json&) {}, options(bob_audio));
    const std::string id = alice->invite("bob")["id"];
    while (!bob->current())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bob->control(id, "accept");
    // Accepting does not mean that audio runs yet. Pacing starts only when both ends have their
    // media, or the first blocks would be lost and the set-up counted as call time.
    while (!alice->media() || !bob->media())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const double before = cpu_seconds();
    pace(*alice_audio, *bob_audio, seconds);
    const double spent = cpu_seconds() - before;
    // One direction only: from Alice's microphone to Bob's speaker. Read before the call is ended,
    // so it covers just the paced period.
    heard = latency(*bob_audio, *alice_audio);
    // Held across the end of the call, so its release can still be waited for afterwards.
    const auto media = alice->media();
    alice->control(id, "end");
    if (media) media->wait_released(std::chrono::seconds(5));
    alice->close();
    bob->close();
    return spent;
}

// The same audio moved with a new connection (TCP and TLS set-up) for every exchange.
double baseline_call(const testserver::TestServerProcess& server, double seconds) {
    const auto alice = sign_in(server, "alice");
    const auto bob = sign_in(server, "bob");
    const std::string id = uuid4();
    alice->api("/calls/invite", json{{"to", "bob"}, {"id", id}});
    bob->api("/calls/control", json{{"id", id}, {"action", "accept"}});
    StopSignal stop;
    // One request on a connection of its own; the reply body and its "X-Voice-Sequence".
    const auto exchange = [&](const server_client::Connection& conn, const std::string& method,
                              const std::string& target, const std::string& body) {
        // The link lives only as long as this lambda call, which is what gives each exchange its
        // own TCP and TLS set-up.
        const auto link = conn.open();
        server_client::Request request;
        request.method = method;
        request.target = target;
        request.headers = {{"Authorization", "Bearer " + conn.token()}};
        request.body = body;
        std::pair<std::string, std::string> reply{"", "-1"};
        request.on_head = [&](const server_client::ReplyHead& head) {
            reply.second = head.header("X-Voice-Sequence").value_or("-1");
        };
        request.on_body = [&](std::string_view piece) { reply.first.append(piece); };
        link->send(request);
        return reply;
    };
    std::vector<std::thread> threads;
    // Two threads for each client, one sending and one listening. They refer to locals of this
    // function, which is why they are joined before it returns.
    const auto party = [&](const std::shared_ptr<server_client::Connection>& conn) {
        threads.emplace_back([&, conn] {
            // The wait both paces the sender and ends it: a timeout sends the next block, a stop
            // signal leaves the loop at once.
            for (long long seq = 0; !stop.wait(std::chrono::milliseconds(100)); ++seq) {
                exchange(*conn, "POST",
                         "/calls/audio?" + form_query({{"id", id}, {"seq", std::to_string(seq)}}),
                         encode(numbered_block(static_cast<int>(seq % 100))));
            }
        });
        threads.emplace_back([&, conn] {
            // The sequence from each reply goes into the next request, so the listener asks only
            // for what follows the audio it has. "-1" stands for nothing received yet.
            std::string after = "-1";
            while (!stop.is_set()) {
                const auto [audio, sequence] = exchange(
                    *conn, "GET", "/calls/audio?" + form_query({{"id", id}, {"after", after}}), "");
                after = sequence;
                // Decoding belongs to the work being compared, and checking the size makes use of
                // its result. Every code becomes two bytes, so the test also holds for an empty
                // reply.
                if (decode(audio).size() != 2 * audio.size()) std::abort();
            }
        });
    };
    const double before = cpu_seconds();
    party(alice);
    party(bob);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before the stop, so the joins and the end of the call are not counted.
    const double spent = cpu_seconds() - before;
    stop.set();
    for (auto& thread : threads)
        thread.join();
    alice->api("/calls/control", json{{"id", id}, {"action", "end"}});
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const auto home = std::filesystem::temp_directory_path() / ("elmavor-bench-calls-" + uuid4());
    testserver::TestServerProcess server(home);
    server.add_user("alice", PASSWORD);
    server.add_user("bob", PASSWORD);

    Latency heard;
    const double program = program_call(server, seconds, heard);
    const double baseline = baseline_call(server, seconds);
    std::filesystem::remove_all(home);

    // Both ends run in this process, hence the half: 0.8 CPU seconds over a 20-second call is
    // 0.02, printed as 2 % of a core for one end.
    const double per_end = program / 2 / seconds;
    const double baseline_per_end = baseline / 2 / seconds;
    std::printf("%.0f s of audio each way\n", seconds);
    std::printf(
        "CPU per call end   program %6.3f %% of a core   baseline (new TLS connection per "
        "exchange) %6.3f %%   ratio %.2f\n",
        100 * per_end, 100 * baseline_per_end, per_end / baseline_per_end);
    std::printf(
        "mouth to ear        median %6.1f ms   95th percentile %6.1f ms   max %6.1f ms   "
        "(%zu of %d blocks heard)\n",
        percentile(heard.ms, 0.5), percentile(heard.ms, 0.95),
        heard.ms.empty() ? 0.0 : heard.ms.back(), heard.heard, static_cast<int>(seconds * 10));
    // Printed for the reader to compare; the exit code does not depend on the figures.
    std::printf("goals: under 2 %% of one core per call, under 400 ms mouth to ear\n");
    return 0;
}
