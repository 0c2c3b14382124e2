/*
 * Connects a test's answer function to the scripted server and offers helpers to build replies and
 * inspect recorded requests. For each connection the script reads a request, asks the function for
 * a reply and writes it, until the peer ends, the reply closes the connection or an empty reply
 * holds it silent. The fixture's teardown waits for the background work of the calls library while
 * the server is still there.
 */
#include "relay_fixture.h"

#include <thread>

#include "elmavor/calls/background.h"

namespace elmavor::testing {

void RelayTest::answer(Answer answer) {
    script([answer = std::move(answer)](ScriptedPeer& peer) {
        while (const auto request = peer.read_request()) {
            const Reply reply = answer(*request);
            // Empty bytes win over the close flag: the connection is held open without a reply.
            if (reply.bytes.empty()) return peer.hold();
            peer.write(reply.bytes);
            if (reply.close) return;
        }
    });
    // Each call of answer() makes a new connection object, so a test has to call it before it
    // hands conn to the code under test.
    conn = std::make_shared<server_client::Connection>(server->url(), pinned);
    conn->set_token("tok");
}

void RelayTest::TearDown() {
    EXPECT_TRUE(calls::wait_for_background(std::chrono::seconds(10)));
}

std::vector<RecordedRequest> RelayTest::requests(const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (const auto& request : server->requests()) {
        if (request.target.starts_with(prefix)) out.push_back(request);
    }
    return out;
}

std::string audio_reply(const std::string& body, std::optional<long long> sequence,
                        const std::string& state) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Length", std::to_string(body.size())}, {"X-Voice-State", state}};
    if (sequence) headers.emplace_back("X-Voice-Sequence", std::to_string(*sequence));
    return raw_reply(200, headers, body);
}

std::optional<std::string> query_value(const std::string& target, const std::string& key) {
    const auto question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::size_t at = question + 1;
    // The last pair ends at the target's size, which moves the position one past it and ends the
    // loop. For "/calls/video?id=a&seq=0" and "seq", the pair "id=a" is passed over and "0"
    // returned. A key without "=" gives an empty string, and values are not percent-decoded.
    while (at <= target.size()) {
        const auto end = std::min(target.find('&', at), target.size());
        const std::string pair = target.substr(at, end - at);
        const auto equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            return equals == std::string::npos ? "" : pair.substr(equals + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so it runs at least once even with
    // a limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace elmavor::testing
