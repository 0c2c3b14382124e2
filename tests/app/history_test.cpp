// The history viewer against the real test server: the kind chooser, paging by the server's
// cursor, the entries, failures in the footer and the viewer's end with its session.

#include <gtest/gtest.h>

#include <QApplication>

#include "elmavor/core/local_time.h"
#include "elmavor/core/uuid.h"
#include "history_window.h"
#include "online_support.h"

namespace elmavor::app::testing {
namespace {

using nlohmann::json;

const QString LOADED = QStringLiteral("Newest first · device local time");

HistoryWindow* viewer(App& app) {
    return static_cast<HistoryWindow*>(
        app.shell().root()->findChild<QWidget*>(QStringLiteral("history_window")));
}

template <class W>
W* part(App& app, const char* name) {
    auto* window = viewer(app);
    return window ? window->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

QString text(App& app) {
    return part<QPlainTextEdit>(app, "history_text")->toPlainText();
}
QString footer(App& app) {
    return part<QLabel>(app, "history_footer")->text();
}
QPushButton* older(App& app) {
    return part<QPushButton>(app, "history_older");
}

// Runs the events until the viewer's load has come back.
bool settled(AppHarness& h) {
    return h.pump_until([&] { return viewer(*h) && !viewer(*h)->busy(); }, 10000);
}

// The message bodies in the viewer's text, in order: the line after each heading line.
std::vector<std::string> bodies(App& app) {
    std::vector<std::string> out;
    const QStringList lines = text(app).split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].contains(QStringLiteral(" → "))) out.push_back(lines[i + 1].toStdString());
    }
    return out;
}

void send(Connection& from, const std::string& to, const std::string& body) {
    from.api("/message", nlohmann::ordered_json{{"to", to}, {"body", body}, {"nonce", uuid4()}});
}

TEST(HistoryViewer, PagesThroughOneConversationByTheServersCursor) {
    OnlineServer server;
    server->add_user("cy", PASSWORD, "Cy", "Moss");
    const auto bob = server.session("bob");
    for (int i = 1; i <= 55; ++i)
        send(*bob, "ann", "m" + std::to_string(i));
    send(*server.session("cy"), "ann", "from cy");  // another conversation
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    h->chat_window().show_conversation("bob");

    h->open_history();
    ASSERT_NE(viewer(*h), nullptr);
    EXPECT_EQ(viewer(*h)->windowTitle(), "Elmavor · Chat & call history");
    EXPECT_EQ(part<QLabel>(*h, "history_heading")->text(), "History · bob");
    auto* kind = part<QComboBox>(*h, "history_kind");
    EXPECT_EQ(kind->currentText(), "calls");
    EXPECT_EQ(footer(*h), "Loading…");
    EXPECT_FALSE(kind->isEnabled());
    // No calls with bob yet.
    ASSERT_TRUE(settled(h));
    EXPECT_EQ(text(*h), "No recorded history.");
    EXPECT_FALSE(older(*h)->isEnabled());
    EXPECT_EQ(footer(*h), LOADED);

    // Another kind empties the text and loads the newest messages.
    kind->setCurrentText(QStringLiteral("messages"));
    ASSERT_TRUE(settled(h));
    std::vector<std::string> expected;
    for (int i = 55; i >= 6; --i)
        expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(bodies(*h), expected);
    EXPECT_FALSE(text(*h).contains(QStringLiteral("No recorded history.")));
    EXPECT_TRUE(text(*h).startsWith(QStringLiteral("Bob Stone → Ann Lee · ")));
    ASSERT_TRUE(older(*h)->isEnabled());
    const std::string cursor = viewer(*h)->before();

    // The older page starts below the cursor the server gave and is appended.
    older(*h)->click();
    ASSERT_TRUE(settled(h));
    for (int i = 5; i >= 1; --i)
        expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(bodies(*h), expected);
    EXPECT_FALSE(older(*h)->isEnabled());
    EXPECT_NE(viewer(*h)->before(), cursor);

    // "Refresh" starts again from the newest.
    part<QPushButton>(*h, "history_refresh")->click();
    ASSERT_TRUE(settled(h));
    EXPECT_EQ(bodies(*h).size(), 50u);
    EXPECT_EQ(bodies(*h).front(), "m55");
    EXPECT_EQ(logged(server, "GET", "/history/messages", 3), 3);
    EXPECT_EQ(server->count("GET", "/history/calls"), 1);
}

TEST(HistoryViewer, CallsOfAllConversationsWithMissingTimesAndAFailureInTheFooter) {
    OnlineServer server;
    const auto bob = server.session("bob");
    const std::string rung = uuid4();
    bob->api("/calls/invite", nlohmann::ordered_json{{"to", "ann"}, {"id", rung}});
    bob->api("/calls/control", nlohmann::ordered_json{{"id", rung}, {"action", "end"}});
    const std::string ringing = uuid4();
    bob->api("/calls/invite", nlohmann::ordered_json{{"to", "ann"}, {"id", ringing}});
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));
    h->chat_window().show_conversation(std::nullopt);

    h->open_history();
    ASSERT_TRUE(settled(h));
    EXPECT_EQ(part<QLabel>(*h, "history_heading")->text(), "History · All my conversations");
    const QStringList lines = text(*h).split('\n');
    ASSERT_GE(lines.size(), 10);
    // Newest first: the call still ringing, then the one bob cancelled.
    EXPECT_EQ(lines[0], "Incoming · Bob Stone (@bob)");
    EXPECT_TRUE(lines[1].startsWith("Started: ")) << lines[1].toStdString();
    EXPECT_NE(lines[1], "Started: —");
    EXPECT_EQ(lines[2], "Answered: — · Ended: —");
    EXPECT_EQ(lines[3], "ringing · Duration 00:00:00");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Incoming · Bob Stone (@bob)");
    EXPECT_TRUE(lines[7].startsWith("Answered: — · Ended: ")) << lines[7].toStdString();
    EXPECT_NE(lines[7], "Answered: — · Ended: —");
    EXPECT_EQ(lines[8], "Cancelled · Duration 00:00:00");
    EXPECT_EQ(lines[9], "");
    EXPECT_FALSE(older(*h)->isEnabled());

    // The server goes away: the message reaches the footer, the text stays and the window
    // stays usable.
    const QString shown = text(*h);
    server->stop();
    part<QPushButton>(*h, "history_refresh")->click();
    ASSERT_TRUE(settled(h));
    EXPECT_TRUE(footer(*h).endsWith(" · Requires Server 0.9.0")) << footer(*h).toStdString();
    EXPECT_GT(footer(*h).size(), QString(" · Requires Server 0.9.0").size());
    EXPECT_EQ(text(*h), shown);
    EXPECT_TRUE(part<QPushButton>(*h, "history_refresh")->isEnabled());
    EXPECT_TRUE(part<QComboBox>(*h, "history_kind")->isEnabled());
    EXPECT_FALSE(older(*h)->isEnabled());
    EXPECT_TRUE(h.dialogs.of("error").empty());
}

TEST(HistoryViewer, EndsWithItsSession) {
    OnlineServer server;
    AppHarness h;
    server.pin();
    ASSERT_TRUE(sign_in(h, server, "ann"));

    // The watch looks every second; once the session has ended it closes the viewer.
    h->open_history();
    ASSERT_TRUE(settled(h));
    EXPECT_EQ(h.scheduler.delay("history_watch"), 1000);
    EXPECT_EQ(h.scheduler.fire("history_watch"), 1);
    EXPECT_NE(viewer(*h), nullptr);
    h->session().keep();  // the session's connection is no longer the running one
    h.scheduler.fire("history_watch");
    ASSERT_TRUE(h.pump_until([&] { return viewer(*h) == nullptr; }, 1000));
    h->signout(false);

    // A page that comes back after the session changed closes the viewer too.
    ASSERT_TRUE(sign_in(h, server, "ann"));
    h->open_history();
    ASSERT_TRUE(viewer(*h)->busy());
    h->session().keep();
    ASSERT_TRUE(h.pump_until([&] { return viewer(*h) == nullptr; }, 10000));
    h->signout(false);

    // Signing out closes it within a second.
    ASSERT_TRUE(sign_in(h, server, "ann"));
    h->open_history();
    ASSERT_TRUE(settled(h));
    h->signout();
    ASSERT_TRUE(h.pump_until([&] { return viewer(*h) == nullptr; }, 1000));
}

}  // namespace
}  // namespace elmavor::app::testing
