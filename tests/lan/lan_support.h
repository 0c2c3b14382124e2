#pragma once
// Fixtures for LAN engine tests: engines on loopback in temporary homes, a hand-made peer
// identity, and a client that speaks the session protocol by hand so tests can send what
// no well-behaved peer would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elmavor/core/event_queue.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/identity.h"
#include "elmavor/net/tls.h"
#include "elmavor/platform/network.h"
#include "temp_dir.h"

namespace elmavor::lan {
// The engine's sessions run over the one TLS stream; the tests name it as the engine does.
using net::TlsServerContext;
using net::TlsStream;
}  // namespace elmavor::lan

namespace elmavor::testing {

// Why this process must not start an active engine (it sees a network other than
// loopback), or absent when it runs in a network namespace of its own.
std::optional<std::string> network_not_isolated();

#define ELMAVOR_REQUIRE_ISOLATED_NETWORK()                                 \
    do {                                                                   \
        if (const auto why = ::elmavor::testing::network_not_isolated()) { \
            GTEST_SKIP() << *why;                                          \
        }                                                                  \
    } while (false)

// Checks `condition` until it holds or `limit` passes (for work of background threads).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// `piece` written `times` times (long names and texts for the length rules).
inline std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A UDP port that nothing is bound to right now (for engines that must know theirs).
int free_udp_port();

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Every LAN event queued so far, with its kind's name and record.
Events take_events(EventQueue& queue);
// The events of one kind.
std::vector<nlohmann::json> of_kind(const Events& events, const std::string& kind);

// One engine in a temporary application home, TCP port 0, UDP port 0 (tests introduce
// engines to each other by feeding announcements by hand).
class Node {
public:
    explicit Node(std::string name = "node");
    // Closes the engine and waits (bounded) until its threads have let go of it.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    lan::Engine* operator->() const { return engine.get(); }
    void start(bool active = true);
    // Closes the engine and builds a new one on the same home (a program restart).
    void restart(bool start_it = true);
    void close();
    // This engine as a peer entry reachable on loopback, heard just now.
    lan::Peer as_peer() const;
    Events events_now() { return take_events(*events); }

    std::string name;
    TempDir dir;
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<lan::Engine> engine;
};

// `to` hears the announcement of `from`, sent from 127.0.0.1.
void introduce(Node& to, const Node& from);

// A device identity of its own, for hand-made requests.
struct Device {
    Device();
    TempDir dir;
    lan::Identity identity;
    std::string id;
    std::string pem;
};

// A signature with a chosen PSS salt length (-1: the largest).
std::string sign_with_salt(EVP_PKEY* key, const std::string& data, int salt = -1);

// One session opened by hand: connected, handshake done, hello read.
struct Session {
    std::unique_ptr<net::TlsStream> stream;
    nlohmann::json hello;

    std::string challenge() const { return hello.at("challenge").get<std::string>(); }
    // Sends a request and reads the reply: absent when the receiver closed without one.
    std::optional<nlohmann::json> exchange(const nlohmann::json& request);
};
Session open_session(const Node& to);

// The body a requester signs.
nlohmann::json body_for(const Device& from, const std::string& recipient,
                        const std::string& challenge, const std::string& action,
                        const nlohmann::json& payload, const std::string& name = "hand");
// {"body", "certificate", "signature"} signed by `signer` (its own certificate by default).
nlohmann::json signed_request(const nlohmann::json& body, const Device& signer,
                              const std::string* certificate = nullptr, int salt = -1);
// A receiver played by the test, to see what a requester sends and how it takes bad
// replies: it accepts one connection on loopback, sends `hello` (by default a fixed
// challenge and its own device id), reads the signed request and hands it to `script`.
class FakeReceiver {
public:
    using Script = std::function<void(net::TlsStream& stream, const nlohmann::json& request)>;
    explicit FakeReceiver(Script script, nlohmann::json hello = {});
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;
    // Its peer entry, heard just now.
    lan::Peer peer() const;
    // Its announcement, for an engine to hear from 127.0.0.1.
    std::string announcement() const;

    Device device;

private:
    net::TlsServerContext context_{device.identity.certificate.get(), device.identity.key.get()};
    platform::Socket listener_;
    std::thread thread_;
};

// A chat message payload.
nlohmann::json message_payload(const std::string& text, bool room = false,
                               const std::string& nonce = {});

}  // namespace elmavor::testing
