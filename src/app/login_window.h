#pragma once
// The login window: the main window's first content, from which the user signs in, imports
// a connection profile, opens the web administration, registers, checks for updates or
// enters LAN mode. The form's values outlive the window: `url` stays the server address of
// "Web admin" and of the settings written at sign-in.

#include <QPointer>
#include <functional>
#include <string>

#include "observable.h"

class QPushButton;
class QWidget;

namespace elmavor::app {

class Shell;

// What the window's buttons and fields start; the App wires them.
struct LoginActions {
    std::function<void()> login;
    std::function<void()> import_profile;
    std::function<void()> enter_lan;
    std::function<void()> registration_dialog;
    std::function<void()> check_updates;
    // The user typed into the user name or password field while no sign-in runs; values the
    // program fills in itself do not count.
    std::function<void()> typed;
};

class LoginWindow {
public:
    LoginWindow(Shell& shell, LoginActions actions);
    LoginWindow(const LoginWindow&) = delete;
    LoginWindow& operator=(const LoginWindow&) = delete;

    // Empties the main window and builds the login window with the saved values.
    void build_login();
    // Whether the login window is what the main window shows.
    bool shown() const;

    // --- the form ---
    TextValue& url() { return url_; }
    TextValue& username() { return username_; }
    TextValue& password() { return password_; }
    BoolValue& remember() { return remember_; }
    // The user name as sign-in sends it: blanks removed at both ends, in lower case.
    std::string typed_username() const;
    // Empties the password field as the program does, which is no typing.
    void clear_password();
    // A sign-in, identity check or session restore starts or ends: `login_busy`, and the
    // sign-in button disabled meanwhile.
    void set_busy(bool busy);
    // Writes "server" (canonical), "username" and "remember" into the settings.
    void save_preferences() const;
    // Opens the canonical address of `url` followed by "/admin" in the browser; an address
    // that is refused shows its message instead.
    void open_admin();

private:
    Shell& shell_;
    LoginActions actions_;
    TextValue url_;
    TextValue username_;
    TextValue password_;
    BoolValue remember_{false};
    QPointer<QWidget> page_;
    QPointer<QPushButton> login_button_;
    // Set while the program itself fills the form.
    bool filling_ = false;
};

}  // namespace elmavor::app
