// The call window of two signed-in Apps calling each other through the real test server,
// with sound devices and cameras in memory and the bell counted.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <chrono>

#include "elmavor/calls/background.h"
#include "elmavor/calls/voice_client.h"
#include "elmavor/core/sqlite.h"
#include "fake_audio.h"
#include "fake_camera.h"
#include "online_support.h"

namespace elmavor::app::testing {
namespace {

using namespace std::chrono_literals;
using elmavor::testing::FakeAudio;
using elmavor::testing::FakeCameras;
using nlohmann::json;

// What one App's calls run on.
struct Devices {
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    FakeCameras cameras;
    std::shared_ptr<std::atomic<int>> rings = std::make_shared<std::atomic<int>>(0);

    // With `poll` false the client makes no passes of its own: the test makes them.
    CallServices services(bool poll) {
        CallServices out;
        out.voice.audio = audio;
        out.voice.camera = cameras.opener();
        out.voice.times = {50ms, 50ms, 100ms, 100ms};
        out.voice.poll = poll;
        out.bell = [rings = rings] { ++*rings; };
        return out;
    }
};

QWidget* window_of(AppHarness& h) {
    return h->call_window().window();
}

template <class Widget>
Widget* part(AppHarness& h, const char* name) {
    QWidget* window = window_of(h);
    return window ? window->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

QString text_of(AppHarness& h, const char* name) {
    const auto* label = part<QLabel>(h, name);
    return label ? label->text() : QString();
}

bool shown(AppHarness& h, const char* name) {
    const auto* widget = part<QWidget>(h, name);
    return widget && !widget->isHidden();
}

bool enabled(AppHarness& h, const char* name) {
    const auto* widget = part<QWidget>(h, name);
    return widget && widget->isEnabled();
}

// A click does nothing on a disabled button, as for the user.
void click(AppHarness& h, const char* name) {
    auto* button = part<QPushButton>(h, name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

calls::VoiceClient& voice(AppHarness& h) {
    return *h->call_window().voice();
}

class CallWindows : public ::testing::Test {
protected:
    OnlineServer server;
    Devices ann_devices;
    Devices bob_devices;
    std::unique_ptr<AppHarness> ann;
    std::unique_ptr<AppHarness> bob;
    std::map<AppHarness*, std::vector<std::string>> statuses;

    // Whether the status line has shown `text` since sign-in.
    bool said(const std::unique_ptr<AppHarness>& h, const std::string& text) {
        const auto& log = statuses[h.get()];
        return std::find(log.begin(), log.end(), text) != log.end();
    }

    void start(bool bob_polls = true) {
        ann_devices.cameras.set(0, {320, 240});
        ann_devices.cameras.set(1, {160, 120});
        bob_devices.cameras.set(0, {640, 480});
        ann = std::make_unique<AppHarness>(HarnessOptions().with_calls(ann_devices.services(true)));
        bob = std::make_unique<AppHarness>(
            HarnessOptions().with_calls(bob_devices.services(bob_polls)));
        server.pin();  // both run on the latest application home
        ASSERT_TRUE(sign_in(*ann, server, "ann"));
        ASSERT_TRUE(sign_in(*bob, server, "bob"));
        for (auto* h : {ann.get(), bob.get()}) {
            (*h)->notifier().muted().set(true);
            // The next poll reply sets the status line again; every text it showed is kept.
            QObject::connect(
                &(*h)->shell().status(), &TextValue::changed,
                [log = &statuses[h]](const QString& text) { log->push_back(text.toStdString()); });
        }
        (*ann)->chat_window().show_conversation("bob");
        (*bob)->chat_window().show_conversation("ann");
    }

    void TearDown() override {
        for (auto* h : {ann.get(), bob.get()})
            if (h) (*h)->close_voice();
        // No call thread may go on using a server or devices that are about to go.
        EXPECT_TRUE(calls::wait_for_background(10s));
    }

    bool pump(const std::function<bool()>& done, int ms = 15000) {
        return pump_all({ann.get(), bob.get()}, done, ms);
    }
    // A pass of Bob's client when it does not poll by itself, at most every 100 ms; its
    // records are on the queue when it returns.
    bool bob_pass() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_pass_ < 100ms) return true;
        last_pass_ = now;
        voice(*bob).pass();
        return true;
    }
    std::chrono::steady_clock::time_point last_pass_;

    // Ann calls Bob and Bob accepts; returns the call's id once both run its audio.
    std::string connected_call() {
        (*ann)->voice_call();
        EXPECT_TRUE(pump([&] { return window_of(*ann) && window_of(*bob); }));
        EXPECT_TRUE(shown(*bob, "call_accept"));
        click(*bob, "call_accept");
        EXPECT_TRUE(pump([&] {
            return voice(*ann).media() && voice(*bob).media() &&
                   text_of(*ann, "call_label").contains("Connected") &&
                   text_of(*bob, "call_label").contains("Connected");
        }));
        return (*ann)->call_window().call_id().value_or("");
    }
};

TEST_F(CallWindows, ACallRingsIsAnsweredShowsItsTimeAndEndsFromTheTitleBar) {
    start();
    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return window_of(*ann) && window_of(*bob); }));
    const std::string id = *(*ann)->call_window().call_id();
    EXPECT_EQ((*bob)->call_window().call_id(), id);

    // The caller's window: who is called, no "Accept", no ring.
    EXPECT_EQ(window_of(*ann)->windowTitle(), "Elmavor call");
    EXPECT_TRUE(window_of(*ann)->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(text_of(*ann, "call_label"), "Bob Stone\nCalling…");
    EXPECT_FALSE(shown(*ann, "call_accept"));
    EXPECT_EQ(ann->scheduler.pending("call_ring"), 0);

    // The callee's: who calls, "Accept", and the bell 100 ms later and then every 2 s.
    EXPECT_EQ(text_of(*bob, "call_label"), "Ann Lee\nIncoming call");
    EXPECT_TRUE(shown(*bob, "call_accept"));
    EXPECT_EQ(bob->scheduler.delay("call_ring"), 100);
    EXPECT_EQ(bob->scheduler.fire("call_ring"), 1);
    EXPECT_EQ(*bob_devices.rings, 1);
    EXPECT_EQ(bob->scheduler.delay("call_ring"), 2000);
    EXPECT_EQ(bob->scheduler.fire("call_ring"), 1);
    EXPECT_EQ(*bob_devices.rings, 2);
    // The call stays in sight when the main window is withdrawn to the tray.
    (*bob)->notifier().hide();
    EXPECT_FALSE((*bob)->shell().root()->isVisible());
    EXPECT_TRUE(window_of(*bob)->isVisible());
    for (auto* h : {ann.get(), bob.get()}) {
        EXPECT_FALSE(enabled(*h, "video_start"));
        EXPECT_FALSE(enabled(*h, "video_off"));
        EXPECT_EQ(window_of(*h)->size(), QSize(420, 430));
    }

    click(*bob, "call_accept");
    ASSERT_TRUE(pump([&] {
        return text_of(*ann, "call_label").startsWith("Bob Stone\nConnected · 0:0") &&
               text_of(*bob, "call_label").startsWith("Ann Lee\nConnected · 0:0");
    }));
    EXPECT_FALSE(shown(*bob, "call_accept"));
    bob->scheduler.fire("call_ring");  // an answered call rings no more
    EXPECT_EQ(*bob_devices.rings, 2);
    EXPECT_EQ(bob->scheduler.pending("call_ring"), 0);
    ASSERT_TRUE(pump([&] { return voice(*ann).media() && voice(*bob).media(); }));
    EXPECT_EQ(bob_devices.audio->streams_open(), 2);  // the call runs on the devices handed in

    // The time is the server's: a call accepted 125 s ago reads 2:05.
    {
        sqlite::Database db(server->home() / "server.db", "test server", 5000ms);
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        ASSERT_EQ(db.run("UPDATE calls SET accepted = ? WHERE id = ?", now - 125.05, id), 1);
    }
    ASSERT_TRUE(pump([&] { return text_of(*ann, "call_label") == "Bob Stone\nConnected · 2:05"; }));

    // The mute box reaches the client and the running media at once.
    part<QCheckBox>(*ann, "call_mute")->setChecked(true);
    EXPECT_TRUE(voice(*ann).muted());
    EXPECT_TRUE(voice(*ann).media()->muted());

    // The title-bar close hangs up; the window goes only with the ended record.
    window_of(*ann)->close();
    EXPECT_NE(window_of(*ann), nullptr);
    ASSERT_TRUE(pump([&] { return !window_of(*ann) && !window_of(*bob); }));
    EXPECT_TRUE(said(ann, "Call Ended by Ann Lee"));
    EXPECT_TRUE(said(bob, "Call Ended by Ann Lee"));
    EXPECT_FALSE(voice(*ann).media());
    EXPECT_FALSE(voice(*bob).media());
}

TEST_F(CallWindows, VideoStartsByConsentRunsBothWaysSwitchesCameraAndEndsWhenMinimised) {
    start();
    connected_call();
    // Both clients take part in video: it can be asked for.
    ASSERT_TRUE(pump([&] { return enabled(*ann, "video_start") && enabled(*bob, "video_start"); }));
    EXPECT_FALSE(enabled(*ann, "video_off"));
    EXPECT_EQ(text_of(*ann, "video_hint"), "Voice only · camera off");

    click(*ann, "video_start");
    ASSERT_TRUE(pump([&] {
        return text_of(*ann, "video_hint") == "Waiting for the other person to accept video…" &&
               text_of(*bob, "video_hint") == "Ann Lee requests video. Enable both cameras?";
    }));
    for (auto* h : {ann.get(), bob.get()}) {
        EXPECT_FALSE(enabled(*h, "video_start"));
        EXPECT_TRUE(enabled(*h, "video_off"));
        EXPECT_FALSE(shown(*h, "video_frames"));
    }
    EXPECT_FALSE(shown(*ann, "video_yes"));
    EXPECT_TRUE(shown(*bob, "video_yes"));
    EXPECT_TRUE(shown(*bob, "video_no"));
    EXPECT_FALSE(voice(*ann).video());  // nothing runs before the other side agrees

    click(*bob, "video_yes");
    ASSERT_TRUE(pump([&] {
        return text_of(*ann, "video_hint") == "Video active · camera on" &&
               text_of(*bob, "video_hint") == "Video active · camera on";
    }));
    for (auto* h : {ann.get(), bob.get()}) {
        EXPECT_EQ(window_of(*h)->size(), QSize(560, 730));
        EXPECT_TRUE(shown(*h, "video_frames"));
        EXPECT_FALSE(shown(*h, "video_yes"));
    }
    // The picture refresh shows both pictures on both sides, each within its box.
    const auto pictured = [](AppHarness& h, const char* name) {
        const auto* label = part<QLabel>(h, name);
        return label && !label->pixmap().isNull();
    };
    ASSERT_TRUE(pump([&] {
        for (auto* h : {ann.get(), bob.get()})
            h->scheduler.fire("call_pictures");
        return pictured(*ann, "video_remote") && pictured(*ann, "video_local") &&
               pictured(*bob, "video_remote") && pictured(*bob, "video_local");
    }));
    // Bob's camera gives 640 × 480, sent as 320 × 240 and shown as such in Ann's remote box.
    EXPECT_EQ(part<QLabel>(*ann, "video_remote")->pixmap().size(), QSize(320, 240));
    EXPECT_EQ(part<QLabel>(*bob, "video_local")->pixmap().size(), QSize(160, 120));
    EXPECT_TRUE(text_of(*ann, "video_remote").isEmpty());

    // The other camera replaces the running video; the consent stays.
    const auto before = voice(*ann).video();
    click(*ann, "video_switch");
    EXPECT_EQ(voice(*ann).camera(), 1);
    ASSERT_TRUE(pump([&] {
        const auto now = voice(*ann).video();
        return now && now != before && ann_devices.cameras.opened(1) >= 1;
    }));

    // Minimising ends the video at once on this side and then on the other; audio goes on.
    const auto media = voice(*ann).media();
    click(*ann, "call_minimize");
    EXPECT_TRUE(window_of(*ann)->isMinimized());
    EXPECT_FALSE(voice(*ann).video());
    EXPECT_FALSE(voice(*ann).video_allowed());
    ASSERT_TRUE(pump([&] {
        return text_of(*bob, "video_hint") == "Voice only · camera off" &&
               text_of(*ann, "video_hint") == "Voice only · camera off";
    }));
    for (auto* h : {ann.get(), bob.get()}) {
        EXPECT_EQ(window_of(*h)->size(), QSize(420, 430));
        EXPECT_FALSE(shown(*h, "video_frames"));
        EXPECT_TRUE(text_of(*h, "call_label").contains("Connected"));
    }
    EXPECT_FALSE(voice(*bob).video());
    EXPECT_EQ(voice(*ann).media(), media);
    EXPECT_FALSE(media->stopping());
    ann->scheduler.fire("call_pictures");
    EXPECT_EQ(text_of(*ann, "video_remote"), "Camera off");
    EXPECT_TRUE(part<QLabel>(*ann, "video_local")->pixmap().isNull());
}

TEST_F(CallWindows, DecliningKeepsVoiceAndACameraThatFailsShowsItsReasonWhileAudioGoesOn) {
    start(/*bob_polls=*/false);
    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return bob_pass() && window_of(*ann) && window_of(*bob); }));
    click(*bob, "call_accept");
    ASSERT_TRUE(pump([&] {
        return bob_pass() && enabled(*ann, "video_start") && enabled(*bob, "video_start");
    }));

    click(*ann, "video_start");
    ASSERT_TRUE(pump([&] { return bob_pass() && shown(*bob, "video_no"); }));
    click(*bob, "video_no");
    ASSERT_TRUE(pump([&] {
        return bob_pass() && text_of(*ann, "video_hint") == "Voice only · camera off" &&
               text_of(*bob, "video_hint") == "Voice only · camera off";
    }));
    EXPECT_FALSE(shown(*bob, "video_yes"));
    EXPECT_FALSE(voice(*ann).video_allowed());

    // Bob's camera does not open: his video stops with the reason, the call goes on.
    bob_devices.cameras.reset();
    click(*ann, "video_start");
    ASSERT_TRUE(pump([&] { return bob_pass() && shown(*bob, "video_yes"); }));
    click(*bob, "video_yes");
    const QString reason =
        "Video stopped: Camera unavailable. Check Windows camera privacy settings.; audio "
        "continues";
    // Without a pass of Bob's own, the failure's record is the last one his window gets.
    ASSERT_TRUE(pump([&] {
        if (!voice(*bob).video_allowed() && text_of(*bob, "video_hint") == reason) return true;
        if (voice(*bob).video_allowed() && !voice(*bob).video()) bob_pass();
        return false;
    }));
    EXPECT_FALSE(shown(*bob, "video_frames"));
    EXPECT_TRUE(text_of(*bob, "call_label").contains("Connected"));
    EXPECT_TRUE(voice(*bob).media());
    // Ann hears of the "video-off" on her next pass.
    ASSERT_TRUE(pump([&] { return text_of(*ann, "video_hint") == "Voice only · camera off"; }));
    EXPECT_FALSE(voice(*ann).video());
    EXPECT_TRUE(voice(*ann).media());
}

TEST_F(CallWindows, ASecondIncomingCallFindsTheCalleeBusyThenReplacesTheEndedCallsWindow) {
    start(/*bob_polls=*/false);
    server->add_user("cid", PASSWORD, "Cid", "Moss");
    const auto cid_conn = server.session("cid");
    std::atomic<int> cid_records{0};
    calls::VoiceOptions cid_options;
    cid_options.audio = std::make_shared<FakeAudio>();
    cid_options.poll = false;
    auto cid = calls::VoiceClient::create(
        cid_conn, "cid", [&](const json&) { ++cid_records; }, cid_options);

    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return bob_pass() && window_of(*ann) && window_of(*bob); }));
    const std::string first = *(*bob)->call_window().call_id();
    QPointer<QWidget> first_window = window_of(*bob);

    // While Bob's phone rings, another call cannot reach him.
    EXPECT_ANY_THROW(cid->invite("bob"));
    voice(*bob).pass();
    (*bob)->drain();
    EXPECT_EQ((*bob)->call_window().call_id(), first);
    EXPECT_EQ(text_of(*bob, "call_label"), "Ann Lee\nIncoming call");

    // Ann gives up and Cid calls at once: Bob's next pass finds the first call ended and the
    // second ringing, and the second call's window replaces the first one's.
    click(*ann, "call_end");
    ASSERT_TRUE(pump([&] { return !window_of(*ann); }));
    EXPECT_TRUE(said(ann, "Call Cancelled"));
    // Bob's window, not told yet, still offers "Accept". The server refuses it; the refusal is
    // shown, and a transfer that runs meanwhile keeps its guard.
    (*bob)->shell().set_worker_busy(true);
    click(*bob, "call_accept");
    ASSERT_TRUE(pump([&] { return !bob->dialogs.of("error").empty(); }));
    EXPECT_EQ(bob->dialogs.of("error").back().text, "The call has ended");
    EXPECT_TRUE(said(bob, "The call has ended"));
    EXPECT_TRUE((*bob)->shell().worker_busy());
    (*bob)->shell().set_worker_busy(false);
    const std::string second = cid->invite("bob")["id"];
    voice(*bob).pass();
    (*bob)->drain();
    EXPECT_EQ((*bob)->call_window().call_id(), second);
    EXPECT_TRUE(first_window.isNull());
    EXPECT_EQ(text_of(*bob, "call_label"), "Cid Moss\nIncoming call");
    EXPECT_TRUE(shown(*bob, "call_accept"));
    // Only the second call rings.
    const int rung = *bob_devices.rings;
    EXPECT_EQ(bob->scheduler.fire("call_ring"), 1);
    EXPECT_EQ(*bob_devices.rings, rung + 1);

    // Bob rejects it; the end of the first call, still listed, changes nothing afterwards.
    click(*bob, "call_end");
    ASSERT_TRUE(pump([&] { return !window_of(*bob); }));
    EXPECT_TRUE(said(bob, "Call Declined"));
    const auto shown_before = statuses[bob.get()].size();
    voice(*bob).pass();
    (*bob)->drain();
    EXPECT_FALSE(window_of(*bob));
    for (auto i = shown_before; i < statuses[bob.get()].size(); ++i)
        EXPECT_FALSE(statuses[bob.get()][i].starts_with("Call ")) << statuses[bob.get()][i];
    cid->close();
}

TEST_F(CallWindows, ARecordOfAClosedClientOpensNothingForTheNextOne) {
    start(/*bob_polls=*/false);
    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return window_of(*ann) != nullptr; }));
    voice(*bob).pass();  // the ringing record waits on Bob's queue
    // A new session makes its client before the queue is drained.
    (*bob)->close_voice();
    (*bob)->start_voice();
    (*bob)->drain();
    EXPECT_FALSE(window_of(*bob));
}

TEST_F(CallWindows, FailingDevicesEndTheCallOrRefuseItWithTheirReason) {
    start();
    // A microphone that cannot open ends the call once it is answered.
    bob_devices.audio->open_capture_fails = "No default input device";
    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return window_of(*ann) && window_of(*bob); }));
    click(*bob, "call_accept");  // the call becomes active before the media is tried
    ASSERT_TRUE(pump([&] { return !window_of(*bob) && !window_of(*ann); }));
    EXPECT_TRUE(said(bob, "Call Microphone/speaker unavailable: No default input device"));
    EXPECT_TRUE(said(ann, "Call Ended by Bob Stone"));

    // A speaker that cannot take the call format refuses the call before anything is sent.
    ann_devices.audio->output_check_fails = "Invalid sample rate";
    const int invites = server->count("POST", "/calls/invite");
    (*ann)->voice_call();
    ASSERT_TRUE(pump([&] { return !ann->dialogs.of("error").empty(); }));
    EXPECT_EQ(ann->dialogs.of("error").back().text, "Invalid sample rate");
    EXPECT_TRUE(said(ann, "Invalid sample rate"));
    EXPECT_FALSE(window_of(*ann));
    EXPECT_EQ(server->count("POST", "/calls/invite"), invites);
}

TEST_F(CallWindows, VoiceCallNeedsAnOnlineSessionAndAPerson) {
    AppHarness offline;
    offline->voice_call();
    start();
    for (const Target& target : {Target("*"), Target("group:0123456789ab"), Target()}) {
        (*ann)->chat_window().show_conversation(target);
        (*ann)->voice_call();
    }
    const auto boxes = [](AppHarness& h) {
        std::vector<QString> texts;
        for (const auto& box : h.dialogs.of("information")) {
            EXPECT_EQ(box.title, "Voice call");
            texts.push_back(box.text);
        }
        return texts;
    };
    EXPECT_EQ(boxes(offline),
              std::vector<QString>{"Sign in to your Elmavor Server to use voice calling."});
    EXPECT_EQ(boxes(*ann), std::vector<QString>(3, "Select a person first."));
    EXPECT_FALSE(window_of(*ann));
}

// How the caller leaves the program or the session while the call runs.
enum class Leaving { sign_out, session_expiry, exit };

class LeavingDuringACall : public CallWindows, public ::testing::WithParamInterface<Leaving> {};

TEST_P(LeavingDuringACall, EndsTheCallForTheOtherParty) {
    start();
    connected_call();
    const auto media = voice(*ann).media();
    switch (GetParam()) {
        case Leaving::sign_out:
            (*ann)->signout();
            break;
        case Leaving::session_expiry:
            (*ann)->signout(false);
            break;
        case Leaving::exit:
            (*ann)->quit();
            break;
    }
    EXPECT_FALSE((*ann)->call_window().voice());
    EXPECT_FALSE(window_of(*ann));
    // At exit the client is closed by the clean-up thread.
    if (GetParam() == Leaving::exit) EXPECT_TRUE((*ann)->wait_for_clean_up(5s));
    EXPECT_TRUE(media->stopping());
    // The end reaches the server before the session's "/logout" could refuse it.
    ASSERT_TRUE(pump_all({bob.get()}, [&] { return !window_of(*bob); }));
    EXPECT_TRUE(said(bob, "Call Ended by Ann Lee"));
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingDuringACall,
                         ::testing::Values(Leaving::sign_out, Leaving::session_expiry,
                                           Leaving::exit),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Leaving::sign_out:
                                     return "SignOut";
                                 case Leaving::session_expiry:
                                     return "SessionExpiry";
                                 default:
                                     return "Exit";
                             }
                         });

}  // namespace
}  // namespace elmavor::app::testing
