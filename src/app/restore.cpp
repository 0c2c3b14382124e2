// The remembered session: tried at start without a password, and its failures.

#include "background.h"
#include "elmavor/core/errors.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/server_client/connection.h"
#include "login_window.h"
#include "online_session.h"
#include "shell.h"

namespace elmavor::app {
namespace {

constexpr auto RESTORE_TIMEOUT = std::chrono::seconds(5);
constexpr int RESTORE_RETRY_MS = 10000;

}  // namespace

void OnlineSession::restore_session() {
    if (chat_.logged_in() || shell_.login_busy()) return;
    std::shared_ptr<Connection> connection;
    try {
        const auto record = onboarding::load_session(protection());
        if (!record) return;
        // A session of another server than the one shown is kept but not tried.
        if (onboarding::canonical_url(login_.url().get().toStdString()) != record->server) return;
        const auto cert = onboarding::trust_path(record->server);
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
    login_.set_busy(true);
    online_conn_ = connection;
    shell_.set_status("Restoring your protected session…");
    run_in_background(
        shell_.events(), [connection] { return identity_reply(connection->api("/me")); },
        [this, connection](const nlohmann::json& reply) { restored(connection, reply); },
        [this](const Failure& failure) { restore_failed(failure.is<AuthenticationError>()); });
}

void OnlineSession::restored(const std::shared_ptr<Connection>& connection,
                             const nlohmann::json& reply) {
    // Only while this is still the kept connection and no session runs on it already: a
    // sign-in or sign-out in the meantime decided otherwise.
    if (online_conn_ != connection || conn_ == connection) return;
    hooks_.connected(connection, reply);
}

void OnlineSession::restore_failed(bool expired) {
    if (chat_.logged_in()) return;  // the user entered LAN mode meanwhile
    login_.set_busy(false);
    if (expired) {
        online_conn_.reset();
        try {
            onboarding::forget_session();
        } catch (...) {
        }
        shell_.set_status("Session expired or revoked. Sign in again.");
        return;
    }
    shell_.set_status("Server unavailable. Retrying saved connection in 10 seconds…");
    hooks_.unreachable();
    shell_.arm(
        RESTORE_RETRY_MS,
        [this] {
            if (!chat_.logged_in() && !shell_.login_busy()) restore_session();
        },
        "restore_session");
}

}  // namespace elmavor::app
