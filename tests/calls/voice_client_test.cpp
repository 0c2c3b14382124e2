// Call control against a scripted server: which call is current, what the call window is
// given, and when the audio runs.

#include <gtest/gtest.h>

#include "control_fixture.h"
#include "elmavor/core/errors.h"
#include "failures.h"

namespace elmavor::calls {
namespace {

using elmavor::testing::eventually;
using elmavor::testing::failure_message;

// Flattens each record to "id state", such as "b ringing", so that one comparison checks the
// number of records, their order and both fields.
std::vector<std::string> ids_and_states(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records)
        out.push_back(record["id"].get<std::string>() + " " + record["state"].get<std::string>());
    return out;
}

TEST_F(ControlTest, TheLastLiveCallListedBecomesCurrent) {
    // Taking the first live call would give a, and taking the last entry whatever its state would
    // give c. Only b is both live and last among the live ones.
    list({call("a", "ringing"), call("b", "ringing"), call("c", "ended")});
    make()->pass();
    ASSERT_TRUE(client->current());
    EXPECT_EQ((*client->current())["id"], "b");
    EXPECT_EQ(ids_and_states(records()), std::vector<std::string>{"b ringing"});
}

// Ending a call by hand puts its id in ignored(), and passes skip the ids held there. The id
// leaves the set once a list arrives without it; until then the server may still list the call as
// ringing, and it would otherwise ring again.
TEST_F(ControlTest, ACallTheUserEndedIsNotOfferedAgainUntilTheServerDropsIt) {
    list({call("a", "ringing")});
    make()->pass();
    client->control("a", "end");
    EXPECT_EQ(client->ignored(), std::set<std::string>{"a"});
    forget_records();
    client->pass();  // still listed as ringing
    client->pass();
    EXPECT_FALSE(client->current());
    for (const auto& record : records())
        EXPECT_EQ(record["state"], "ended");
    list(json::array());
    client->pass();
    EXPECT_TRUE(client->ignored().empty());
}

// A call that vanishes from the list leaves no server record to show, so the client supplies its
// own reason, "connection ended". A call still listed as ended brings the server's reason, here
// "Declined", and that one is passed on.
TEST_F(ControlTest, ACallThatGoesIsReportedEndedWithTheServersRecordOrConnectionEnded) {
    struct Case {
        const char* name;
        json listed;
        std::string reason;
    };
    json ended = call("a", "ended");
    ended["reason"] = "Declined";
    for (const Case& c : {Case{"dropped out", json::array(), "connection ended"},
                          Case{"listed as ended", json::array({ended}), "Declined"}}) {
        SCOPED_TRACE(c.name);
        list({call("a", "ringing")});
        make()->pass();
        list(c.listed);
        forget_records();
        client->pass();
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0]["state"], "ended");
        EXPECT_EQ(records()[0]["reason"], c.reason);
        EXPECT_FALSE(client->current());
        client->close();
    }
}

TEST_F(ControlTest, AFailedCallEndsOnTheServerAndIsNotShownAgainWhileListed) {
    list({call("a", "active")});
    make()->pass();
    // Keeps its own pointer, since the client lets go of the media inside fail() and the test
    // still has to ask it whether it was told to stop.
    const auto media = client->media();
    ASSERT_TRUE(media);
    forget_records();
    client->fail("Voice connection failed: Voice relay did not recover");
    EXPECT_TRUE(media->stopping());
    EXPECT_FALSE(client->media());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]["state"], "ended");
    EXPECT_EQ(records()[0]["reason"], "Voice connection failed: Voice relay did not recover");
    // Read without waiting, because the end request has reached the server by the time fail()
    // returns. The request sent by close() goes out in the background instead.
    const auto ends = sent("/calls/control");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], (json{{"id", "a"}, {"action", "end"}}));

    client->pass();  // the server still says active
    EXPECT_EQ(records().size(), 1u);
    EXPECT_FALSE(client->media());
}

// The relay and the state list can disagree on whether the call is over. If the list also has it
// ended, the server's reason is shown and no end request is needed. If the list still says active,
// this counts as a failed connection: the client shows its own text and tells the server to end
// the call.
TEST_F(ControlTest, ARelaySayingTheCallEndedShowsTheServersEndWhenTheStateListAgrees) {
    struct Case {
        const char* name;
        json listed_after;  // what the state list says once the relay reports the end
        std::string reason;
        bool told_to_end;
    };
    json ended = call("a", "ended");
    ended["reason"] = "Ended by Alice";
    for (const Case& c :
         {Case{"ended on the server", json::array({ended}), "Ended by Alice", false},
          Case{"still active on the server", json::array({call("a", "active")}),
               "Voice connection failed: Call ended", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            relay_state = "active";
            calls = json::array({call("a", "active")});
        }
        make()->pass();
        ASSERT_TRUE(client->media());
        forget_records();
        const std::size_t ends_before = sent("/calls/control").size();
        {
            // The new list goes in under the same lock as the relay's news, so that a client
            // asking for the list because of that news can't be given the old one.
            std::lock_guard lock(mutex);
            calls = c.listed_after;
            relay_state = "ended";
        }
        ASSERT_TRUE(eventually([&] { return !records().empty(); }));
        EXPECT_FALSE(client->media());
        EXPECT_FALSE(client->current());
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0]["state"], "ended");
        EXPECT_EQ(records()[0]["reason"], c.reason);
        const std::size_t ends = ends_before + (c.told_to_end ? 1 : 0);
        EXPECT_TRUE(eventually([&] { return sent("/calls/control").size() == ends; }));
        client->close();
    }
}

// The epoch orders the versions of a call's video part. The client holds 3 when a list with 2
// arrives, so it keeps 3 and its pending mode; 4 is newer and replaces it. Without the comparison
// a late list would undo a newer state.
TEST_F(ControlTest, AStateListWithAnOlderVideoEpochKeepsTheHeldSubRecord) {
    list({call("a", "active", video("pending", 3, "bob", "r3"))});
    make()->pass();
    list({call("a", "active", video("voice", 2))});
    client->pass();
    EXPECT_EQ((*client->current())["video"]["epoch"], 3);
    EXPECT_EQ(records().back()["video"]["mode"], "pending");
    list({call("a", "active", video("voice", 4))});
    client->pass();
    EXPECT_EQ((*client->current())["video"]["epoch"], 4);
}

// The flag is kept by the client, so it can be set before any media exists, and the media takes it
// over when the call turns active. It is cleared when a call with another id becomes current.
TEST_F(ControlTest, MuteHoldsForOneCallAndReachesItsMedia) {
    list({call("a", "ringing")});
    make()->pass();
    client->set_muted(true);
    client->pass();
    EXPECT_TRUE(client->muted());  // the same call keeps it
    list({call("a", "active")});
    client->pass();
    ASSERT_TRUE(client->media());
    EXPECT_TRUE(client->media()->muted());  // set while ringing
    client->set_muted(false);
    EXPECT_FALSE(client->media()->muted());
    client->set_muted(true);

    list({call("b", "ringing")});
    client->pass();  // a new current call
    EXPECT_FALSE(client->muted());
}

TEST_F(ControlTest, WithoutAMicrophoneTheActiveCallEndsAndTheServerIsTold) {
    audio->open_capture_fails = "No default input device";
    list({call("a", "active")});
    EXPECT_FALSE(make()->pass());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]["state"], "ended");
    EXPECT_EQ(records()[0]["reason"], "Microphone/speaker unavailable: No default input device");
    EXPECT_EQ(sent("/calls/control"), (std::vector<json>{{{"id", "a"}, {"action", "end"}}}));
    EXPECT_FALSE(client->media());
}

// Passes run by themselves after make(true), while the clock moves only when the test sets now.
// The last good answer came at the starting time, so at +20 s the gap is below 25 and at +26 s it
// is past it.
TEST_F(ControlTest, FailingStateRequestsEndAnActiveCallOnlyAfter25Seconds) {
    list({call("a", "active")});
    make(true);
    ASSERT_TRUE(eventually([&] { return client->media() != nullptr; }));
    {
        std::lock_guard lock(mutex);
        state_fails = true;
    }
    const auto failing_passes = [&](std::size_t more) {
        const std::size_t start = requests("/calls/state").size();
        return eventually([&] { return requests("/calls/state").size() >= start + more; });
    };
    now = now + 20;
    ASSERT_TRUE(failing_passes(3));
    EXPECT_TRUE(client->media());
    for (const auto& record : records())
        EXPECT_NE(record["state"], "ended");

    now = now + 6;
    ASSERT_TRUE(
        eventually([&] { return !records().empty() && records().back()["state"] == "ended"; }));
    EXPECT_EQ(records().back()["reason"], "Call control connection did not recover");
    EXPECT_FALSE(client->media());
}

// The 25-second limit is for active calls. Here 100 seconds go by, four times as long, and the
// ringing call stays current with no end request sent.
TEST_F(ControlTest, WhileRingingFailingStateRequestsNeverEndTheCall) {
    list({call("a", "ringing")});
    make(true);
    ASSERT_TRUE(eventually([&] { return client->current().has_value(); }));
    {
        std::lock_guard lock(mutex);
        state_fails = true;
    }
    now = now + 100;
    const std::size_t start = requests("/calls/state").size();
    ASSERT_TRUE(eventually([&] { return requests("/calls/state").size() >= start + 3; }));
    EXPECT_TRUE(client->current());
    EXPECT_TRUE(sent("/calls/control").empty());
}

TEST_F(ControlTest, InvitePlacesACallWithANewIdAndShowsIt) {
    make();
    // Set before the invite to show that placing a call clears a mute left from earlier.
    client->set_muted(true);
    const json record = client->invite("alice");
    const auto invites = sent("/calls/invite");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0]["to"], "alice");
    EXPECT_EQ(invites[0]["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(record["id"], invites[0]["id"]);
    EXPECT_EQ(ids_and_states(records()),
              std::vector<std::string>{record["id"].get<std::string>() + " ringing"});
    EXPECT_FALSE(client->muted());
}

// An unusable device surfaces as InvalidValue with the device's own text. The output failure is
// cleared before the input one is tried, or it could hide it.
TEST_F(ControlTest, InviteChecksBothDevicesBeforeSendingAnything) {
    make();
    audio->output_check_fails = "Invalid sample rate";
    EXPECT_EQ(failure_message<InvalidValue>([&] { client->invite("alice"); }),
              "Invalid sample rate");
    audio->output_check_fails.clear();
    audio->input_check_fails = "No default input device";
    EXPECT_EQ(failure_message<InvalidValue>([&] { client->invite("alice"); }),
              "No default input device");
    EXPECT_TRUE(server->requests().empty());
}

// Catches the invite between its request and its answer. The handler holds the reply back until
// closed is set, which happens only after close() has returned. The call then exists on the server
// while the client is already closed, so invite() has to end it there itself.
TEST_F(ControlTest, AnInviteAnsweredAfterCloseEndsTheNewCallAndShowsNothing) {
    std::mutex gate;
    std::condition_variable opened;
    bool closed = false;
    invite_answer = [&](const elmavor::testing::RecordedRequest& request) {
        std::unique_lock lock(gate);
        opened.wait_for(lock, 5s, [&] { return closed; });
        return elmavor::testing::json_reply(
            200, call(json::parse(request.body)["id"], "ringing").dump());
    };
    make();
    std::thread placing([&] { client->invite("alice"); });
    ASSERT_TRUE(eventually([&] { return requests("/calls/invite").size() == 1; }));
    client->close();
    {
        std::lock_guard lock(gate);
        closed = true;
    }
    opened.notify_all();
    placing.join();
    const std::string id = sent("/calls/invite")[0]["id"];
    EXPECT_EQ(sent("/calls/control"), (std::vector<json>{{{"id", id}, {"action", "end"}}}));
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(client->current());
}

TEST_F(ControlTest, CloseEndsTheCurrentCallInTheBackgroundAndSilencesTheClient) {
    list({call("a", "active")});
    make()->pass();
    const auto media = client->media();
    forget_records();
    client->close();
    client->close();
    EXPECT_TRUE(media->stopping());
    ASSERT_TRUE(eventually([&] { return sent("/calls/control").size() == 1; }));
    EXPECT_EQ(sent("/calls/control")[0], (json{{"id", "a"}, {"action", "end"}}));
    // With the list now empty, an open client would report a as ended; a closed one shows nothing.
    list(json::array());
    client->pass();
    EXPECT_TRUE(records().empty());
    // An absence can't be waited for, so a second end request gets 50 ms to turn up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent("/calls/control").size(), 1u);  // once, whatever the number of closes
}

// Accepting changes the state shown, but audio starts in pass(), once the list says active. A
// further pass finds media for the same call and leaves it alone, which the pointer comparison
// checks.
TEST_F(ControlTest, AcceptShowsTheActiveCallAndTheNextPassStartsItsAudioOnce) {
    list({call("a", "ringing")});
    make()->pass();
    EXPECT_EQ(client->control("a", "accept")["state"], "active");
    EXPECT_EQ(records().back()["state"], "active");
    EXPECT_FALSE(client->media());
    list({call("a", "active")});
    client->pass();
    const auto media = client->media();
    ASSERT_TRUE(media);
    client->pass();
    EXPECT_EQ(client->media(), media);
    client->control("a", "end");
    EXPECT_TRUE(media->stopping());
    EXPECT_FALSE(client->media());
}

}  // namespace
}  // namespace elmavor::calls
