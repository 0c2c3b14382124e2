// The poll loop against the real test server, and what the UI thread makes of its replies.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "elmavor/core/uuid.h"
#include "elmavor/lan/identity.h"
#include "elmavor/onboarding/session.h"
#include "online_support.h"
#include "tls_fixture.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

// The nonce is a new UUID on each call, so two posts with the same text remain two separate
// requests.
void post(Connection& from, const std::string& to, const std::string& body) {
    from.api("/message", json{{"to", to}, {"body", body}, {"nonce", uuid4()}});
}

// Handles the App's events itself, noting each poll reply that carried messages: its size
// and whether it could notify, and every scope reset.
struct Watch {
    // Holds message count and notify flag per reply. Replies without messages are left out,
    // because their number depends on timing and would make exact comparisons of this list
    // impossible.
    std::vector<std::pair<std::size_t, bool>> pages;
    int resets = 0;

    // Takes the place of the harness's own pumping, since an event has to be noted here before the
    // App consumes it. The queue is emptied completely before `done` is asked again, so `done`
    // sees the state after whole batches. Returns false once more than `ms` milliseconds have
    // passed without `done` holding.
    bool pump(AppHarness& h, const std::function<bool()>& done, int ms = 15000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms) return false;
            while (auto event = h->shell().events()->take()) {
                if (const auto* polled = std::get_if<events::Poll>(&*event)) {
                    if (!polled->reply["messages"].empty())
                        pages.emplace_back(polled->reply["messages"].size(), polled->notify);
                } else if (std::holds_alternative<events::ScopeReset>(*event)) {
                    ++resets;
                }
                // Dispatching comes after noting, so the App still handles the event as it
                // normally would.
                h->dispatch_event(*event);
            }
            // Work that Qt has queued for this thread runs only here. The short sleep that follows
            // keeps the loop from spinning while it waits for the network.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        return true;
    }
};

// Returns as soon as the login has been started, without waiting for it. Tests with a Watch need
// this instead of sign_in, which returns only once the App is online, when the first poll replies
// may already be handled. The certificate is pinned before the login begins, as signing in here
// relies on it.
void press_sign_in(AppHarness& h, OnlineServer& server, const std::string& user) {
    server.pin();
    h->login_window().url().set(QString::fromStdString(server->url()));
    h->login_window().username().set(QString::fromStdString(user));
    h->login_window().password().set(PASSWORD);
    h->session().login();
}

TEST(PollLoop, ABacklogArrivesInPagesWithoutNotificationsThenNewMessagesNotify) {
    OnlineServer server;
    AppHarness h;
    const auto bob = server.session("bob");
    // All of these are stored before "ann" signs in, which is what makes them a backlog and not
    // live messages.
    for (int i = 1; i <= 250; ++i)
        post(*bob, "ann", "backlog " + std::to_string(i));

    Watch watch;
    press_sign_in(h, server, "ann");
    ASSERT_TRUE(watch.pump(h, [&] { return h->chat_window().messages().size() == 250; }));
    // The 250 messages come as 200 + 50. The second page is not full, yet it still belongs to the
    // backlog and must not notify either.
    EXPECT_EQ(watch.pages, (std::vector<std::pair<std::size_t, bool>>{{200, false}, {50, false}}));
    EXPECT_TRUE(h.tray->balloons.empty());

    post(*bob, "ann", "one more");
    ASSERT_TRUE(watch.pump(h, [&] { return h->chat_window().messages().size() == 251; }));
    // The first message after the backlog comes alone in its reply, and this reply is the first
    // one allowed to notify.
    EXPECT_EQ(watch.pages.back(), std::make_pair(std::size_t(1), true));
    EXPECT_EQ(h.tray->balloons, std::vector<QString>{"Message from Bob Stone: one more"});
    const auto bodies = conversation_bodies(*h, "bob");
    ASSERT_EQ(bodies.size(), 251u);
    EXPECT_EQ(bodies.front(), "backlog 1");
    // Index 199 is the last record of the first page, so this checks the seam between the two
    // pages as well as the two ends.
    EXPECT_EQ(bodies[199], "backlog 200");
    EXPECT_EQ(bodies.back(), "one more");
}

TEST(PollLoop, AScopeChangeReloadsEverythingFromTheStartWithoutNotifications) {
    OnlineServer server;
    AppHarness h;
    // Only "bob" joins the group at first, so the three team messages are stored but stay hidden
    // from "ann" until she is added further down.
    const std::string team = server->add_group("Team");
    server->add_member(team, "bob");
    const auto bob = server.session("bob");
    for (const char* body : {"team 1", "team 2", "team 3"})
        post(*bob, "group:" + team, body);
    post(*bob, "ann", "direct");

    Watch watch;
    press_sign_in(h, server, "ann");
    // One of the four posted messages is visible to "ann" now, the direct one.
    ASSERT_TRUE(watch.pump(h, [&] { return h->chat_window().messages().size() == 1; }));
    EXPECT_TRUE(h->chat_window().group_rows().empty());

    server->add_member(team, "ann");  // older team messages become visible
    ASSERT_TRUE(watch.pump(h, [&] { return h->chat_window().messages().size() == 4; }));
    // Exactly one reset is expected for one membership change. A second would mean that the loop
    // took its own reload for another change.
    EXPECT_EQ(watch.resets, 1);
    // Covers the pages before and after the reset: messages that are loaded again, or that become
    // visible late, are not news to the user.
    for (const auto& page : watch.pages)
        EXPECT_FALSE(page.second);
    EXPECT_TRUE(h.tray->balloons.empty());
    // Emptied and reloaded in the server's order, not added behind what was there.
    std::vector<std::string> order;
    for (const auto& record : h->chat_window().messages())
        order.push_back((*record)["body"]);
    // "direct" was the only record held before the reset. Had the reload merely appended, it would
    // stand first; in the order of posting it is last.
    EXPECT_EQ(order, (std::vector<std::string>{"team 1", "team 2", "team 3", "direct"}));
    // The first group is opened, since the composer is empty.
    EXPECT_EQ(h->chat_window().target(), "group:" + team);
    EXPECT_EQ(h->chat_window().heading(), "# Team");
}

TEST(PollLoop, TheDeviceReportGoesWithTheFirstReplyAndThenOnlyAfterAMinute) {
    OnlineServer server;
    // The time lives in a shared atomic because the test moves it while a thread of the session
    // may be reading it.
    auto now = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    SessionTimes times = HarnessOptions::fast_times();
    times.clock = [now] { return now->load(); };
    AppHarness h(HarnessOptions().with_times(times));
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    ASSERT_TRUE(h.pump_until([&] { return server->count("POST", "/device") == 1; }));

    // Waits for `more` further polls in the server's log. Checking that no report was sent means
    // something only after the loop has demonstrably gone round several times, which a fixed sleep
    // would not prove.
    const auto polls_after = [&](int more) {
        const int target = server->count("GET", "/poll") + more;
        return h.pump_until([&] { return server->count("GET", "/poll") >= target; });
    };
    // 59 seconds after the first report is still within the minute, so four more polls must not
    // bring a second one.
    now->store(now->load() + 59);
    ASSERT_TRUE(polls_after(4));
    EXPECT_EQ(server->count("POST", "/device"), 1);
    // 59 + 2 = 61 seconds, just past the minute: one report becomes due, and the four polls after
    // it must not add another.
    now->store(now->load() + 2);
    ASSERT_TRUE(h.pump_until([&] { return server->count("POST", "/device") == 2; }));
    ASSERT_TRUE(polls_after(4));
    EXPECT_EQ(server->count("POST", "/device"), 2);
}

TEST(PollLoop, ARevokedTokenEndsTheSessionWithoutLogoutAndForgetsTheRecord) {
    OnlineServer server;
    // Remembering the sign-in writes a session record to disk, and the test protection is what
    // encodes it here.
    AppHarness h(HarnessOptions().with_protection(TestProtection()));
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann", true));
    ASSERT_TRUE(std::filesystem::exists(onboarding::session_path()));

    // The App is not told directly. It learns of the revocation when the server refuses a later
    // request made with the old token.
    server->end_sessions("ann");
    ASSERT_TRUE(h.pump_until([&] {
        return h->shell().status().get() ==
               "Your session expired or access changed. Sign in again.";
    }));
    EXPECT_EQ(h->chat_window().mode(), Mode::none);
    EXPECT_FALSE(h->chat_window().logged_in());
    EXPECT_FALSE(h->session().conn());
    EXPECT_TRUE(h->login_window().shown());
    EXPECT_FALSE(std::filesystem::exists(onboarding::session_path()));
    // The token is already worthless to the server, so ending the session must not spend a request
    // on signing out.
    EXPECT_EQ(server->count("POST", "/logout"), 0);
}

TEST(PollLoop, AStoppedServerShowsDisconnectedUntilItIsBack) {
    OnlineServer server;
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    ASSERT_TRUE(h.pump_until(
        [&] { return h->shell().status().get() == "Connected • ann • TLS encrypted"; }));

    server->stop();
    ASSERT_TRUE(
        h.pump_until([&] { return h->shell().status().get().startsWith("Disconnected: "); }));
    // The text is copied once so that both checks below look at the same status, whatever the loop
    // reports in the meantime.
    const QString shown = h->shell().status().get();
    EXPECT_TRUE(shown.startsWith("Disconnected: Cannot reach 127.0.0.1:")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(" • retrying")) << shown.toStdString();
    EXPECT_EQ(h->chat_window().mode(), Mode::online);  // the session stays open

    server->restart();
    ASSERT_TRUE(h.pump_until(
        [&] { return h->shell().status().get() == "Connected • ann • TLS encrypted"; }));
    // The connection recovers with the token it already had; a second login would show that the
    // session had been dropped and opened again.
    EXPECT_EQ(server->count("POST", "/login"), 1);
}

// Takes connections on 127.0.0.1 and never answers them.
class SilentServer {
public:
    // Leaves the port at zero, so the system picks a free one and parallel test runs do not
    // collide. The chosen port is read back with getsockname and kept in host byte order for
    // url(). Throws if a step of the setup fails.
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        // The conditions run from left to right and stop at the first failure, so bind, listen and
        // getsockname each rely on the step before. `length` is passed by pointer at the end
        // because getsockname also writes to it.
        if (socket_ < 0 || ::bind(socket_, raw, length) != 0 || ::listen(socket_, 4) != 0 ||
            ::getsockname(socket_, raw, &length) != 0)
            throw std::runtime_error("no listening socket on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (client_ >= 0) ::close(client_);
        ::close(socket_);
    }

    // True once a client has connected; it is kept waiting.
    bool wait_for_client(int ms) {
        pollfd entry{socket_, POLLIN, 0};
        // Zero means that the time ran out and a negative value that the wait failed; neither
        // leaves a client to accept.
        if (::poll(&entry, 1, ms) <= 0) return false;
        // The accepted socket is stored and left open without being read. Closing it would give
        // the client an immediate error instead of a wait.
        client_ = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    // The object owns its descriptors, and a copy would close them a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int socket_ = -1;
    int client_ = -1;
    int port_ = 0;
};

TEST(PollLoop, ARequestOfAnEndedSessionThatFailsStillSetsItsStatusOnce) {
    SilentServer silent;
    elmavor::testing::TempDir certs;
    // Supplies the "device.crt" that the connection is given below. It is never compared with
    // anything, since the silent server does not get as far as presenting a certificate.
    lan::identity(certs.path());
    AppHarness h;
    auto conn = std::make_shared<Connection>(silent.url(), certs / "device.crt");
    // Short enough that the pending request fails soon after the sign-out, and well below the one
    // second waited at the end of the test.
    conn->set_timeout(std::chrono::milliseconds(300));
    h->connected(conn, json{{"username", "ann"}});
    // The first "/poll" waits for an answer that never comes while the user signs out.
    ASSERT_TRUE(silent.wait_for_client(5000));
    // The client has connected by now, so this ends the session while its request is under way.
    // Signing out earlier could stop the loop before it had asked at all.
    h->signout(false);
    EXPECT_EQ(h->shell().status().get(), "Signed out. Your server connection is remembered.");

    ASSERT_TRUE(h.pump_until([&] {
        return h->shell().status().get().startsWith("Disconnected: ");
    })) << h->shell().status().get().toStdString();
    EXPECT_TRUE(h->shell().status().get().endsWith(" • retrying"))
        << h->shell().status().get().toStdString();
    // A marker text: if the ended loop reported another failure, it would overwrite this.
    h->shell().set_status("Later");
    h.pump_until([] { return false; }, 1000);  // a loop that went on would fail again by now
    EXPECT_EQ(h->shell().status().get(), "Later");
}

TEST(PollLoop, AReplyThatArrivesAfterTheSessionEndedIsNotHandedOn) {
    // The server holds the first "/poll" until the session has ended, then answers it.
    std::mutex mutex;
    // `asked` and `ended` are both guarded by `mutex`. The server's handler sets the first and
    // waits for the second, and the test does the reverse, which fixes the order of request, stop
    // and reply without sleeps.
    std::condition_variable changed;
    bool asked = false, ended = false;
    const auto credentials = elmavor::testing::self_signed();
    elmavor::testing::TempDir folder;
    elmavor::testing::ScriptedServer server(
        elmavor::testing::identity_of(credentials), [&](elmavor::testing::ScriptedPeer& peer) {
            if (!peer.read_request()) return;
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            // Waiting releases the lock, so the test can take it and set `ended`. The limit of ten
            // seconds keeps the handler from hanging forever when the test fails early.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; });
            const std::string body = R"({"users": [], "messages": [], "scope_revision": 2})";
            peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        });
    auto conn =
        std::make_shared<Connection>(server.url(), elmavor::testing::pin(folder, credentials));
    auto stop = std::make_shared<StopSignal>();
    auto events = std::make_shared<EventQueue>();
    // Runs the loop on its own, without an App that would take events away, so the queue shows
    // exactly what was put there. The plain name `poll` finds the application's function in an
    // enclosing namespace before the system call, which this file writes as `::poll`.
    std::thread loop(poll, conn, stop, events, SessionTimes{}, PollHooks{});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
        // The stop is set before the handler is released, so the reply cannot leave the server
        // while the session still counts as running.
        stop->set();
        ended = true;
        changed.notify_all();
    }
    // Once the thread has ended nothing more can be queued, which makes the count below final.
    loop.join();
    EXPECT_EQ(events->size(), 0u);
}

// apply_poll with replies written by the test, on a session whose loop stands still.
class PollReplies : public ::testing::Test {
protected:
    // Opens a session that has a current connection but no working server. Waiting for the first
    // failure here gets the loop's one event out of the way, so later events come from the tests
    // alone.
    void SetUp() override {
        lan::identity(certs.path());
        // Nothing listens on port 9: the loop fails once, then waits for minutes.
        h->connected(std::make_shared<Connection>("https://127.0.0.1:9", certs / "device.crt"),
                     json{{"username", "ann"}, {"role", "user"}});
        ASSERT_TRUE(
            h.pump_until([&] { return h->shell().status().get().startsWith("Disconnected: "); }));
        ASSERT_FALSE(h->chat_window().target());
    }

    // Only the retry delay differs from the defaults. It is static because it is called while the
    // member `h` is still being built.
    static SessionTimes waiting() {
        SessionTimes times;
        times.retry = std::chrono::minutes(10);
        return times;
    }

    // Queues a reply as the loop would and drains the queue at once, so its effects can be checked
    // as soon as this returns. Without `from` the reply belongs to the current connection.
    void deliver(const json& reply, bool notify = true,
                 std::shared_ptr<Connection> from = nullptr) {
        h->shell().events()->put(events::Poll{reply, notify, from ? from : h->session().conn()});
        h->drain();
    }

    // Lists "ann" herself and "bob", which makes "bob" a valid conversation. Passing std::nullopt
    // for `groups` leaves the key out altogether, which is a different case from the empty list
    // used by default.
    static json reply(json messages, std::optional<json> groups = json::array()) {
        json out{{"users",
                  {{{"name", "ann"}, {"online", true}},
                   {{"name", "bob"}, {"display", "Bob Stone"}, {"online", true}}}},
                 {"messages", std::move(messages)}};
        if (groups) out["groups"] = *groups;
        return out;
    }

    // A plain text message to "ann": `file_id` is null, and tests that need a file offer set the
    // file fields on top. The `id` tells records apart, so reusing one means the same record
    // again.
    static json message(int id, const std::string& sender, const std::string& body) {
        return {{"id", id},     {"sender", sender}, {"recipient", "ann"},
                {"body", body}, {"created", 1.8e9}, {"file_id", nullptr}};
    }

    // Declared before `h` so that it is destroyed after it: the certificate folder outlives the
    // App whose connection was given a file in it.
    elmavor::testing::TempDir certs;
    AppHarness h{HarnessOptions().with_times(waiting())};
};

TEST_F(PollReplies, TheTargetFallsToTheFirstGroupOnlyWithAnEmptyComposer) {
    const json groups =
        json::array({{{"id", "g1"}, {"name", "One"}}, {{"id", "g2"}, {"name", "Two"}}});
    // Each row gives the composer's text, the conversation open before the reply, the reply's
    // groups and the conversation expected afterwards.
    const struct {
        const char* composer;
        std::optional<std::string> before;
        std::optional<json> groups;
        std::optional<std::string> after;
    } cases[] = {
        {"", std::nullopt, groups, "group:g1"},
        {"draft", std::nullopt, groups, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},  // no "groups": none at all
        {"", "bob", groups, "bob"},                      // a valid choice stays
        {"", "group:g2", groups, "group:g2"},
        {"", "carol", groups, "group:g1"},  // gone from the list
    };
    // The rows share one App, so composer and conversation are set anew each time. The group list
    // carries over, which gives the third row its point: two groups are known from the row before,
    // and a reply without "groups" must bring them down to zero.
    for (const auto& c : cases) {
        composer(*h)->setPlainText(c.composer);
        h->chat_window().show_conversation(c.before);
        deliver(reply(json::array(), c.groups));
        EXPECT_EQ(h->chat_window().target(), c.after)
            << c.composer << " " << c.before.value_or("-");
        EXPECT_EQ(h->chat_window().group_rows().size(), c.groups ? 2u : 0u);
    }
}

// Seven messages are delivered and five balloons expected: number 2 is the user's own and number 5
// is a part of a transfer. Where `sender_name` is absent the balloon shows the plain user name,
// even though the user list has a display name for "bob".
TEST_F(PollReplies, NotificationsSayWhoSentWhatButNeverForOwnOrPartMessages) {
    json offer = message(3, "bob", "File offered: report.pdf");
    offer.update({{"sender_name", "Bob Stone"},
                  {"file_id", "f1"},
                  {"filename", "report.pdf"},
                  {"size", 1536},
                  {"state", "pending"}});
    // The balloon drops the ".elmavor-folder" ending and says "Folder: Photos" instead of showing
    // the file name.
    json folder = message(4, "bob", "File offered: Photos.elmavor-folder");
    folder.update({{"file_id", "f2"},
                   {"filename", "Photos.elmavor-folder"},
                   {"size", 10},
                   {"state", "pending"}});
    json part = message(5, "bob", "part");
    part.update({{"file_id", "f3"}, {"filename", ".elmavor-part-1-a.txt"}, {"size", 1}});
    // 120 characters are cut to the first 100 in the balloon.
    json named = message(6, "bob", std::string(120, 'x'));
    named["sender_name"] = "Bob Stone";
    // The first letter takes two bytes in UTF-8, so the text has 102 bytes but 101 code points.
    // Keeping 100 code points drops just the "z"; a cut at 100 bytes would lose two letters more.
    const std::string accented = "é" + std::string(99, 'y') + "z";  // 101 code points
    deliver(reply(json::array({message(1, "bob", "hi"), message(2, "ann", "from my laptop"), offer,
                               folder, part, named, message(7, "bob", accented)})));
    EXPECT_EQ(
        h.tray->balloons,
        (std::vector<QString>{
            "Message from bob: hi",
            "File received from Bob Stone: report.pdf",
            "File received from bob: Folder: Photos",
            "Message from Bob Stone: " + QString(100, 'x'),
            QString::fromStdString("Message from bob: " + accented.substr(0, accented.size() - 1)),
        }));
    EXPECT_EQ(h->chat_window().messages().size(), 7u);  // the part message is stored all the same

    // The same kind of message with `notify` off adds no balloon, so the count stays at five.
    deliver(reply(json::array({message(8, "bob", "caught up later")})), false);
    EXPECT_EQ(h.tray->balloons.size(), 5u);
}

TEST_F(PollReplies, ARecordSentAgainReplacesItsPlaceAndTheStatusWaitsForAnOperation) {
    h->chat_window().show_conversation("bob");
    deliver(reply(json::array({message(1, "bob", "first"), message(2, "bob", "second")})), false);
    // Number 1 comes again with a new text. It must keep its place before number 2, and the
    // conversation on screen must be drawn again although no record was added.
    deliver(reply(json::array({message(1, "bob", "first, edited")})), false);
    EXPECT_EQ(conversation_bodies(*h, "bob"),
              (std::vector<std::string>{"first, edited", "second"}));
    EXPECT_TRUE(conversation_text(*h).contains("first, edited"));
    EXPECT_EQ(h->shell().status().get(), "Connected • ann • TLS encrypted");

    // With an operation running, the status line belongs to its progress. An ordinary reply, which
    // otherwise sets "Connected", must leave it alone.
    h->shell().set_worker_busy(true);
    h->shell().set_status("Transferring: 40%");
    deliver(reply(json::array()), false);
    EXPECT_EQ(h->shell().status().get(), "Transferring: 40%");
}

TEST_F(PollReplies, APersonWhoLeavesTheListTakesTheirConversationAlong) {
    h->chat_window().show_conversation("bob");
    json offer = message(2, "bob", "File offered: report.pdf");
    offer.update(
        {{"file_id", "f1"}, {"filename", "report.pdf"}, {"size", 10}, {"state", "pending"}});
    deliver(reply(json::array({message(1, "bob", "from bob"), offer})), false);
    ASSERT_TRUE(conversation_text(*h).contains("from bob"));
    // Holds before the departure, so that the opposite check below can only be the result of it.
    ASSERT_TRUE(h->chat_window().chosen());

    // Same reply as usual except that "bob" is missing from the users, which makes the open
    // conversation invalid.
    json gone = reply(json::array());
    gone["users"] = json::array({{{"name", "ann"}, {"online", true}}});
    deliver(gone, false);
    EXPECT_FALSE(h->chat_window().target());
    EXPECT_EQ(h->chat_window().heading(), "Select a user or group");
    EXPECT_FALSE(conversation_text(*h).contains("from bob"));
    EXPECT_FALSE(h->chat_window().chosen());
    // Only the view is cleared; both records stay stored.
    EXPECT_EQ(h->chat_window().messages().size(), 2u);
}

TEST_F(PollReplies, AScopeResetCountsOnlyForTheCurrentConnection) {
    deliver(reply(json::array({message(1, "bob", "hi")})), false);
    h->chat_window().show_conversation("bob");
    // A mark on the drawn row tells whether the list is filled anew.
    people_list(*h)->topLevelItem(0)->setData(0, Qt::UserRole + 1, true);
    // Asks for a render and reports whether the marked row was replaced. A render with unchanged
    // people keeps the rows, so true means that the list was refilled.
    const auto drawn_anew = [&] {
        h->chat_window().render_people();
        return !people_list(*h)->topLevelItem(0)->data(0, Qt::UserRole + 1).toBool();
    };
    // Same address and certificate as the current connection but another object, so the App has to
    // tell sessions apart by the connection itself and not by its address.
    const auto earlier = std::make_shared<Connection>("https://127.0.0.1:9", certs / "device.crt");
    h->shell().events()->put(events::ScopeReset{earlier});
    h->drain();
    EXPECT_EQ(h->chat_window().messages().size(), 1u);
    EXPECT_EQ(h->chat_window().target(), "bob");
    EXPECT_FALSE(drawn_anew());

    h->shell().events()->put(events::ScopeReset{h->session().conn()});
    h->drain();
    EXPECT_TRUE(h->chat_window().messages().empty());
    EXPECT_FALSE(h->chat_window().target());
    // The reset also discards what was known to be drawn, so the next render refills the list even
    // though the people in it are the same.
    EXPECT_TRUE(drawn_anew());
}

TEST_F(PollReplies, RepliesOfAnEndedSessionChangeNothing) {
    const auto earlier = std::make_shared<Connection>("https://127.0.0.1:9", certs / "device.crt");
    // Sent with `notify` on, so the missing balloon below comes from the foreign connection and
    // not from the flag.
    deliver(reply(json::array({message(1, "bob", "late")})), true, earlier);
    h->shell().events()->put(events::ScopeReset{earlier});
    h->drain();
    EXPECT_TRUE(h->chat_window().messages().empty());
    // No reply had been accepted before this, so even the user list of the late one would show up
    // here.
    EXPECT_TRUE(h->chat_window().user_rows().empty());
    EXPECT_TRUE(h.tray->balloons.empty());

    h->chat_window().close();  // signed out, the same connection's reply is late too
    deliver(reply(json::array({message(1, "bob", "late")})));
    EXPECT_TRUE(h->chat_window().messages().empty());
}

}  // namespace
}  // namespace elmavor::app::testing
