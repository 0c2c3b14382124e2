// The server killed in the middle of a load of sends and uploads loses nothing it has
// acknowledged, and a retried send is stored once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"
#include "random_bytes.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using server_client::Connection;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse battery";

TEST(Durability, AKilledServerLosesNothingItAcknowledged) {
    testing::TempDir folder;
    testing::ScopedEnv appdata{"APPDATA", folder.path().string()};
    testserver::TestServerProcess server(folder / "home");
    server.add_user("alice", PASSWORD);
    server.add_user("bob", PASSWORD);
    const auto sign_in = [&](const std::string& name) {
        auto conn = std::make_shared<Connection>(server.url(), server.certificate());
        conn->set_token(conn->api(
            "/login", nlohmann::json{{"username", name}, {"password", PASSWORD}})["token"]);
        return conn;
    };
    const auto alice = sign_in("alice");
    const auto bob = sign_in("bob");

    std::mutex mutex;
    std::map<std::string, std::int64_t> sent;     // body -> id, once acknowledged
    std::map<std::string, std::string> uploaded;  // file id -> digest
    std::atomic<int> acknowledged = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Each send is retried with its nonce until the server acknowledges it.
    const auto sender = [&](int who) {
        for (int i = 0; i < 25; ++i) {
            const std::string body = "message " + std::to_string(who) + "-" + std::to_string(i);
            const nlohmann::json request = {{"to", "bob"}, {"body", body}, {"nonce", uuid4()}};
            while (std::chrono::steady_clock::now() < give_up) {
                try {
                    const auto reply = alice->api("/message", request);
                    std::lock_guard lock(mutex);
                    sent[body] = reply["id"];
                    ++acknowledged;
                    break;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(20ms);
                }
            }
        }
    };
    const auto uploader = [&] {
        for (int i = 0; i < 8; ++i) {
            const auto path = folder / ("file-" + std::to_string(i));
            const std::string content = testing::random_bytes(300000);
            testing::write_text(path, content);
            while (std::chrono::steady_clock::now() < give_up) {
                try {
                    const auto reply = alice->upload(path, "bob", {});
                    std::lock_guard lock(mutex);
                    uploaded[reply["file_id"]] = sha256_hex(content);
                    ++acknowledged;
                    break;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(20ms);
                }
            }
        }
    };
    std::vector<std::thread> load;
    for (int who = 0; who < 3; ++who)
        load.emplace_back(sender, who);
    load.emplace_back(uploader);
    while (acknowledged < 20 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    server.kill_now();
    server.restart();
    for (auto& thread : load)
        thread.join();
    ASSERT_EQ(sent.size(), 75u) << "sends still failing after the restart";
    ASSERT_EQ(uploaded.size(), 8u);

    const auto poll = bob->api("/poll?after=0");
    std::map<std::string, int> stored;  // body -> how often
    std::set<std::int64_t> ids;
    for (const auto& message : poll["messages"]) {
        ++stored[message["body"].get<std::string>()];
        ids.insert(message["id"].get<std::int64_t>());
    }
    for (const auto& [body, id] : sent) {
        EXPECT_EQ(stored[body], 1) << body;
        EXPECT_TRUE(ids.count(id)) << body;
    }
    for (const auto& [id, digest] : uploaded) {
        bob->api("/file-decision", nlohmann::json{{"id", id}, {"decision", "accepted"}});
        const auto copy = folder / ("copy-" + id);
        bob->download(id, copy, {});
        EXPECT_EQ(sha256_file(copy), digest);
    }
}

}  // namespace
}  // namespace elmavor
