/*
 * Carries voice requests to the relay over a connection that is kept between requests and replaced
 * after a failure. exchange() repeats attempt() after passing errors until the time budget is
 * spent or the stop signal is set, and the last error becomes the cause of the final one.
 * attempt() checks the declared length before it stores a body. The link is shared under mutex_,
 * which is not held during a request, so close() need not wait for one. close() does not set the
 * stop signal; until that is set, exchange() may open a new link.
 */
#include "elmavor/calls/voice_transport.h"

#include <exception>

#include "decimal.h"
#include "elmavor/core/errors.h"
#include "elmavor/server_client/errors.h"

namespace elmavor::calls {
namespace {

using server_client::HttpsConnection;

// A status the relay uses for a passing problem; retried whatever the reply holds.
class TransientStatus : public ConnectionError {
public:
    TransientStatus() : ConnectionError("Temporary voice relay error") {}
};

bool transient(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

// std::throw_with_nested attaches the exception being handled at that moment, so the stored cause
// has to be thrown and caught again first. There is no cause when the stop came before the first
// attempt.
[[noreturn]] void fail_with_cause(const char* message, const std::exception_ptr& cause) {
    if (!cause) throw ConnectionError(message);
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(ConnectionError(message));
    }
}

}  // namespace

// The steady clock does not jump when the system time is changed. Its starting point is arbitrary,
// so just differences between two readings mean something.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AudioWire::AudioWire(std::shared_ptr<const server_client::Connection> connection,
                     std::shared_ptr<StopSignal> stop, double budget, MonotonicClock clock)
    : connection_(std::move(connection)),
      stop_(std::move(stop)),
      budget_(budget),
      clock_(std::move(clock)) {}

// Opens the link on first use and after a drop. The lock is held throughout, so two threads
// arriving together share one link instead of opening two.
std::shared_ptr<HttpsConnection> AudioWire::connection() {
    std::lock_guard lock(mutex_);
    if (!socket_) {
        socket_ = connection_->open();
        socket_->set_timeout(VOICE_TIMEOUT);
    }
    return socket_;
}

// Another thread may have replaced the failed link already; the comparison keeps its newer link in
// place.
void AudioWire::drop(const std::shared_ptr<HttpsConnection>& link) noexcept {
    std::lock_guard lock(mutex_);
    if (socket_ == link) socket_.reset();
}

void AudioWire::close() noexcept {
    std::shared_ptr<HttpsConnection> link;
    {
        std::lock_guard lock(mutex_);
        link = std::move(socket_);
    }
    if (link) link->shutdown();
}

VoiceReply AudioWire::exchange(std::string_view method, const std::string& path,
                               std::optional<std::string_view> payload) {
    const double start = clock_();
    std::exception_ptr last;
    while (!stop_->is_set()) {
        const auto link = connection();
        try {
            return attempt(*link, method, path, payload);
        } catch (const server_client::CertificateError&) {
            drop(link);
            throw;
        } catch (const server_client::InvalidLengthError& error) {
            // A passing status is retried whatever its reply holds, its framing included.
            if (!transient(error.status())) throw VoiceRejected("Invalid voice response size");
            // The relay's status is the real problem here, so it is stored as the cause instead of
            // the length error.
            last = std::make_exception_ptr(TransientStatus());
            drop(link);
        } catch (const ConnectionError&) {
            // Refused, reset, closed, timed out, malformed, cut short, or a passing status.
            last = std::current_exception();
            drop(link);
        }
        // Tested after a failure, so one attempt is made even with a budget of zero. With a budget
        // of 10 seconds, a failure at 9.9 is tried again and one at 10 is final.
        if (clock_() - start >= budget_) fail_with_cause("Voice relay did not recover", last);
        // Waiting on the stop signal instead of sleeping lets a stop cut the pause short.
        stop_->wait(VOICE_RETRY_PAUSE);
    }
    fail_with_cause("Voice stopped", last);
}

VoiceReply AudioWire::attempt(HttpsConnection& link, std::string_view method,
                              const std::string& path, std::optional<std::string_view> payload) {
    const bool get = method == "GET";
    const long limit = get ? MAX_VOICE_GET : MAX_VOICE_POST;
    server_client::Request request;
    request.method = std::string(method);
    request.target = path;
    request.headers = {{"Authorization", "Bearer " + connection_->token()}};
    if (payload) request.body = *payload;

    // -1 stands for no declared length, so a missing header is refused by the same range test as
    // an excessive one.
    long long declared = -1;
    VoiceReply reply;
    // The order of these checks decides what a caller sees: a passing status is retried
    // whatever its body, a reply of missing or excessive length is refused before its
    // status counts, and a refusal is reported only once its body has been read.
    request.on_head = [&](const server_client::ReplyHead& head) {
        if (transient(head.status)) throw TransientStatus();
        const auto length = head.header("Content-Length");
        if (length) {
            const auto value = decimal(*length, false);
            if (!value) throw VoiceRejected("Invalid voice response size");
            declared = *value;
        }
        if (declared < 0 || declared > limit) throw VoiceRejected("Invalid voice response size");
        // The range test above bounds this reservation by the limit for the method.
        reply.body.reserve(static_cast<std::size_t>(declared));
    };
    request.on_body = [&](std::string_view piece) {
        // Tested before appending, so the body does not grow past the declared length.
        if (reply.body.size() + piece.size() > static_cast<std::size_t>(declared)) {
            throw VoiceRejected("Invalid voice response size");
        }
        reply.body.append(piece);
    };
    const auto head = link.send(request);
    // A body that is too short counts as a broken connection, which exchange() tries again.
    if (reply.body.size() != static_cast<std::size_t>(declared)) {
        throw ConnectionError("Incomplete voice response");
    }
    if (head.status != 200) {
        throw VoiceRejected("Call rejected (HTTP " + std::to_string(head.status) + ")");
    }
    // A reply without this header differs from "active" as well and so counts as an ended call.
    if (get && head.header("X-Voice-State") != "active") throw VoiceRejected("Call ended");
    if (const auto sequence = head.header("X-Voice-Sequence")) {
        const auto value = decimal(*sequence, true);
        if (!value) throw VoiceRejected("Invalid voice sequence");
        // Without the header the sequence keeps the default of VoiceReply.
        reply.sequence = *value;
    }
    return reply;
}

}  // namespace elmavor::calls
