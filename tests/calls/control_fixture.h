/*
 * Lets call-control tests run a real VoiceClient without devices or a real server. A test sets the
 * fields that script the replies, creates the client with make(), and then reads what it emitted
 * through records() and what it asked through sent(). Requests arrive in serve() on other threads
 * than the test's, so one mutex guards both the scripted state and the emitted records. The client
 * has to be closed before the relay is taken down, which TearDown() sees to.
 */
#pragma once
// A VoiceClient against a scripted server whose call list the test writes, with sound
// devices and cameras in memory and a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "elmavor/calls/voice_client.h"
#include "fake_audio.h"
#include "fake_camera.h"
#include "relay_fixture.h"

namespace elmavor::calls {

using namespace std::chrono_literals;
using nlohmann::json;

// A call record as the server lists it, for the user "bob" called by "alice".
inline json call(const std::string& id, const std::string& state, json video = nullptr) {
    json record = {{"id", id},        {"state", state},         {"caller", "alice"},
                   {"callee", "bob"}, {"caller_name", "Alice"}, {"callee_name", "Bob"},
                   {"duration", 0}};
    // With a null argument the key is left out altogether instead of being sent as null.
    if (!video.is_null()) record["video"] = std::move(video);
    return record;
}

// Builds the video part of a call record for call(). It is marked ready in each case, and an empty
// `by` or `request_id` is sent as an empty string, not left out.
inline json video(const std::string& mode, long long epoch, const std::string& by = "",
                  const std::string& request_id = "") {
    return {{"mode", mode},
            {"epoch", epoch},
            {"request_id", request_id},
            {"request_by", by},
            {"ready", true}};
}

class ControlTest : public elmavor::testing::RelayTest {
protected:
    elmavor::testing::TempDir home;
    // Initialised from home.path(), so `home` must stay declared before it.
    elmavor::testing::ScopedEnv appdata{"APPDATA", home.path().string()};
    std::shared_ptr<elmavor::testing::FakeAudio> audio =
        std::make_shared<elmavor::testing::FakeAudio>();
    elmavor::testing::FakeCameras cameras;
    // Atomic because the client reads the clock from its own threads while the test moves it.
    std::atomic<double> now{1000.0};

    // Guards the scripted state and `emitted`; mutable so that the const readers can lock it.
    // Tests that change one of these fields while a client runs should hold it, as list() does.
    mutable std::mutex mutex;
    json calls = json::array();
    bool state_fails = false;
    json video_reply;                    // the reply of "/calls/video-control"; null: 409
    std::string remote;                  // the frame a video GET returns
    std::string relay_state = "active";  // what an audio GET says of the call
    std::vector<json> emitted;
    // When set, it makes the reply to an invitation in place of the default "ringing" record, and
    // may block until the test goes on.
    std::function<std::string(const elmavor::testing::RecordedRequest&)> invite_answer;

    std::shared_ptr<VoiceClient> client;

    void SetUp() override {
        answer([this](const elmavor::testing::RecordedRequest& request) { return serve(request); });
    }
    void TearDown() override {
        // The client's callback captures this fixture and writes to `emitted`, so it is closed and
        // released while the fixture and the relay still exist.
        if (client) client->close();
        client.reset();
        RelayTest::TearDown();
    }

    void list(json records) {
        std::lock_guard lock(mutex);
        calls = std::move(records);
    }
    std::vector<json> records() const {
        std::lock_guard lock(mutex);
        return emitted;
    }
    void forget_records() {
        std::lock_guard lock(mutex);
        emitted.clear();
    }

    // Polling is off by default, so the state is not fetched in the background unless a test asks
    // for it. The 10 ms times keep the waits of the client short.
    std::shared_ptr<VoiceClient> make(bool poll = false) {
        VoiceOptions options;
        options.audio = audio;
        options.camera = cameras.opener();
        options.poll = poll;
        options.clock = [this] { return now.load(); };
        options.times = {10ms, 10ms, 10ms, 10ms};
        client = VoiceClient::create(
            conn, "bob",
            [this](const json& record) {
                std::lock_guard lock(mutex);
                emitted.push_back(record);
            },
            options);
        return client;
    }

    // The bodies of the requests to `path`, as JSON.
    std::vector<json> sent(const std::string& path) const {
        std::vector<json> out;
        for (const auto& request : requests(path))
            out.push_back(json::parse(request.body));
        return out;
    }

private:
    // Answers each request from the scripted fields while holding the mutex. The two branches that
    // wait release it by hand and must take it again before returning, because the lock_guard
    // unlocks it on leaving.
    std::string serve(const elmavor::testing::RecordedRequest& request) {
        using elmavor::testing::json_reply;
        const std::string path = elmavor::testing::path_of(request.target);
        std::lock_guard lock(mutex);
        if (path == "/calls/state") {
            if (state_fails) return json_reply(500, R"({"error":"down"})");
            return json_reply(200, json{{"calls", calls}}.dump());
        }
        if (path == "/calls/control") {
            const json body = json::parse(request.body);
            // "accept" gives an active call and any other action an ended one, but a reason is
            // added for "end" alone.
            json record = call(body["id"], body["action"] == "accept" ? "active" : "ended");
            if (body["action"] == "end") record["reason"] = "Ended by Bob";
            return json_reply(200, record.dump());
        }
        if (path == "/calls/invite") {
            if (invite_answer) {
                // Copied while the mutex is held, since the test may assign the field once it is
                // released.
                const auto answer = invite_answer;
                mutex.unlock();  // the answer may wait for the test
                const std::string reply = answer(request);
                mutex.lock();
                return reply;
            }
            return json_reply(200, call(json::parse(request.body)["id"], "ringing").dump());
        }
        if (path == "/calls/video-control") {
            if (video_reply.is_null()) return json_reply(409, R"({"error":"Video is not on"})");
            return json_reply(200, video_reply.dump());
        }
        if (path == "/calls/audio") {
            if (request.method == "POST") return elmavor::testing::audio_reply("");
            // The pause keeps the client's audio loop from spinning. It runs without the mutex so
            // that other requests are served meanwhile, and relay_state is read after it, so a
            // change made during the pause already counts.
            mutex.unlock();
            std::this_thread::sleep_for(50ms);
            mutex.lock();
            return elmavor::testing::audio_reply("", -1, relay_state);
        }
        if (path == "/calls/video") {
            // Video posts get an empty body. The sequence stays 1 in each reply, even when the
            // test changes `remote`.
            const std::string body = request.method == "GET" ? remote : "";
            return elmavor::testing::raw_reply(
                200, {{"Content-Length", std::to_string(body.size())}, {"X-Video-Sequence", "1"}},
                body);
        }
        return json_reply(404, R"({"error":"No such path"})");
    }
};

}  // namespace elmavor::calls
