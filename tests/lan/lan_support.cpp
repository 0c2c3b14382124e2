/*
 * Builds what the LAN tests run on: real engines on loopback, bare device identities, hand-driven
 * client sessions and a scripted receiver. Engines and devices get their certificate and key from
 * one process-wide pool, written into their folder before anything loads it. Engines learn of each
 * other only when a test passes an announcement across, and their events are drained from the
 * queue a Node owns. The hand-made path runs from a body to its signed request, then over a
 * session whose hello supplied the challenge. The fake receiver plays the opposite side on a
 * thread of its own.
 */
#include "lan_support.h"

#include <openssl/rsa.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/signature.h"
#include "elmavor/platform/network.h"

namespace elmavor::testing {

using nlohmann::json;

std::optional<std::string> network_not_isolated() {
    const auto interfaces = platform::ipv4_interfaces();
    if (!interfaces) return "cannot list the network interfaces";
    for (const auto& item : *interfaces) {
        if (!item.address.starts_with("127.")) {
            return "this test starts an active LAN engine, which broadcasts on every network "
                   "it sees; run it in a network namespace of its own (unshare --net, then "
                   "ip link set lo up), as scripts/test does";
        }
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit. It may run many times, so it must bear repeating.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int free_udp_port() {
    auto probe = platform::Socket::udp();
    probe.bind("0.0.0.0", 0);
    return probe.local_port();
}

// Draining empties the queue, so a second call returns only what arrived in between. An event of
// another kind fails the test, but the loop goes on and still returns the rest.
Events take_events(EventQueue& queue) {
    Events out;
    while (auto event = queue.take()) {
        if (const auto* message = std::get_if<events::LanMessage>(&*event)) {
            out.emplace_back("lan-message", message->record);
        } else if (const auto* delivery = std::get_if<events::LanDelivery>(&*event)) {
            out.emplace_back("lan-delivery", delivery->record);
        } else {
            ADD_FAILURE() << "the engine put a " << kind_name(*event) << " event";
        }
    }
    return out;
}

std::vector<json> of_kind(const Events& events, const std::string& kind) {
    std::vector<json> out;
    for (const auto& [event_kind, value] : events) {
        if (event_kind == kind) out.push_back(value);
    }
    return out;
}

namespace {

// RSA key generation is the slowest step of making an engine, so tests draw their device
// identities from a small pool made once per process. No test uses more than eight at once.
void seed_identity(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::vector<std::pair<std::string, std::string>> pool;
    static std::size_t next = 0;
    constexpr std::size_t size = 8;
    // Held through key generation as well, so that the slot number and the pool's size stay in
    // step between threads.
    std::lock_guard guard(mutex);
    const std::size_t slot = next++ % size;
    // True only in the first round: the third call has slot 2 while the pool holds two entries, so
    // it makes the third. The ninth call gets slot 0 again and reuses the first identity.
    if (slot == pool.size()) {
        TempDir scratch;
        // Called for the two files it leaves in the scratch folder, which must be read before that
        // folder goes at the end of the block.
        lan::identity(scratch.path());
        pool.emplace_back(read_text(scratch / "device.crt"), read_text(scratch / "device.key"));
    }
    std::filesystem::create_directories(folder);
    write_text(folder / "device.crt", pool[slot].first);
    write_text(folder / "device.key", pool[slot].second);
}

}  // namespace

Node::Node(std::string node_name) : name(std::move(node_name)) {
    // Must come before the engine is built, or the engine would have to generate a key of its own.
    seed_identity(dir / "lan");
    engine = std::make_shared<lan::Engine>(dir.path(), events, name, 0, 0);
}

Node::~Node() {
    close();
}

void Node::close() {
    if (!engine) return;
    engine->close();
    // The weak pointer outlives our own reference and expires when the last other holder lets go,
    // which shows that a new engine can take over the folder. After ten seconds the wait ends
    // regardless.
    std::weak_ptr<lan::Engine> watch = engine;
    engine.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Node::start(bool active) {
    engine->start();
    // The delivery thread looks at `active` once as it starts; a pass it began then would
    // make the test's own first pass return at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine->active = active;
}

// The folder and event queue carry over, so identity, stored rows and unread events survive.
// Whatever was set on the old engine object, such as a test clock, has to be set again, and the
// port may differ.
void Node::restart(bool start_it) {
    close();
    engine = std::make_shared<lan::Engine>(dir.path(), events, name, 0, 0);
    if (start_it) start();
}

lan::Peer Node::as_peer() const {
    return {engine->id(), engine->name(), "127.0.0.1", engine->port(), now_seconds(), true};
}

// Works one way only; two engines that must know each other need a second call with the arguments
// swapped.
void introduce(Node& to, const Node& from) {
    to->announce(from->announcement(), "127.0.0.1");
}

Device::Device() {
    seed_identity(dir.path());
    identity = lan::identity(dir.path());
    id = lan::device_id(identity.certificate.get());
    pem = ssl::certificate_pem(identity.certificate.get());
}

std::string sign_with_salt(EVP_PKEY* key, const std::string& data, int salt) {
    ssl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* context = nullptr;
    std::size_t size = 0;
    // Zero is a real choice, a signature without salt; only negative values select the largest.
    // For scale, PSS with SHA-256 has room for 222 bytes under a 2048-bit key.
    const int length = salt < 0 ? lan::max_salt(EVP_PKEY_get_bits(key)) : salt;
    // The context belongs to the digest context and is freed with it. Padding and salt can be set
    // only after this call and must be set before signing.
    EXPECT_EQ(EVP_DigestSignInit(md.get(), &context, EVP_sha256(), nullptr, key), 1);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(context, length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // With no output buffer this only reports the largest size; the second call signs and sets the
    // actual size, to which the string is then cut.
    EVP_DigestSign(md.get(), nullptr, &size, bytes, data.size());
    std::string out(size, '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &size, bytes,
                             data.size()),
              1);
    out.resize(size);
    return out;
}

// Only a connection lost while reading the reply becomes an absent result. A failure to send, or
// any other error, reaches the test.
std::optional<json> Session::exchange(const json& request) {
    lan::packet(*stream, request);
    try {
        return lan::read_packet(*stream);
    } catch (const ConnectionError&) {
        return std::nullopt;
    }
}

Session open_session(const Node& to) {
    Session session;
    session.stream = net::TlsStream::connect("127.0.0.1", to->port(), std::chrono::seconds(5));
    session.stream->set_timeout(std::chrono::seconds(5));
    // The hello comes first on the stream; left unread, it would be taken for the reply to the
    // first request.
    session.hello = lan::read_packet(*session.stream);
    return session;
}

json body_for(const Device& from, const std::string& recipient, const std::string& challenge,
              const std::string& action, const json& payload, const std::string& name) {
    return {{"action", action},   {"name", name},           {"nonce", challenge},
            {"payload", payload}, {"recipient", recipient}, {"sender", from.id}};
}

json signed_request(const json& body, const Device& signer, const std::string* certificate,
                    int salt) {
    // The signature covers the canonical body alone, so a test can swap the certificate without
    // disturbing the signed bytes.
    const std::string signature =
        sign_with_salt(signer.identity.key.get(), lan::canonical(body), salt);
    return {{"body", body},
            {"certificate", certificate ? *certificate : signer.pem},
            {"signature", base64_encode(signature)}};
}

FakeReceiver::FakeReceiver(Script script, json hello) {
    listener_ = platform::Socket::tcp();
    listener_.bind("127.0.0.1", 0);
    // Listening starts before the thread does, so the port is known and a requester can connect as
    // soon as the constructor returns.
    listener_.listen(1);
    if (hello.is_null()) hello = {{"challenge", std::string(64, 'c')}, {"receiver", device.id}};
    thread_ = std::thread([this, script = std::move(script), hello] {
        auto accepted = listener_.accept(std::chrono::seconds(5));
        if (!accepted) return;
        // An exception leaving the thread would end the whole process, and a requester that hangs
        // up early is an ordinary outcome here.
        try {
            auto stream = net::TlsStream::accept(std::move(accepted->first), context_,
                                                 std::chrono::seconds(5));
            stream->set_timeout(std::chrono::seconds(5));
            lan::packet(*stream, hello);
            script(*stream, lan::read_packet(*stream));
        } catch (const std::exception&) {
        }
    });
}

FakeReceiver::~FakeReceiver() {
    // The thread uses the listener, context and script through this object, so it must finish
    // before the members go. If nobody connects, the five-second accept limit lets it end.
    thread_.join();
}

lan::Peer FakeReceiver::peer() const {
    return {device.id, "fake", "127.0.0.1", listener_.local_port(), now_seconds(), true};
}

std::string FakeReceiver::announcement() const {
    return lan::canonical({{"active", true},
                           {"app", "ElmavorLAN2"},
                           {"id", device.id},
                           {"name", "fake"},
                           {"port", listener_.local_port()}});
}

json message_payload(const std::string& text, bool room, const std::string& nonce) {
    // Without a given nonce each call makes a new message; pass the same one twice to imitate a
    // retry.
    return {{"body", text}, {"nonce", nonce.empty() ? uuid4() : nonce}, {"room", room}};
}

}  // namespace elmavor::testing
