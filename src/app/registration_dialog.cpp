/*
 * Builds the account registration window and runs its two network actions, a connection check and
 * the submission. Both validate the form on the UI thread, do their requests in the background and
 * report in the status line, if the dialog they started from is still open. A submission to a
 * server without a pinned certificate first fetches its identity and asks the user to compare the
 * fingerprint; a yes pins it and starts the submission over. Once the server accepts the request,
 * the login form is filled in and the dialog closes.
 */
#include "registration_dialog.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "background.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/utf8.h"
#include "elmavor/onboarding/accounts.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/server_client/connection.h"
#include "login_window.h"
#include "shell.h"
#include "style.h"

namespace elmavor::app {
namespace {

using nlohmann::json;
using server_client::Connection;

constexpr std::size_t SHORTEST_PASSWORD = 12;
constexpr std::size_t LONGEST_PASSWORD = 256;

// Begins with its own separator because it is appended to a failure's message.
const char* const CHECK_HINT = " · Check current public address and TCP 24444 forwarding.";

std::string text(const QLineEdit* edit) {
    return edit ? edit->text().toStdString() : std::string();
}

// A text setting, or empty when it is missing or not text.
QString setting(const json& saved, const char* key) {
    // find() returns end() for JSON that is not an object, so that case reads as empty too.
    const auto it = saved.find(key);
    return it != saved.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                : QString();
}

// What "/health" calls its version, as text.
std::string version_of(const json& health) {
    const auto it = health.find("version");
    if (it == health.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string reply_message(const json& reply) {
    const auto it = reply.is_object() ? reply.find("message") : reply.end();
    if (it == reply.end()) return {};
    // A string is taken out directly because dump() would put quotes around it; a number such as 3
    // becomes "3".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool pinned(const std::filesystem::path& trust) {
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined counts as not pinned and leads to the fingerprint steps.
    std::error_code missing;
    return std::filesystem::exists(trust, missing);
}

// A connection to `address` trusting `trust`, or none after `failed` was told why.
template <class Failed>
std::shared_ptr<Connection> connection_to(const std::string& address,
                                          const std::filesystem::path& trust,
                                          const Failed& failed) {
    try {
        return std::make_shared<Connection>(address, trust);
    } catch (const std::exception& refused) {
        // Called at once on the caller's thread, so a refused address or trust file restores the
        // button the same way a failed request does. The exception goes along so that its type can
        // still be tested.
        failed(Failure{refused.what(), std::current_exception()});
        return nullptr;
    }
}

}  // namespace

RegistrationDialog::RegistrationDialog(Shell& shell, LoginWindow& login)
    : shell_(shell), login_(login) {}

QDialog* RegistrationDialog::window() const {
    // Qt deletes a closed dialog a little later, so the pointer may outlive the closing; the
    // visibility test makes the dialog count as gone at once.
    return window_ && window_->isVisible() ? window_.data() : nullptr;
}

bool RegistrationDialog::still_open(const QPointer<QDialog>& dialog) const {
    // The comparison matters when the user closes the dialog during a request and opens another:
    // the late result must not write into the new form or enable its buttons.
    return dialog && dialog == window_ && dialog->isVisible();
}

// Returns false when a sign-in is running, and true when the window is up, whether newly built or
// merely raised.
bool RegistrationDialog::open() {
    if (shell_.login_busy()) return false;
    if (QDialog* shown = window()) {
        shown->raise();
        shown->activateWindow();
        return true;
    }
    auto* dialog = new QDialog(shell_.root());
    // Also applies to accept(), so a finished registration frees the dialog and its widgets
    // without a delete here.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Elmavor · Register for admin approval"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setProperty(SURFACE, CARD);
    auto* grid = new QGridLayout(dialog);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);

    auto* heading = new QLabel(QStringLiteral("Create your account"), dialog);
    heading->setFont(ui_font(20, true));
    grid->addWidget(heading, 0, 0, 1, 2);
    grid->addWidget(
        new QLabel(QStringLiteral("Your account stays pending until an administrator approves it."),
                   dialog),
        1, 0, 1, 2);

    // A label with its entry in the row below.
    const auto field = [&](const QString& caption, int row, int column, const char* name) {
        grid->addWidget(new QLabel(caption, dialog), row, column);
        auto* edit = new QLineEdit(dialog);
        edit->setObjectName(QString::fromLatin1(name));
        // Room for about 26 average characters in the field's own font: at 7 pixels each, at least
        // 7 × 26 + 22 = 204 pixels.
        edit->setMinimumWidth(QFontMetrics(edit->font()).averageCharWidth() * 26 + 22);
        grid->addWidget(edit, row + 1, column);
        return edit;
    };
    // Rows go up in twos because a field fills `row` and `row + 1`; the last pair ends at row 9,
    // so the checkbox starts at 10.
    first_name_ = field(QStringLiteral("First Name"), 2, 0, "first_name");
    last_name_ = field(QStringLiteral("Last Name"), 2, 1, "last_name");
    email_ = field(QStringLiteral("Email (optional)"), 4, 0, "email");
    mobile_ = field(QStringLiteral("Mobile (optional)"), 4, 1, "mobile");
    username_ = field(QStringLiteral("Username"), 6, 0, "username");
    address_ = field(QStringLiteral("Registration server URL"), 6, 1, "address");
    password_ = field(QStringLiteral("Password (12+ characters)"), 8, 0, "password");
    confirm_ = field(QStringLiteral("Confirm Password"), 8, 1, "confirm");
    password_->setEchoMode(QLineEdit::Password);
    confirm_->setEchoMode(QLineEdit::Password);

    const auto saved = onboarding::settings();
    const QString public_server = setting(saved, "public_server");
    address_->setText(public_server.isEmpty() ? login_.url().get() : public_server);

    internet_ =
        new QCheckBox(QStringLiteral("Internet registration — public IP / DNS required"), dialog);
    internet_->setObjectName(QStringLiteral("internet"));
    // Ticked when the address above came from the saved public server. The tick also selects the
    // address check, so an address taken from the login form starts out under the general one.
    internet_->setChecked(!public_server.isEmpty());
    grid->addWidget(internet_, 10, 0, 1, 2);

    auto* notice = new QLabel(
        QStringLiteral("Login/registration shares PC name, OS, architecture, CPU/RAM and "
                       "connection IP\nwith your administrator. Internet account approval does "
                       "not restrict login-free LAN mode."),
        dialog);
    notice->setFont(ui_font(9));
    notice->setStyleSheet(QStringLiteral("color: #647e93;"));
    grid->addWidget(notice, 11, 0, 1, 2);

    status_ = new QLabel(dialog);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    // The window follows the size of its contents, so without a limit a long message would stretch
    // it sideways.
    status_->setMaximumWidth(520);
    // Messages can carry the server's words, such as its version, and QLabel would by default
    // render text that looks like markup.
    status_->setTextFormat(Qt::PlainText);
    grid->addWidget(status_, 12, 0, 1, 2);

    check_ = new QPushButton(QStringLiteral("Check connection"), dialog);
    check_->setObjectName(QStringLiteral("check"));
    submit_ = new QPushButton(QStringLiteral("Submit for approval"), dialog);
    submit_->setObjectName(QStringLiteral("submit"));
    style_class(submit_, "primary");
    grid->addWidget(check_, 13, 0);
    grid->addWidget(submit_, 13, 1);
    QObject::connect(check_, &QPushButton::clicked, shell_.guard(),
                     shell_.guarded("check_connection", [this] { check_connection(); }));
    QObject::connect(submit_, &QPushButton::clicked, shell_.guard(),
                     shell_.guarded("submit_registration", [this] { submit(); }));

    // From here on results for an earlier dialog fail still_open().
    window_ = dialog;
    // show() returns at once, unlike exec(); the modality set above is what keeps the user out of
    // the other windows.
    dialog->show();
    return true;
}

std::string RegistrationDialog::registration_address() const {
    const std::string typed = text(address_);
    // Both callers run this inside a try block and show the message of whatever it throws.
    return internet_ && internet_->isChecked() ? onboarding::public_url(typed)
                                               : onboarding::canonical_url(typed);
}

void RegistrationDialog::show_status(const QString& message) {
    if (status_) status_->setText(message);
}

void RegistrationDialog::check_connection() {
    if (!window()) return;
    std::string address;
    std::filesystem::path trust;
    try {
        address = registration_address();
        trust = onboarding::trust_path(address);
    } catch (const std::exception& refused) {
        show_status(QString::fromUtf8(refused.what()));
        return;
    }
    show_status(QStringLiteral("Checking connection…"));
    // Stays disabled until `done` runs, so a second check cannot start from this dialog while one
    // is out.
    check_->setEnabled(false);
    // Captured by value: window_ may point to another dialog by the time the result arrives.
    const QPointer<QDialog> dialog = window_;
    const auto done = [this, dialog](const std::string& result) {
        if (!still_open(dialog)) return;
        show_status(QString::fromStdString(result));
        check_->setEnabled(true);
    };
    // Failures end in `done` as well, so the button comes back on either outcome.
    const auto failed = [done](const Failure& failure) { done(failure.message + CHECK_HINT); };
    if (pinned(trust)) {
        const auto connection = connection_to(address, trust, failed);
        // `failed` has already shown the reason and enabled the button.
        if (!connection) return;
        run_in_background(
            shell_.events(),
            [connection] {
                return "Elmavor " + version_of(connection->check_service()) +
                       " reachable. Registration endpoint ready.";
            },
            done, failed);
    } else {
        // Nothing is pinned here: the fingerprint is only shown.
        run_in_background(
            shell_.events(),
            [address] {
                return "TLS reachable. Verify/import this server identity before registering. "
                       "SHA256: " +
                       onboarding::fingerprint(onboarding::fetch_identity(address));
            },
            done, failed);
    }
}

void RegistrationDialog::submit() {
    if (!window()) return;
    // Copied here because widgets may be read only on the UI thread, and the request is sent from
    // another.
    const std::string first_name = text(first_name_), last_name = text(last_name_),
                      email = text(email_), mobile = text(mobile_), username = text(username_),
                      password = text(password_);
    const bool internet = internet_->isChecked();
    std::string address;
    std::filesystem::path trust;
    try {
        // These two calls matter for what they throw; nothing they return is used, so the request
        // carries the texts as typed.
        accounts::username(username);
        accounts::profile(json{{"first_name", first_name},
                               {"last_name", last_name},
                               {"email", email},
                               {"mobile", mobile}});
        if (password != text(confirm_)) throw InvalidValue("Passwords do not match");
        const std::size_t length = code_points(password);
        // Both bounds are allowed: a count of 11 is refused, 12 and 256 pass, 257 is refused.
        if (length < SHORTEST_PASSWORD || length > LONGEST_PASSWORD)
            throw InvalidValue("Use a 12–256 character password");
        address = registration_address();
        trust = onboarding::trust_path(address);
    } catch (const std::exception& refused) {
        show_status(QString::fromUtf8(refused.what()));
        return;
    }
    // Disabled only after the local checks, whose early return would otherwise leave it so. It
    // prevents a second submission while one is out.
    submit_->setEnabled(false);
    show_status(QStringLiteral("Connecting…"));
    const QPointer<QDialog> dialog = window_;
    const auto failed = [this, dialog](const Failure& failure) {
        if (!still_open(dialog)) return;
        show_status(QString::fromStdString(failure.message));
        submit_->setEnabled(true);
    };

    if (!pinned(trust)) {
        // First contact: the user compares the fingerprint before any password leaves.
        run_in_background(
            shell_.events(),
            [address] {
                std::string pem = onboarding::fetch_identity(address);
                std::string print = onboarding::fingerprint(pem);
                return std::make_pair(std::move(pem), std::move(print));
            },
            [this, dialog, address](const std::pair<std::string, std::string>& identity) {
                if (!still_open(dialog)) return;
                // Enabled before the question because a no simply returns; after a yes, submit()
                // disables it again.
                submit_->setEnabled(true);
                // Passes on the very certificate whose fingerprint is shown, so what gets pinned
                // is what the user compared, not a second fetch.
                confirm_identity(address, identity.first, identity.second);
            },
            failed);
        return;
    }

    const auto connection = connection_to(address, trust, failed);
    if (!connection) return;
    // ordered_json keeps the fields in this order, where plain json would sort them by key.
    nlohmann::ordered_json request{{"first_name", first_name}, {"last_name", last_name},
                                   {"email", email},           {"mobile", mobile},
                                   {"username", username},     {"password", password}};
    run_in_background(
        shell_.events(),
        [connection, request] {
            // Runs first in the same task: if it throws, the password is not sent.
            connection->check_service();
            return connection->api("/register", request);
        },
        [this, address, username, internet](const json& reply) {
            // Not tied to still_open(): the server has answered even if the dialog was closed
            // meanwhile. The values are those of the submission, not whatever the form holds now.
            registered(address, username, internet, reply);
        },
        failed);
}

void RegistrationDialog::confirm_identity(const std::string& address, const std::string& pem,
                                          const std::string& fingerprint) {
    const QString question = QString::fromStdString(
        "Compare with your administrator before sending registration.\n\n" + address +
        "\nSHA256: " + fingerprint + "\n\nDoes this fingerprint match?");
    // Taken before the question, because the dialog can close or be deleted while the box runs its
    // event loop.
    const QPointer<QDialog> dialog = window_;
    if (!shell_.dialogs().ask_yes_no(dialog, QStringLiteral("Verify server identity"), question))
        return;
    onboarding::remember_certificate(address, pem);
    // Closed while the box was up: the pin stays, nothing is sent.
    if (still_open(dialog)) submit();
}

void RegistrationDialog::registered(const std::string& address, const std::string& username,
                                    bool internet, const json& reply) {
    login_.url().set(QString::fromStdString(address));
    // The login form gets the name trimmed and in lower case, so "Anna" becomes "anna", although
    // the request carried it as typed.
    login_.username().set(QString::fromStdString(username).trimmed().toLower());
    login_.save_preferences();
    if (internet) {
        // Loads the whole settings and changes one entry, so the others survive the save. The next
        // open() then proposes this address and ticks the internet box.
        auto saved = onboarding::settings();
        saved["public_server"] = address;
        onboarding::save_settings(saved);
    }
    // Closed before the message appears, which is why that box has the main window as its parent
    // and not this dialog.
    if (QDialog* shown = window()) shown->accept();
    shell_.dialogs().information(shell_.root(), QStringLiteral("Registration pending"),
                                 QString::fromStdString(reply_message(reply)));
}

}  // namespace elmavor::app
