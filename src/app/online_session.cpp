// The running online session: its start, its end for sign-out or LAN mode, and "/logout".

#include "online_session.h"

#include "background.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/server_client/connection.h"
#include "shell.h"

namespace elmavor::app {

using conversation::text_field;
using nlohmann::json;

OnlineSession::OnlineSession(Shell& shell, LoginWindow& login, ChatWindow& chat, Notifier& notifier,
                             SessionHooks hooks)
    : shell_(shell), login_(login), chat_(chat), notifier_(notifier), hooks_(std::move(hooks)) {}

void OnlineSession::begin(std::shared_ptr<Connection> connection) {
    stop_->set();  // a poll loop of an earlier session ends
    conn_ = connection;
    online_conn_ = connection;
    stop_ = std::make_shared<StopSignal>();
    PollHooks hooks;
    hooks.expired = [this, connection] { session_expired(connection); };
    run_in_background(
        shell_.events(),
        [connection, stop = stop_, events = shell_.events(),
         times = shell_.services().session_times,
         hooks = std::move(hooks)] { poll(connection, stop, events, times, hooks); },
        nothing, nothing);
}

std::shared_ptr<Connection> OnlineSession::end() {
    auto ended = std::exchange(conn_, nullptr);
    stop_->set();
    try {
        onboarding::forget_session();
    } catch (...) {
        // A record that cannot be deleted now is found and checked at the next start.
    }
    online_conn_.reset();
    return ended;
}

void OnlineSession::keep() {
    stop_->set();
    // Not signed out: its token stays valid on the server for the probe.
    if (conn_) online_conn_ = std::exchange(conn_, nullptr);
}

std::shared_ptr<Connection> OnlineSession::take_for_exit() {
    stop_->set();
    return std::exchange(conn_, nullptr);
}

SendRoute OnlineSession::route() const {
    SendRoute out;
    out.deliver = [connection = conn_](const PendingSend& message) {
        connection->api(
            "/message",
            json{{"to", message.target}, {"body", message.text}, {"nonce", message.nonce}});
        return std::string("Message saved on server — offline recipients receive it on login");
    };
    out.current = [this, connection = conn_] { return connection == conn_; };
    return out;
}

Identity OnlineSession::identity(const json& reply) {
    Identity who{text_field(reply, "username"), text_field(reply, "display_name"),
                 text_field(reply, "role")};
    if (who.display_name.empty()) who.display_name = who.me;
    if (who.role.empty()) who.role = "user";
    return who;
}

void OnlineSession::logout_in_background(std::shared_ptr<Connection> connection) const {
    run_in_background(
        shell_.events(), [connection] { logout(connection); }, nothing, nothing);
}

void OnlineSession::logout(const std::shared_ptr<Connection>& connection) {
    try {
        connection->api("/logout", json::object());
    } catch (...) {
        // Signed out locally either way.
    }
}

}  // namespace elmavor::app
