/*
 * Runs AudioWire over TLS against a local server that plays prepared replies. A test hands its
 * steps to relay(), which also makes a new connection object, then takes a channel from wire() and
 * calls exchange(). The server takes one step for each request from a single queue, so a retry on
 * a new connection meets the next step. The tests separate rejections, which end an exchange at
 * once, from passing failures, which are retried until the budget is spent or stop is set. Tests
 * of the budget and of stopping during the wait supply their own clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "elmavor/calls/voice_transport.h"
#include "elmavor/core/errors.h"
#include "elmavor/server_client/errors.h"
#include "failures.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace elmavor::calls {
namespace {

using elmavor::testing::failure_message;
using elmavor::testing::raw_reply;
using elmavor::testing::RecordedRequest;
using elmavor::testing::ScriptedPeer;
using elmavor::testing::ScriptedServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the relay does with one request.
struct Step {
    std::string reply;
    // Decides what follows the reply: read the next request on the same connection, drop the
    // connection, or leave it open and silent.
    enum { keep, close, hold } after = keep;
};

// Adds a Content-Length that matches the body. The active state is the default because a GET is
// rejected without it; tests of POST or of the state check pass their own headers.
Step ok(std::string_view body, Headers extra = {{"X-Voice-State", "active"}}) {
    extra.emplace_back("Content-Length", std::to_string(body.size()));
    return {raw_reply(200, extra, body)};
}

// The cause nested in a channel failure, or "".
std::string cause_of(const std::function<void()>& action) {
    try {
        // std::throw_with_nested throws a type that also derives from std::nested_exception, so
        // the first handler catches a failure that has a cause. A failure without one, or no
        // failure, gives the empty string.
        action();
    } catch (const std::nested_exception& nested) {
        try {
            nested.rethrow_nested();
        } catch (const std::exception& cause) {
            return cause.what();
        }
    } catch (...) {
    }
    return "";
}

class AudioWireTest : public testing::PinnedServerTest {
protected:
    std::shared_ptr<server_client::Connection> conn;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::mutex mutex;
    std::deque<Step> steps;  // taken in order, whatever the connection; empty: hold

    // Call this before wire(), which hands over the conn held at that moment.
    void relay(std::vector<Step> replies) {
        steps.assign(replies.begin(), replies.end());
        script([this](ScriptedPeer& peer) { serve(peer); });
        conn = std::make_shared<server_client::Connection>(server->url(), pinned);
        conn->set_token("tok");
    }
    void serve(ScriptedPeer& peer) {
        while (peer.read_request()) {
            // With no step left the request is read but never answered, so an unexpected retry
            // shows up as a time-out, not as a false success.
            Step step{"", Step::hold};
            {
                std::lock_guard lock(mutex);
                if (!steps.empty()) {
                    step = steps.front();
                    steps.pop_front();
                }
            }
            peer.write(step.reply);
            if (step.after == Step::close) return;
            if (step.after == Step::hold) return peer.hold();
        }
    }
    AudioWire wire(double budget = VOICE_BUDGET, MonotonicClock clock = monotonic_seconds) {
        return AudioWire(conn, stop, budget, std::move(clock));
    }
    std::size_t requests() const { return server->requests().size(); }
};

TEST_F(AudioWireTest, RepliesAreCheckedInTheirFixedOrder) {
    const std::string block(800, '\x7f');
    struct Case {
        const char* name;
        const char* method;
        Step step;
        const char* failure;  // null: accepted
    };
    // The rows fix the order of the checks. A 404 without a length fails on its size, so the
    // length is looked at before that status, while a 403 with a valid length gets as far as the
    // status. A GET also needs the active state, which a POST can do without, and its limit is
    // 4000 bytes against 4096.
    const Case cases[] = {
        {"GET of 4000 bytes", "GET", ok(std::string(4000, 'a')), nullptr},
        {"GET of 4001 bytes", "GET", ok(std::string(4001, 'a')), "Invalid voice response size"},
        {"POST of 4096 bytes", "POST", ok(std::string(4096, 'a'), {}), nullptr},
        {"POST of 4097 bytes", "POST", ok(std::string(4097, 'a'), {}),
         "Invalid voice response size"},
        {"empty 200", "GET", ok(""), nullptr},
        {"404 without length", "GET", {raw_reply(404, {}, "gone")}, "Invalid voice response size"},
        {"negative length",
         "GET",
         {raw_reply(200, {{"Content-Length", "-1"}})},
         "Invalid voice response size"},
        {"length no number",
         "POST",
         {raw_reply(200, {{"Content-Length", "12x"}}, "123456789012")},
         "Invalid voice response size"},
        {"403 with a body",
         "GET",
         {raw_reply(403, {{"Content-Length", "5"}}, "nope!")},
         "Call rejected (HTTP 403)"},
        {"GET of an ended call", "GET", ok(block, {{"X-Voice-State", "ended"}}), "Call ended"},
        {"GET without state", "GET", ok(block, {}), "Call ended"},
        {"POST of an ended call", "POST", ok("", {{"X-Voice-State", "ended"}}), nullptr},
        {"sequence no number", "GET",
         ok("", {{"X-Voice-State", "active"}, {"X-Voice-Sequence", "7a"}}),
         "Invalid voice sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay({c.step});
        auto channel = wire();
        const std::optional<std::string_view> payload = std::string_view(c.method) == "POST"
                                                            ? std::optional<std::string_view>(block)
                                                            : std::nullopt;
        if (c.failure) {
            // The inner handler checks the text and rethrows, leaving the type to EXPECT_THROW.
            EXPECT_THROW(
                {
                    try {
                        channel.exchange(c.method, "/calls/audio?id=c&after=-1", payload);
                    } catch (const VoiceRejected& error) {
                        EXPECT_STREQ(error.what(), c.failure);
                        throw;
                    }
                },
                VoiceRejected);
        } else {
            const auto reply = channel.exchange(c.method, "/calls/audio?id=c&seq=0", payload);
            EXPECT_EQ(reply.sequence, -1);
        }
        EXPECT_EQ(requests(), 1u);  // rejections are never retried
    }
}

TEST_F(AudioWireTest, KeepsOneConnectionAndSendsOnlyItsOwnHeaders) {
    relay({ok("", {}),
           ok(std::string(800, 'x'), {{"X-Voice-State", "active"}, {"X-Voice-Sequence", "41"}}),
           {raw_reply(403, {{"Content-Length", "3"}}, "no!")},
           ok("", {})});
    auto channel = wire();
    channel.exchange("POST", "/calls/audio?id=c&seq=0", std::string(1600, '\xff'));
    // The token is read again for each exchange, so the new one goes out on the connection that is
    // already open.
    conn->set_token("fresh");
    const auto reply = channel.exchange("GET", "/calls/audio?id=c&after=-1");
    EXPECT_EQ(reply.sequence, 41);
    EXPECT_EQ(reply.body, std::string(800, 'x'));
    // The refusal's body was read in full: the connection still serves the next exchange.
    EXPECT_THROW(channel.exchange("GET", "/calls/audio?id=c&after=41"), VoiceRejected);
    channel.exchange("POST", "/calls/audio?id=c&seq=1", "");
    EXPECT_EQ(server->connections(), 1);

    const auto sent = server->requests();
    ASSERT_EQ(sent.size(), 4u);
    // The whole list is compared, so a header added by default would fail here.
    EXPECT_EQ(sent[0].header_names(),
              (std::vector<std::string>{"Host", "Authorization", "Content-Length"}));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].body, std::string(1600, '\xff'));
    EXPECT_EQ(sent[1].header_names(), (std::vector<std::string>{"Host", "Authorization"}));
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh");
    EXPECT_EQ(sent[3].header("Content-Length"), "0");
}

TEST_F(AudioWireTest, ServerClosingAfterACompleteReplyCostsNoRetry) {
    relay({{ok("").reply, Step::close}, ok("")});
    auto channel = wire(0.0);  // any counted failure would end the exchange at once
    channel.exchange("GET", "/calls/audio?id=c&after=-1");
    // The first reply was whole, so finding its connection closed is no failure of this exchange:
    // a new one is opened without drawing on the budget, which at 0 leaves no room for a retry.
    channel.exchange("GET", "/calls/audio?id=c&after=-1");
    EXPECT_EQ(server->connections(), 2);
}

TEST_F(AudioWireTest, PassingFailuresAreRetriedOnANewConnection) {
    const std::string full(800, 'v');
    // A 5xx is retried whatever its length says, unlike the 404 above. The third reply declares a
    // valid length but stops at 500 of 800 bytes, so it counts as a broken transfer and not as a
    // wrong size.
    relay({{raw_reply(503, {}, "busy"), Step::close},                  // no length: still retried
           {raw_reply(502, {{"Content-Length", "-1"}}), Step::close},  // nor a length at all
           {raw_reply(200, {{"Content-Length", "800"}, {"X-Voice-State", "active"}},
                      full.substr(0, 500)),
            Step::close},  // 800 declared, 500 sent
           ok(full)});
    auto channel = wire();
    EXPECT_EQ(channel.exchange("GET", "/calls/audio?id=c&after=-1").body, full);
    EXPECT_EQ(requests(), 4u);
    EXPECT_EQ(server->connections(), 4);
}

// Three seconds without a byte from the relay fail the attempt, not the whole budget.
TEST_F(AudioWireTest, SilentRelayTimesOutAfterThreeSecondsAndIsRetried) {
    const std::string full(800, 'v');
    relay({{"", Step::hold}, ok(full)});
    auto channel = wire();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.exchange("POST", "/calls/audio?id=c&seq=0", std::string(4000, 'u')).body,
              full);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the 3 seconds were waited out; the upper one leaves about a
    // second for the pause and the second attempt.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(4200));
    EXPECT_EQ(server->connections(), 2);
}

TEST_F(AudioWireTest, GivesUpAtTheFirstFailureOnceTheBudgetIsSpent) {
    // Two exchanges fail four times each, so eight of these ten steps are used.
    std::vector<Step> busy(10, Step{raw_reply(503, {}, ""), Step::close});
    relay(busy);
    // The clock is read once at the start and once after each failure: 100 is the start, 105, 110
    // and 119.9 are within 20 seconds of it, and 120.0 is not. One more reading anywhere in the
    // exchange would shift the values and change the request count.
    const std::vector<double> times = {100.0, 105.0, 110.0, 119.9, 120.0, 125.0};
    std::size_t tick = 0;
    auto channel = wire(20.0, [&] { return times.at(tick++); });
    const auto exchange = [&] { channel.exchange("GET", "/calls/audio?id=c&after=-1"); };
    EXPECT_EQ(failure_message<std::exception>(exchange), "Voice relay did not recover");
    EXPECT_EQ(requests(), 4u);  // failures at +5, +10 and +19.9 s retried; +20 s ends it
    tick = 0;
    EXPECT_EQ(cause_of(exchange), "Temporary voice relay error");
}

TEST_F(AudioWireTest, StopBeforeTheCallOpensNothing) {
    relay({ok("")});
    stop->set();
    auto channel = wire();
    EXPECT_EQ(failure_message<std::exception>(
                  [&] { channel.exchange("GET", "/calls/audio?id=c&after=-1"); }),
              "Voice stopped");
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(AudioWireTest, StopDuringTheWaitEndsTheExchangeWithinIt) {
    relay({{raw_reply(503, {}, ""), Step::close}, ok("")});
    int calls = 0;
    auto channel = wire(1000.0, [this, &calls] {
        // The first reading marks the start and the second follows the failure, so stop is set
        // just before the wait. The constant 0.0 keeps the budget from running out.
        if (++calls == 2) stop->set();  // asked right after the first failure
        return 0.0;
    });
    const auto exchange = [&] { channel.exchange("GET", "/calls/audio?id=c&after=-1"); };
    EXPECT_EQ(cause_of(exchange), "Temporary voice relay error");
    EXPECT_EQ(requests(), 1u);  // no second attempt after the wait
}

TEST_F(AudioWireTest, CertificateFailuresAreNeverRetriedEvenMidCall) {
    relay({{ok("").reply, Step::close}, ok("")});
    auto channel = wire();
    channel.exchange("GET", "/calls/audio?id=c&after=-1");
    // The server closed after the first reply, so the next exchange has to connect anew and meets
    // a certificate other than the pinned one.
    server->set_identity(testing::identity_of(testing::self_signed()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(channel.exchange("GET", "/calls/audio?id=c&after=-1"),
                 server_client::CertificateError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(server->connections(), 2);
    // The second connection failed in the handshake, before a request with its token was sent.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(AudioWireTest, CloseFromAnotherThreadBreaksABlockedExchange) {
    relay({{"", Step::hold}, ok("")});
    auto channel = wire();
    // Closed once the relay holds the request: a close before the exchange began would
    // leave nothing to break, and the attempt would wait out its time-out.
    std::thread closer([&] {
        for (int i = 0; i < 500 && requests() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        channel.close();
    });
    const auto start = std::chrono::steady_clock::now();
    // Not stopped: the dropped attempt counts as a failure and a new connection follows.
    channel.exchange("GET", "/calls/audio?id=c&after=-1");
    // Below the 3-second time-out, so it was close() that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    closer.join();
    EXPECT_EQ(server->connections(), 2);

    relay({{"", Step::hold}});
    auto stopped = wire();
    std::thread cleanup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Stop has to be set before the close: the exchange woken by the close looks at it to
        // choose between giving up and connecting again.
        stop->set();
        stopped.close();
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_message<std::exception>(
                  [&] { stopped.exchange("GET", "/calls/audio?id=c&after=-1"); }),
              "Voice stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    cleanup.join();
}

}  // namespace
}  // namespace elmavor::calls
