#pragma once
// One direction of a call's audio exchanged with the server's relay. The channel keeps one
// HTTPS connection open across exchanges, retries transient failures within a time budget,
// never retries a refusal or a failed certificate check, and reads only small replies of
// declared length.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "elmavor/core/stop_signal.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::calls {

// Seconds on a clock that never goes back.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

constexpr double VOICE_BUDGET = 20.0;
constexpr auto VOICE_TIMEOUT = std::chrono::seconds(3);
constexpr auto VOICE_RETRY_PAUSE = std::chrono::milliseconds(200);
constexpr long MAX_VOICE_GET = 4000;
constexpr long MAX_VOICE_POST = 4096;

struct VoiceReply {
    std::string body;
    long long sequence = -1;  // "X-Voice-Sequence", -1 when absent
};

class AudioWire {
public:
    // No connection is opened yet. `connection` and `stop` are shared with the call media.
    AudioWire(std::shared_ptr<const server_client::Connection> connection,
              std::shared_ptr<StopSignal> stop, double budget = VOICE_BUDGET,
              MonotonicClock clock = monotonic_seconds);
    AudioWire(const AudioWire&) = delete;
    AudioWire& operator=(const AudioWire&) = delete;

    // One request ("GET", or "POST" with `payload`) and its reply. Fails with VoiceRejected
    // for a refusal or a malformed reply, with the certificate failure as it came, or with
    // the connection failure "Voice stopped" / "Voice relay did not recover" (its cause
    // nested inside).
    VoiceReply exchange(std::string_view method, const std::string& path,
                        std::optional<std::string_view> payload = std::nullopt);

    // Drops the connection, breaking an exchange blocked on it; the next exchange opens a
    // new one. Any thread; never fails.
    void close() noexcept;

private:
    std::shared_ptr<server_client::HttpsConnection> connection();
    void drop(const std::shared_ptr<server_client::HttpsConnection>& link) noexcept;
    VoiceReply attempt(server_client::HttpsConnection& link, std::string_view method,
                       const std::string& path, std::optional<std::string_view> payload);

    std::shared_ptr<const server_client::Connection> connection_;
    std::shared_ptr<StopSignal> stop_;
    double budget_;
    MonotonicClock clock_;
    std::mutex mutex_;
    std::shared_ptr<server_client::HttpsConnection> socket_;
};

}  // namespace elmavor::calls
