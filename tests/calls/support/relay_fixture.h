#pragma once
// A scripted server for the call tests: every request is answered by a function of the test,
// which may wait (to hold a reply) or return "" to leave the connection silent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "elmavor/server_client/connection.h"
#include "scripted_server.h"
#include "tls_fixture.h"

namespace elmavor::testing {

// What the scripted server does with one request: write `bytes` (nothing: leave the
// connection silent), then go on reading or close the connection.
struct Reply {
    Reply(std::string written = "", bool then_close = false)
        : bytes(std::move(written)), close(then_close) {}
    Reply(const char* written) : bytes(written), close(false) {}
    std::string bytes;
    bool close;
};

class RelayTest : public PinnedServerTest {
protected:
    using Answer = std::function<Reply(const RecordedRequest&)>;

    std::shared_ptr<server_client::Connection> conn;

    // Every thread the calls library started ends before the server goes.
    void TearDown() override;

    void answer(Answer answer);
    // The requests whose target starts with `prefix`, in order.
    std::vector<RecordedRequest> requests(const std::string& prefix) const;
};

// A relay reply to an audio request: the body, "X-Voice-State" and "X-Voice-Sequence".
std::string audio_reply(const std::string& body, std::optional<long long> sequence = std::nullopt,
                        const std::string& state = "active");
// The value of `key` in the request target's query, absent when it has none.
std::optional<std::string> query_value(const std::string& target, const std::string& key);
std::string path_of(const std::string& target);

// Checks `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace elmavor::testing
