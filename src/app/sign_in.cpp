// Sign-in from the login form, with the one-time fingerprint check of a server met first.

#include "background.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/server_client/connection.h"
#include "login_window.h"
#include "online_session.h"
#include "shell.h"

namespace elmavor::app {
namespace {

using conversation::text_field;
using nlohmann::json;

// Replaces the connection's timeout only once signed in; the login request itself runs with
// whatever the connection was built with.
constexpr auto SIGNED_IN_TIMEOUT = std::chrono::seconds(15);
constexpr std::uintmax_t MAX_PINNED_FILE = 1048576;

// The error box titled "Elmavor" with the failure's own message.
void error_box(Shell& shell, const std::exception& failure) {
    shell.dialogs().error(shell.root(), QStringLiteral("Elmavor"),
                          QString::fromUtf8(failure.what()));
}

}  // namespace

// An unreadable file becomes an exception, which signed_in catches and shows as a warning, so the
// sign-in itself still completes.
std::string OnlineSession::pinned_text(const std::filesystem::path& cert) {
    auto text = read_file(cert, MAX_PINNED_FILE);
    if (!text) throw InvalidValue("The pinned certificate cannot be read");
    return *text;
}

std::function<std::string(std::string_view, bool)> OnlineSession::protection() const {
    if (shell_.services().protection) return shell_.services().protection;
    return [](std::string_view raw, bool decrypt) { return onboarding::protect(raw, decrypt); };
}

bool OnlineSession::remember_in_force() const {
    return static_cast<bool>(shell_.services().protection);
}

// A server with a stored certificate goes straight to sign_in. Another takes a detour through a
// background fetch and confirm_identity, which calls login again once the certificate is stored.
void OnlineSession::login() {
    if (shell_.login_busy()) return;
    std::string address;
    std::filesystem::path cert;
    try {
        address = onboarding::canonical_url(login_.url().get().toStdString());
        cert = onboarding::trust_path(address);
    } catch (const std::exception& failure) {
        error_box(shell_, failure);
        return;
    }
    // With an error_code, exists reports a failed lookup as false instead of throwing, so a path
    // that cannot be checked is treated as first contact.
    std::error_code missing;
    if (std::filesystem::exists(cert, missing)) {
        sign_in(address, cert);
        return;
    }
    // First contact: the user compares the fingerprint before any password leaves.
    login_.set_busy(true);
    shell_.set_status("Checking server identity. No password has been sent.");
    // The worker captures only the address, by value, and touches no widgets; the pair it returns
    // reaches confirm_identity on the UI thread through the event queue.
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

void OnlineSession::confirm_identity(const std::string& address, const std::string& pem,
                                     const std::string& fingerprint) {
    // Cleared before the question opens, so each way out, whether No, a failed save or the new
    // login, starts from an idle form.
    login_.set_busy(false);
    const QString question = QString::fromStdString(
        "Server: " + address + "\n\nSHA256:\n" + fingerprint +
        "\n\nCompare this with your administrator’s fingerprint, or use an admin connection "
        "profile.\n\nDoes it match?");
    if (!shell_.dialogs().ask_yes_no(shell_.root(), QStringLiteral("Verify server identity once"),
                                     question))
        return;
    try {
        onboarding::remember_certificate(address, pem);
    } catch (const std::exception& failure) {
        error_box(shell_, failure);
        return;
    }
    // Starts over rather than calling sign_in: the address is read from the form again, so if it
    // was edited during the check, the new address gets its own trust lookup.
    login();
}

void OnlineSession::sign_in(const std::string& address, const std::filesystem::path& cert) {
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(address, cert);
    } catch (const std::exception& failure) {
        error_box(shell_, failure);
        return;
    }
    // The form values are copied here on the UI thread because the worker below must not read
    // widgets.
    const std::string name = login_.typed_username();
    const std::string secret = login_.password().get().toStdString();
    if (name.empty() || secret.empty()) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Enter your username and password."));
        return;
    }
    // Both the ticked box and a protection function are needed; the result goes to the server in
    // the request and later decides whether signed_in saves or forgets.
    const bool keep = login_.remember().get() && remember_in_force();
    login_.set_busy(true);
    shell_.set_status("Connecting securely…");
    shell_.task(
        [connection, name, secret, keep] {
            json reply = identity_reply(connection->api(
                "/login", json{{"username", name}, {"password", secret}, {"remember", keep}}));
            // Thrown on the background thread, this comes back as an error event, whose handler
            // clears the busy flags and shows the message; signed_in is then not called.
            if (text_field(reply, "token").empty())
                throw InvalidValue("The server's sign-in reply holds no session token");
            return reply;
        },
        [this, connection, keep, address, cert](const json& reply) {
            signed_in(connection, reply, keep, address, cert);
        });
}

void OnlineSession::signed_in(const std::shared_ptr<Connection>& connection, const json& reply,
                              bool keep, const std::string& address,
                              const std::filesystem::path& cert) {
    // The token must be in place before hooks_.connected hands the connection on at the end.
    connection->set_token(text_field(reply, "token"));
    connection->set_timeout(SIGNED_IN_TIMEOUT);
    try {
        login_.save_preferences();
    } catch (const std::exception& failure) {
        // The session is valid on the server; losing the form's values is no reason to drop it.
        error_box(shell_, failure);
    }
    if (keep) {
        try {
            // The fingerprint of the pinned certificate is stored with the token, tying the record
            // to the certificate on disk at this sign-in.
            onboarding::save_session(
                {address, text_field(reply, "username"), text_field(reply, "token"),
                 onboarding::fingerprint(pinned_text(cert))},
                protection());
        } catch (const std::exception& failure) {
            shell_.dialogs().warning(shell_.root(), QStringLiteral("Remember me unavailable"),
                                     QString::fromUtf8(failure.what()));
        }
    } else {
        // Signing in without the option also erases a session remembered earlier.
        try {
            onboarding::forget_session();
        } catch (...) {
            // A record that cannot be deleted now is found and checked at the next start.
        }
    }
    hooks_.connected(connection, reply);
}

}  // namespace elmavor::app
