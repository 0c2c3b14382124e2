// The server killed in the middle of a load of sends and uploads, while others poll and a
// call relays audio, loses nothing it has acknowledged; a retried send is stored once, and
// the others are served again once it is back.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "elmavor/calls/voice_transport.h"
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

TEST(Durability, AServerKilledUnderLoadLosesNothingItAcknowledged) {
    testing::TempDir folder;
    testing::ScopedEnv appdata{"APPDATA", folder.path().string()};
    testserver::TestServerProcess server(folder / "home");
    constexpr int POLLERS = 12;
    for (const std::string name : {"alice", "bob", "carol", "dave"})
        server.add_user(name, PASSWORD);
    for (int i = 0; i < POLLERS; ++i)
        server.add_user("poller" + std::to_string(i), PASSWORD);
    const auto sign_in = [&](const std::string& name) {
        auto conn = std::make_shared<Connection>(server.url(), server.certificate());
        conn->set_token(conn->api(
            "/login", nlohmann::json{{"username", name}, {"password", PASSWORD}})["token"]);
        return conn;
    };
    const auto alice = sign_in("alice");
    const auto bob = sign_in("bob");

    // The load around the sends: pollers every 100 ms and a call relaying audio both ways,
    // each counting what was answered after the restart.
    std::atomic<bool> restarted = false;
    std::atomic<bool> done = false;
    std::atomic<int> polls_after = 0;
    std::atomic<int> audio_after = 0;
    std::mutex mutex;
    std::map<std::string, std::int64_t> sent;     // body -> id, once acknowledged
    std::map<std::string, std::string> uploaded;  // file id -> digest
    std::atomic<int> acknowledged = 0;
    std::chrono::steady_clock::time_point give_up;  // of the sends, set before they start
    const auto stop = std::make_shared<StopSignal>();
    std::vector<std::thread> others;
    std::vector<std::thread> load;
    // On every way out, a failure thrown here included: the load ends and every thread is
    // joined, so that the failure is reported instead of ending the process.
    struct Joined {
        std::atomic<bool>& done;
        StopSignal& stop;
        std::vector<std::thread>& load;
        std::vector<std::thread>& others;
        ~Joined() {
            done = true;
            stop.set();
            for (auto* threads : {&load, &others}) {
                for (auto& thread : *threads) {
                    if (thread.joinable()) thread.join();
                }
            }
        }
    } joined{done, *stop, load, others};
    for (int i = 0; i < POLLERS; ++i) {
        others.emplace_back([&, conn = sign_in("poller" + std::to_string(i))] {
            while (!done) {
                try {
                    conn->api("/poll?after=0");
                    if (restarted) ++polls_after;
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    const auto carol = sign_in("carol");
    const auto dave = sign_in("dave");
    const std::string call = uuid4();
    carol->api("/calls/invite", nlohmann::json{{"to", "dave"}, {"id", call}});
    dave->api("/calls/control", nlohmann::json{{"id", call}, {"action", "accept"}});
    for (const auto& party : {carol, dave}) {
        others.emplace_back([&, party] {  // the call state, which keeps the call alive
            while (!done) {
                try {
                    party->api("/calls/state");
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(300ms);
            }
        });
        others.emplace_back([&, party] {
            calls::AudioWire wire(party, stop);
            for (long seq = 0; !done; ++seq) {
                try {
                    wire.exchange("POST", "/calls/audio?id=" + call + "&seq=" + std::to_string(seq),
                                  std::string(800, '\x55'));
                    wire.exchange("GET", "/calls/audio?id=" + call + "&after=-1");
                    if (restarted) ++audio_after;
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }

    give_up = std::chrono::steady_clock::now() + 60s;
    // Each send is retried with its nonce until the server acknowledges it.
    const auto sender = [&](int who) {
        for (int i = 0; i < 25; ++i) {
            const std::string body = "message " + std::to_string(who) + "-" + std::to_string(i);
            const nlohmann::json request = {{"to", "bob"}, {"body", body}, {"nonce", uuid4()}};
            while (!done && std::chrono::steady_clock::now() < give_up) {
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
            // Every other one small enough for the server to keep in its database.
            const std::string content = testing::random_bytes(i % 2 ? 3000 : 300000);
            testing::write_text(path, content);
            while (!done && std::chrono::steady_clock::now() < give_up) {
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
    for (int who = 0; who < 3; ++who)
        load.emplace_back(sender, who);
    load.emplace_back(uploader);
    while (acknowledged < 20 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    server.kill_now();
    server.restart();
    restarted = true;
    for (auto& thread : load)
        thread.join();
    const auto served_again = std::chrono::steady_clock::now() + 10s;
    while ((polls_after < POLLERS || audio_after < 2) &&
           std::chrono::steady_clock::now() < served_again) {
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    stop->set();
    for (auto& thread : others)
        thread.join();
    ASSERT_EQ(sent.size(), 75u) << "sends still failing after the restart";
    ASSERT_EQ(uploaded.size(), 8u);
    EXPECT_GE(polls_after, POLLERS);
    EXPECT_GE(audio_after, 2);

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
