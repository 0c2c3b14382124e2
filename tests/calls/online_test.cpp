// Two signed-in VoiceClients calling each other through the test server: its call endpoints,
// its audio relay and its video relay, with sound devices in memory and video files written
// by OpenCV standing in for the cameras.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <set>
#include <thread>

#include "elmavor/calls/background.h"
#include "elmavor/calls/voice_client.h"
#include "elmavor/calls/voice_codec.h"
#include "elmavor/testserver/process.h"
#include "fake_audio.h"
#include "relay_fixture.h"

namespace elmavor::calls {
namespace {

using namespace std::chrono_literals;
using elmavor::testing::eventually;
using elmavor::testing::FakeAudio;
using nlohmann::json;

constexpr const char* PASSWORD = "correct horse battery";

// A sample value that mu-law carries unchanged, rising with `k` (0..100).
int mark(int k) {
    // Starting from a mu-law byte makes the sample survive encoding exactly. Lower bytes down to
    // 0x80 decode to larger positive values, so a rising k gives a rising mark; k = 100 gives
    // 0x8C, still inside that range.
    const std::string pcm = decode(std::string(1, static_cast<char>(0xF0 - k)));
    // The decoded sample comes as two bytes, low byte first. They are joined as unsigned values so
    // that a low byte above 0x7F does not spill its sign into the high one.
    return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[0]) |
                                     (static_cast<unsigned char>(pcm[1]) << 8));
}

void write_camera_file(const std::filesystem::path& file, int frames, int shade) {
    cv::VideoWriter writer(file.string(), cv::CAP_OPENCV_MJPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, cv::Size(320, 240));
    // ASSERT returns from this helper alone, so the calling test goes on after a failure here.
    ASSERT_TRUE(writer.isOpened());
    // Green rises by 4 per frame, so neighbouring frames differ; 60 frames end at 236, still
    // within 8 bits. The shade tells the two parties' pictures apart.
    for (int i = 0; i < frames; ++i)
        writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(shade, 4 * i, 100)));
}

// One side of a call. The client's callback holds a reference to it, so a Party must stay at its
// address as long as its client may emit; the fixture keeps both as members for that reason.
struct Party {
    std::shared_ptr<server_client::Connection> conn;
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<VoiceClient> client;
    // Records arrive on the client's threads while the test polls them.
    mutable std::mutex mutex;
    std::vector<json> records;

    std::vector<json> seen() const {
        std::lock_guard lock(mutex);
        return records;
    }
    // The last record shown for the call, or null.
    json last(const std::string& id) const {
        json found;
        // Goes through all records without stopping, so the latest one for the id wins.
        for (const auto& record : seen())
            if (record["id"] == id) found = record;
        return found;
    }
    std::string state(const std::string& id) const {
        const json record = last(id);
        // An empty string when nothing has been shown yet, so that a wait can poll before the
        // first record arrives.
        return record.is_null() ? "" : record["state"].get<std::string>();
    }
};

// Starts a server process for the test and signs in both parties. Members are destroyed in reverse
// order, so the clients and the server go before the folder that holds the server's home and the
// camera files.
class CallsOnlineTest : public ::testing::Test {
protected:
    elmavor::testing::TempDir folder;
    elmavor::testing::ScopedEnv appdata{"APPDATA", folder.path().string()};
    std::unique_ptr<testserver::TestServerProcess> server;
    Party alice;
    Party bob;

    // Only Alice's budget can be changed, which lets a test decide which side gives up first when
    // the relay fails.
    void start(std::vector<std::string> options = {}, double alice_budget = VOICE_BUDGET) {
        server = std::make_unique<testserver::TestServerProcess>(folder / "home", options);
        server->add_user("alice", PASSWORD, "Alice");
        server->add_user("bob", PASSWORD, "Bob");
        sign_in(alice, "alice", alice_budget);
        sign_in(bob, "bob", VOICE_BUDGET);
    }
    void TearDown() override {
        // Closing covers a test that failed in the middle of a call; otherwise its loops would
        // keep running during the wait below.
        for (Party* party : {&alice, &bob})
            if (party->client) party->client->close();
        // Before the server goes, so that no call thread is left at exit.
        EXPECT_TRUE(wait_for_background(std::chrono::seconds(10)));
    }

    void sign_in(Party& party, const std::string& name, double budget) {
        party.conn =
            std::make_shared<server_client::Connection>(server->url(), server->certificate());
        const auto reply = party.conn->api(
            "/login", json{{"username", name}, {"password", PASSWORD}, {"remember", false}});
        // The token must be set before the client is created, since its requests use this
        // connection.
        party.conn->set_token(reply["token"]);
        const auto camera = folder / (name + ".avi");
        // 60 frames at 5 per second last 12 seconds. The shades 40 and 200 keep Alice's and Bob's
        // pictures apart.
        write_camera_file(camera, 60, name == "alice" ? 40 : 200);
        VoiceOptions options;
        options.audio = party.audio;
        // The camera number is ignored; the party's own file is opened whichever one is asked for.
        options.camera = [camera](int) { return open_video_file(camera); };
        options.times = {50ms, 50ms, 100ms, 100ms};
        options.media.budget = budget;
        party.client = VoiceClient::create(
            party.conn, name,
            [&party](const json& record) {
                std::lock_guard lock(party.mutex);
                party.records.push_back(record);
            },
            options);
    }

    // Alice calls Bob and Bob accepts; returns the call id once both ends run audio.
    std::string connected_call() {
        // This method returns a value, so it uses EXPECT: the ASSERT macros need a void function.
        // Alice's record is checked at once, as it is shown before invite() returns, while Bob
        // learns of the call through his own client and is waited for.
        const std::string id = alice.client->invite("bob")["id"];
        EXPECT_EQ(alice.state(id), "ringing");
        EXPECT_TRUE(eventually([&] { return bob.state(id) == "ringing"; }));
        EXPECT_EQ(bob.last(id)["caller_name"], "Alice");
        EXPECT_EQ(bob.client->control(id, "accept")["state"], "active");
        EXPECT_TRUE(eventually([&] { return alice.client->media() && bob.client->media(); }));
        return id;
    }
};

TEST_F(CallsOnlineTest, AudioArrivesInOrderUntilTheCallIsEnded) {
    start();
    const std::string id = connected_call();
    // The microphone's pace: one block every 100 ms.
    for (int k = 0; k < 30; ++k) {
        alice.audio->capture(elmavor::testing::block_of(mark(k)));
        std::this_thread::sleep_for(100ms);
    }
    // Waiting for the mark of the last block shows that the whole stream has passed before the
    // order is judged.
    ASSERT_TRUE(eventually([&] {
        const auto writes = bob.audio->writes();
        return !writes.empty() &&
               elmavor::testing::block_marks(writes.back().pcm).back() == mark(29);
    }));
    std::vector<int> heard;
    for (const auto& write : bob.audio->writes())
        for (int value : elmavor::testing::block_marks(write.pcm))
            heard.push_back(value);
    // Up to ten of the 30 blocks may be lost on a slow machine, as a full queue drops old ones.
    // The strict rise checked below still rules out repeated or swapped blocks.
    EXPECT_GE(heard.size(), 20u);
    for (std::size_t i = 1; i < heard.size(); ++i)
        ASSERT_GT(heard[i], heard[i - 1]) << "block " << i << " came out of order or twice";

    alice.client->control(id, "end");
    // The side that ends the call shows it before control() returns; the other side hears of it
    // later.
    EXPECT_EQ(alice.state(id), "ended");
    ASSERT_TRUE(eventually([&] { return bob.state(id) == "ended"; }));
    EXPECT_EQ(bob.last(id)["reason"], "Ended by Alice");
    EXPECT_FALSE(alice.client->media());
    ASSERT_TRUE(eventually([&] { return !bob.client->media(); }));
}

TEST_F(CallsOnlineTest, ConsentedVideoRunsBothWaysAndStopsOnVideoOff) {
    start();
    const std::string id = connected_call();
    // A request makes sense once the server reports video as ready, which comes some time after
    // the call is active.
    ASSERT_TRUE(eventually([&] { return alice.last(id)["video"]["ready"] == true; }));
    alice.client->video_control(id, "video-request");
    ASSERT_TRUE(eventually([&] { return bob.last(id)["video"]["mode"] == "pending"; }));
    EXPECT_EQ(bob.last(id)["video"]["request_by"], "alice");
    // The answer carries the id of the request it accepts, taken from the record shown to Bob.
    bob.client->video_control(id, "video-accept", bob.last(id)["video"]["request_id"]);
    ASSERT_TRUE(eventually([&] {
        return alice.client->video() && bob.client->video() && alice.client->video()->latest() &&
               bob.client->video()->latest();
    }));

    // About five frames a second each way: count the distinct frames each side is shown.
    std::set<const std::string*> at_alice, at_bob;
    std::vector<std::shared_ptr<const std::string>> kept;  // so no address is reused
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        // Frames are told apart by address, not content, so one frame seen in several rounds of 20
        // ms counts once.
        for (auto [party, frames] : {std::pair{&alice, &at_alice}, std::pair{&bob, &at_bob}}) {
            const auto video = party->client->video();
            if (const auto frame = video ? video->latest() : nullptr) {
                frames->insert(frame.get());
                kept.push_back(frame);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    // Two seconds at about five frames each give about ten; 5 to 14 leaves room for uneven timing
    // but catches a stalled or unpaced stream.
    EXPECT_GE(at_alice.size(), 5u);
    EXPECT_LE(at_alice.size(), 14u);
    EXPECT_GE(at_bob.size(), 5u);
    EXPECT_LE(at_bob.size(), 14u);
    EXPECT_NE(*alice.client->video()->latest(), *bob.client->video()->latest());

    // Kept because the client lets go of its video when it stops, and the session itself is still
    // to be asked whether it is stopping.
    const auto bobs = bob.client->video();
    alice.client->video_control(id, "video-off");
    EXPECT_FALSE(alice.client->video());
    EXPECT_FALSE(alice.client->video_allowed());
    ASSERT_TRUE(eventually([&] { return !bob.client->video(); }));
    EXPECT_FALSE(bob.client->video_allowed());
    EXPECT_TRUE(bobs->stopping());
    EXPECT_TRUE(eventually([&] { return bob.last(id)["video"]["mode"] == "voice"; }));
    EXPECT_TRUE(bob.client->media());  // the audio goes on
}

TEST_F(CallsOnlineTest, ARelayDownForLongerThanTheBudgetEndsTheCall) {
    const auto outage = folder / "outage";
    // Alice gets a budget of 1.0 and Bob the normal one, so it is Alice who gives up and ends the
    // call.
    start({"--audio-outage", outage.string()}, 1.0);
    const std::string id = connected_call();
    // Creating the file starts the outage. It comes after the call is connected, so that the audio
    // has worked before.
    elmavor::testing::write_text(outage, "");
    ASSERT_TRUE(eventually([&] { return alice.state(id) == "ended"; }));
    EXPECT_EQ(alice.last(id)["reason"], "Voice connection failed: Voice relay did not recover");
    // Bob's own budget is larger; his call ends because Alice's client told the server.
    ASSERT_TRUE(eventually([&] { return bob.state(id) == "ended"; }));
    EXPECT_FALSE(alice.client->media());
    ASSERT_TRUE(eventually([&] { return !bob.client->media(); }));
    EXPECT_GE(server->count("POST", "/calls/control"), 2);  // accept and the end
}

}  // namespace
}  // namespace elmavor::calls
