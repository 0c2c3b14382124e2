// Sign-in with the one-time fingerprint check, the remembered session, the start of an
// online session and sign-out.

#include "elmavor/onboarding/session.h"
#include "app.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

// Replaces the connection's timeout once the password was accepted.
constexpr auto SIGNED_IN_TIMEOUT = std::chrono::seconds(15);
constexpr auto RESTORE_TIMEOUT = std::chrono::seconds(5);
// The status text in restore_failed() says "10 seconds"; change both together.
constexpr int RESTORE_RETRY_MS = 10000;
// 1048576 bytes is 1 MiB, the upper limit handed to read_file() for a pinned certificate.
constexpr std::uintmax_t MAX_PINNED_FILE = 1048576;

// A missing key, a null and a value of another type all read as an empty string, so callers test
// for emptiness alone. A reply with "role": 3 gives "", which connected() turns into "user".
std::string text_key(const json& reply, const char* key) {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Throws instead of returning an empty text, so a fingerprint is not computed from nothing. Saving
// a session turns the exception into a warning; restoring one drops the record.
std::string pinned_text(const std::filesystem::path& cert) {
    auto text = read_file(cert, MAX_PINNED_FILE);
    if (!text) throw InvalidValue("The pinned certificate cannot be read");
    return *text;
}

// " Anna " becomes "anna". Sign-in and the saved preferences both use this form, so they agree on
// the name.
std::string typed_username(const TextValue& field) {
    return field.get().trimmed().toLower().toStdString();
}

}  // namespace

// Both ways into a session, "/login" and "/me", pass through here inside their background step. A
// refusal therefore ends as a failed task, and connected() can rely on a username being present.
json identity_reply(json reply) {
    if (!reply.is_object() || text_key(reply, "username").empty())
        throw InvalidValue("The server's reply does not name the signed-in user");
    return reply;
}

// One function works in both directions, chosen by its bool. Saving and loading the record must
// get the same one, or a stored session could not be read back; a service set in the shell takes
// precedence over the default.
std::function<std::string(std::string_view, bool)> App::session_protection() const {
    if (shell_.services().protection) return shell_.services().protection;
    return [](std::string_view raw, bool decrypt) { return onboarding::protect(raw, decrypt); };
}

void App::set_login_enabled(bool enabled) {
    if (login_button) login_button->setEnabled(enabled);
}

// Runs up to twice for a new server: the first pass fetches the certificate and asks, and
// confirm_identity() calls it again after a yes. The second pass finds the pinned file and goes on
// to sign_in().
void App::login() {
    if (shell_.login_busy()) return;
    std::string address;
    std::filesystem::path cert;
    try {
        address = onboarding::canonical_url(url.get().toStdString());
        cert = onboarding::trust_path(address);
    } catch (const std::exception& refused) {
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(refused.what()));
        return;
    }
    // The error code keeps exists() from throwing. A path that cannot be examined counts as not
    // pinned and leads to the fingerprint question.
    std::error_code missing;
    if (std::filesystem::exists(cert, missing)) {
        sign_in(address, cert);
        return;
    }
    // First contact: the user compares the fingerprint before any password leaves.
    shell_.set_login_busy(true);
    set_login_enabled(false);
    shell_.set_status("Checking server identity. No password has been sent.");
    // The fetch and the hashing run in the background on a copy of the address; the question is
    // asked in the second callback, back with the dialogs.
    shell_.task(
        [address] {
            std::string pem = onboarding::fetch_identity(address);
            std::string print = onboarding::fingerprint(pem);
            return std::make_pair(std::move(pem), std::move(print));
        },
        [this, address](const std::pair<std::string, std::string>& identity) {
            confirm_identity(address, identity.first, identity.second);
        });
}

void App::confirm_identity(const std::string& address, const std::string& pem,
                           const std::string& fingerprint) {
    // The busy mark must go before login() is called below, because login() returns at once while
    // it is set. It also gives the form back if the user answers no.
    shell_.set_login_busy(false);
    set_login_enabled(true);
    const QString question = QString::fromStdString(
        "Server: " + address + "\n\nSHA256:\n" + fingerprint +
        "\n\nCompare this with your administrator’s fingerprint, or use an admin connection "
        "profile.\n\nDoes it match?");
    if (!shell_.dialogs().ask_yes_no(shell_.root(), QStringLiteral("Verify server identity once"),
                                     question))
        return;
    try {
        // Pinning comes before the second login() call, which decides by whether the certificate
        // file exists. A failure here ends the attempt with nothing sent.
        onboarding::remember_certificate(address, pem);
    } catch (const std::exception& refused) {
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(refused.what()));
        return;
    }
    login();
}

void App::sign_in(const std::string& address, const std::filesystem::path& cert) {
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(address, cert);
    } catch (const std::exception& refused) {
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(refused.what()));
        return;
    }
    // The fields are read here and copied into the task, so the background step does not touch the
    // form and later typing does not alter the request.
    const std::string name = typed_username(username);
    const std::string secret = password.get().toStdString();
    if (name.empty() || secret.empty()) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Enter your username and password."));
        return;
    }
    // Ticking the box is not enough: remember_in_force() must agree too. The result goes to the
    // server and also decides whether signed_in() stores a record.
    const bool keep = remember.get() && remember_in_force();
    shell_.set_login_busy(true);
    set_login_enabled(false);
    shell_.set_status("Connecting securely…");
    shell_.task(
        [connection, name, secret, keep] {
            json reply = identity_reply(connection->api(
                "/login", json{{"username", name}, {"password", secret}, {"remember", keep}}));
            // Checked while still in the background step, so signed_in() is not reached with an
            // empty token.
            if (text_key(reply, "token").empty())
                throw InvalidValue("The server's sign-in reply holds no session token");
            return reply;
        },
        [this, connection, keep, address, cert](const json& reply) {
            signed_in(connection, reply, keep, address, cert);
        });
}

void App::signed_in(const std::shared_ptr<Connection>& connection, const json& reply, bool keep,
                    const std::string& address, const std::filesystem::path& cert) {
    // The token goes onto the connection first, since the chat and the poll loop started by
    // connected() use this same object.
    connection->set_token(text_key(reply, "token"));
    connection->set_timeout(SIGNED_IN_TIMEOUT);
    try {
        save_preferences();
    } catch (const std::exception& failure) {
        // The session is valid on the server; losing the form's values is no reason to drop it.
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(failure.what()));
    }
    if (keep) {
        try {
            // The record holds the username as the server returned it, and the fingerprint of the
            // certificate pinned now, which restore_session() compares before using the token. If
            // saving fails, the user is warned and the sign-in continues.
            onboarding::save_session(
                {address, text_key(reply, "username"), text_key(reply, "token"),
                 onboarding::fingerprint(pinned_text(cert))},
                session_protection());
        } catch (const std::exception& failure) {
            shell_.dialogs().warning(shell_.root(), QStringLiteral("Remember me unavailable"),
                                     QString::fromUtf8(failure.what()));
        }
    } else {
        // Without the tick an earlier record is removed as well, or the next start would restore a
        // session the user chose not to keep.
        try {
            onboarding::forget_session();
        } catch (...) {
            // A record that cannot be deleted now is found and checked at the next start.
        }
    }
    connected(connection, reply);
}

// Common end of a password sign-in and a restored session. It first retires the earlier session,
// then fills in the new identity, and builds the chat and starts polling last, when that state is
// complete.
void App::connected(std::shared_ptr<Connection> connection, const json& reply) {
    stop->set();  // a poll loop of an earlier session ends
    if (lan_engine) lan_engine->active = false;
    mode = "online";
    messages.clear();
    group_rows.clear();
    target.reset();
    people_labels.reset();
    conn = connection;
    me = text_key(reply, "username");
    online_conn = connection;
    display_name = text_key(reply, "display_name");
    // An empty or missing display name falls back to the username, and an empty role to "user".
    if (display_name.empty()) display_name = me;
    role = text_key(reply, "role");
    if (role.empty()) role = "user";
    // Emptied by the program, not typed: it must not count as the user typing.
    filling_login_ = true;
    password.set(QString());
    filling_login_ = false;
    shell_.set_login_busy(false);
    logged_in = true;
    // A new signal replaces the old one instead of being cleared: an earlier poll loop holds its
    // own pointer to the old signal, which stays set and still ends it.
    stop = std::make_shared<StopSignal>();
    build_chat();
    close_voice();
    start_voice();
    notifier_.start_tray();

    PollHooks hooks;
    // The hook carries its connection, so session_expired() is told which session ended, even if
    // another has begun since.
    hooks.expired = [this, connection] { session_expired(connection); };
    // The loop gets copies of the shared pointers, so it keeps its connection and signal even
    // after `conn` and `stop` are replaced.
    run_in_background(
        shell_.events(),
        [connection, stop = stop, events = shell_.events(), times = shell_.services().session_times,
         hooks = std::move(hooks)] { poll(connection, stop, events, times, hooks); },
        nothing, nothing);
}

void App::restore_session() {
    if (logged_in || shell_.login_busy()) return;
    std::shared_ptr<Connection> connection;
    try {
        const auto record = onboarding::load_session(session_protection());
        if (!record) return;
        // A session of another server than the one shown is kept but not tried.
        if (onboarding::canonical_url(url.get().toStdString()) != record->server) return;
        const auto cert = onboarding::trust_path(record->server);
        // The token is bound to the certificate it was saved with. If the pinned file now gives
        // another fingerprint, the exception drops the record before the token is put on a
        // connection.
        if (onboarding::fingerprint(pinned_text(cert)) != record->fingerprint)
            throw InvalidValue("The saved server identity changed");
        connection = std::make_shared<Connection>(record->server, cert);
        connection->set_token(record->token);
        connection->set_timeout(RESTORE_TIMEOUT);
    } catch (...) {
        // Unreadable, for another user, or for a certificate no longer pinned: the user
        // simply signs in again.
        try {
            onboarding::forget_session();
        } catch (...) {
        }
        return;
    }
    shell_.set_login_busy(true);
    set_login_enabled(false);
    // Marks this attempt as the current one while `conn` stays unchanged. restored() compares
    // against both, and a sign-out that clears this pointer makes a late reply count for nothing.
    online_conn = connection;
    shell_.set_status("Restoring your protected session…");
    // Only an authentication failure counts as an expired session; other failures keep the record
    // and lead to a retry.
    run_in_background(
        shell_.events(), [connection] { return identity_reply(connection->api("/me")); },
        [this, connection](const json& reply) { restored(connection, reply); },
        [this](const Failure& failure) { restore_failed(failure.is<AuthenticationError>()); });
}

void App::restored(const std::shared_ptr<Connection>& connection, const json& reply) {
    // Only while this is still the kept connection and no session runs on it already: a
    // sign-in or sign-out in the meantime decided otherwise.
    if (online_conn != connection || conn == connection) return;
    connected(connection, reply);
}

void App::restore_failed(bool expired) {
    if (logged_in) return;  // the user entered LAN mode meanwhile
    // Unlocks the form during the wait, so the user can sign in by password; the timer below
    // checks for that before trying again.
    shell_.set_login_busy(false);
    set_login_enabled(true);
    if (expired) {
        online_conn.reset();
        try {
            onboarding::forget_session();
        } catch (...) {
        }
        shell_.set_status("Session expired or revoked. Sign in again.");
        return;
    }
    shell_.set_status("Server unavailable. Retrying saved connection in 10 seconds…");
    if (auto_lan && lan_engine) enter_lan();
    // Each unreachable attempt arms one further try, so retries go on until a session or LAN mode
    // runs, a sign-in is under way, or the record is gone.
    shell_.arm(
        RESTORE_RETRY_MS,
        [this] {
            // Tested when the timer fires, because the state may have changed during the ten
            // seconds.
            if (!logged_in && !shell_.login_busy()) restore_session();
        },
        "restore_session");
}

// With `revoke` the server is told to end the session too, and a running transfer blocks the
// sign-out. Without it the local session ends at once, even during a transfer, and no request is
// sent.
void App::signout(bool revoke) {
    if (shell_.worker_busy() && revoke) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("Elmavor"),
            QStringLiteral("Finish the current transfer before signing out."));
        return;
    }
    close_voice();
    // Takes the connection out of the shared state at once but keeps it alive, as the "/logout"
    // request at the end still needs it.
    const auto aside = std::exchange(conn, nullptr);
    stop->set();
    try {
        onboarding::forget_session();
    } catch (...) {
    }
    logged_in = false;
    mode.reset();
    online_conn.reset();
    // Keeps a restore that fails later from entering LAN mode by itself after the user signed out.
    auto_lan = false;
    if (lan_engine) lan_engine->active = false;
    messages.clear();
    target = "*";
    people_labels.reset();
    pending_send.reset();
    shell_.set_worker_busy(false);
    build_login();
    shell_.set_status("Signed out. Your server connection is remembered.");
    // Sent after the login form is back, in the background, so a slow or absent server does not
    // hold up the sign-out.
    if (revoke && aside)
        run_in_background(
            shell_.events(), [aside] { logout(aside); }, nothing, nothing);
}

void App::logout(const std::shared_ptr<Connection>& connection) {
    try {
        connection->api("/logout", json::object());
    } catch (...) {
        // Signed out locally either way.
    }
}

void App::save_preferences() {
    // Starts from the stored settings and replaces three keys, so the others survive. An address
    // that canonical_url() refuses throws before anything is written, and signed_in() reports it
    // and carries on.
    auto saved = onboarding::settings();
    saved["server"] = onboarding::canonical_url(url.get().toStdString());
    saved["username"] = typed_username(username);
    saved["remember"] = remember.get();
    onboarding::save_settings(saved);
}

}  // namespace elmavor::app
