/*
 * Lets App tests work against a real server process with two accounts, either through the login
 * form or over a connection of their own. No event loop runs by itself here: the waiting helpers
 * pump events or poll until a condition holds or time runs out, and report the result for the
 * caller to check.
 */
#include "online_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "elmavor/onboarding/trust.h"

namespace elmavor::app::testing {

// `folder` must be declared before `process` in the class, as its path is used to start the
// server.
OnlineServer::OnlineServer()
    : process(std::make_unique<testserver::TestServerProcess>(folder / "server")) {
    process->add_user("ann", PASSWORD, "Ann", "Lee");
    process->add_user("bob", PASSWORD, "Bob", "Stone");
}

std::string OnlineServer::pem() const {
    return elmavor::testing::read_text(process->certificate());
}

std::string OnlineServer::fingerprint() const {
    return onboarding::fingerprint(pem());
}

void OnlineServer::pin() const {
    onboarding::remember_certificate(process->url(), pem());
}

// Signs in beside the App, for a second client. A reply without a token throws here.
std::shared_ptr<Connection> OnlineServer::session(const std::string& user) const {
    auto connection = std::make_shared<Connection>(process->url(), process->certificate());
    const auto reply = connection->api(
        "/login", nlohmann::json{{"username", user}, {"password", PASSWORD}, {"remember", false}});
    connection->set_token(reply.at("token").get<std::string>());
    return connection;
}

// XOR with the same byte undoes itself, so one function serves both ways: 'a' (0x61) becomes 0x3b
// and back. The colon ends the name, so "ann" can't open what was protected for "anna".
std::string TestProtection::operator()(std::string_view raw, bool decrypt) const {
    ++*calls;
    const std::string mark = "protected for " + user + ":";
    const auto scramble = [](std::string_view in) {
        std::string out(in);
        for (char& c : out)
            c = static_cast<char>(c ^ 0x5a);
        return out;
    };
    if (!decrypt) return mark + scramble(raw);
    if (!raw.starts_with(mark)) throw std::runtime_error("The data was protected for another user");
    return scramble(raw.substr(mark.size()));
}

bool sign_in(AppHarness& h, OnlineServer& server, const std::string& user, bool remember) {
    h->login_window().url().set(QString::fromStdString(server->url()));
    h->login_window().username().set(QString::fromStdString(user));
    h->login_window().password().set(QString::fromUtf8(PASSWORD));
    h->login_window().remember().set(remember);
    h->session().login();
    return h.pump_until([&] { return h->chat_window().mode() == Mode::online; }, 15000);
}

// Returns the count, not a yes or no, so a caller also notices too many requests.
int logged(OnlineServer& server, const std::string& method, const std::string& path, int expected) {
    QElapsedTimer clock;
    clock.start();
    int found = server->count(method, path);
    while (found < expected && clock.elapsed() < 5000) {
        QThread::msleep(10);
        found = server->count(method, path);
    }
    return found;
}

bool pump_all(const std::vector<AppHarness*>& apps, const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        for (auto* h : apps) {
            (*h)->drain();
            // The loop drains every round itself, so the scheduled drain is dropped.
            h->scheduler.forget("drain");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() leaves deleteLater() requests pending, so they are delivered explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!done()) QThread::msleep(2);
    }
    return true;
}

std::vector<std::string> conversation_bodies(App& app, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& record : app.chat_window().messages()) {
        if (conversation::belongs(*record, target, app.chat_window().me()))
            out.push_back(conversation::text_field(*record, "body"));
    }
    return out;
}

}  // namespace elmavor::app::testing
