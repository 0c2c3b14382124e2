#pragma once
// The registration dialog: a new user asks the server for an account, which then waits for
// an administrator's approval. The fields are checked with the same account rules the
// server applies, and no password leaves before the server's certificate is pinned: a server
// met for the first time shows its fingerprint to compare first.
//
// The network work (certificate fetch, service check, the request itself) runs in the
// background. A result that comes back after the dialog was closed is dropped, except a
// registration that went through: that still fills the login form, saves the preferences
// and tells the user.

#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace elmavor::app {

class LoginWindow;
class Shell;

class RegistrationDialog {
public:
    RegistrationDialog(Shell& shell, LoginWindow& login);
    RegistrationDialog(const RegistrationDialog&) = delete;
    RegistrationDialog& operator=(const RegistrationDialog&) = delete;

    // Opens the dialog over the main window, or brings an open one to the front. Returns
    // false, opening nothing, while a sign-in runs.
    bool open();
    // The open dialog, or null.
    QDialog* window() const;

    // The two buttons.
    void check_connection();
    void submit();

private:
    // The address both buttons use: its public form with the Internet box ticked, else its
    // canonical form.
    std::string registration_address() const;
    // Whether `dialog` is still the one open.
    bool still_open(const QPointer<QDialog>& dialog) const;
    void show_status(const QString& text);
    void confirm_identity(const std::string& address, const std::string& pem,
                          const std::string& fingerprint);
    void registered(const std::string& address, const std::string& username, bool internet,
                    const nlohmann::json& reply);

    Shell& shell_;
    LoginWindow& login_;
    QPointer<QDialog> window_;
    QPointer<QLineEdit> first_name_, last_name_, email_, mobile_, username_, password_, confirm_,
        address_;
    QPointer<QCheckBox> internet_;
    QPointer<QLabel> status_;
    QPointer<QPushButton> check_, submit_;
};

}  // namespace elmavor::app
