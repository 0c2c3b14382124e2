#pragma once
// The online session: sign-in with the one-time fingerprint check, the remembered session,
// the connection of the running session with its stop signal and poll loop, the connection
// kept while in LAN mode with the probe that returns to it, and what the UI thread makes of
// the poll loop's replies. Mode changes that involve other windows are the App's: the
// session asks for them through its hooks.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat_window.h"
#include "elmavor/core/stop_signal.h"
#include "poll_loop.h"

namespace elmavor::app {

class LoginWindow;
class Notifier;
class Shell;

// What the session asks of the App.
struct SessionHooks {
    // A sign-in, restore or probe has a signed-in connection and the reply of "/login" or
    // "/me": start the online session (`App::connected`).
    std::function<void(std::shared_ptr<Connection>, const nlohmann::json& reply)> connected;
    // A restore found the server unreachable: LAN mode, when the fallback is allowed.
    std::function<void()> unreachable;
    // The server rejected the running session's token: sign out without revoking.
    std::function<void()> expired;
};

class OnlineSession {
public:
    OnlineSession(Shell& shell, LoginWindow& login, ChatWindow& chat, Notifier& notifier,
                  SessionHooks hooks);
    OnlineSession(const OnlineSession&) = delete;
    OnlineSession& operator=(const OnlineSession&) = delete;

    // --- sign-in (sign_in.cpp) ---
    // The login window's button and Enter in its password field.
    void login();

    // --- the running session ---
    // Starts the session of `connection`: the earlier loop ends, a fresh stop signal, and
    // the poll loop starts on its own thread. The connection is kept for probing too.
    void begin(std::shared_ptr<Connection> connection);
    // Ends it for sign-out: the loop ends, the remembered session is deleted and nothing is
    // kept. Returns the connection of the session, for "/logout".
    std::shared_ptr<Connection> end();
    // Leaves it for LAN mode without signing out: the loop ends, the connection is kept so
    // that the probe can return to it.
    void keep();
    // At exit: the loop ends; returns the running session's connection.
    std::shared_ptr<Connection> take_for_exit();
    // The running session's connection, or none.
    const std::shared_ptr<Connection>& conn() const { return conn_; }
    // The last online connection, kept while in LAN mode for the probe and the update check.
    const std::shared_ptr<Connection>& online_conn() const { return online_conn_; }
    const std::shared_ptr<StopSignal>& stop() const { return stop_; }
    // Where the composer's text goes online: "/message" on the running session.
    SendRoute route() const;
    // Who "/login" or "/me" says the user is.
    static Identity identity(const nlohmann::json& reply);
    // "/logout" on `connection` on a background thread; any failure is ignored.
    void logout_in_background(std::shared_ptr<Connection> connection) const;
    // "/logout" on `connection`, ignoring any failure. Blocks: never on the UI thread.
    static void logout(const std::shared_ptr<Connection>& connection);

    // --- the remembered session (restore.cpp) ---
    void restore_session();
    void restore_failed(bool expired);

    // --- the probe back from LAN mode (probe.cpp) ---
    // Starts a new probe chain; one of an earlier LAN visit ends.
    void start_probing();
    void probe_online();

    // --- the poll loop's replies (poll_replies.cpp) ---
    void apply_poll(const nlohmann::json& reply, bool notify,
                    const std::shared_ptr<Connection>& from);
    void scope_reset(const std::shared_ptr<Connection>& from);

private:
    // The text of a pinned certificate file, for its fingerprint.
    static std::string pinned_text(const std::filesystem::path& cert);
    std::function<std::string(std::string_view, bool)> protection() const;
    bool remember_in_force() const;
    void confirm_identity(const std::string& address, const std::string& pem,
                          const std::string& fingerprint);
    void sign_in(const std::string& address, const std::filesystem::path& cert);
    void signed_in(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply,
                   bool keep, const std::string& address, const std::filesystem::path& cert);
    void restored(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply);
    void session_expired(const std::shared_ptr<Connection>& from);
    void arm_probe();
    void switch_online(const std::shared_ptr<Connection>& probed, const nlohmann::json& reply);

    Shell& shell_;
    LoginWindow& login_;
    ChatWindow& chat_;
    Notifier& notifier_;
    SessionHooks hooks_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Connection> online_conn_;
    std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    // Each entry into LAN mode starts one probe chain; a chain of an earlier visit ends.
    int probe_chain_ = 0;
};

}  // namespace elmavor::app
