#pragma once
// The application object: the facade over the program's windows and modes. It owns one of
// each collaborator, wires their buttons and hooks to one another, carries out the mode
// changes that involve several of them, and runs the event pump that brings background
// results to the UI thread. Only the UI thread touches it.
//
//   Shell          what every part shares: main window, services, timers, event road, status
//   Notifier       tray icon, pop-ups, Mute
//   LoginWindow    the login form
//   ChatWindow     people list, conversation, composer, offers, progress
//   OnlineSession  sign-in, remembered session, the running session and its poll loop, probe
//   LanMode        the LAN engine, the automatic fallback, the peer list, LAN events
//   ProfileImport  the administrator's connection profile: pins, login form, settings
//   RegistrationDialog  the request for an account, checked and sent for approval
//   UpdateCheck    the check for a newer client and its verified download
//   CallWindow     the session's call control client and the call window
//
// Files: app.cpp (start-up), event_pump.cpp, modes.cpp (connected, enter_lan, online_login,
// signout), exit.cpp, history_updates.cpp (the update check and the history viewer),
// transfer_buttons.cpp (files and folders).

#include <QMainWindow>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "call_window.h"
#include "chat_window.h"
#include "elmavor/core/event_queue.h"
#include "lan_mode.h"
#include "login_window.h"
#include "notifier.h"
#include "online_session.h"
#include "profile_import.h"
#include "registration_dialog.h"
#include "shell.h"
#include "update_check.h"

namespace elmavor::app {

class App {
public:
    // The start-up: the login window, the event pump, the LAN engine's start on a background
    // thread, the LAN fallback and the profile import or session restore, each armed.
    App(QMainWindow* root, AppServices services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() { return shell_; }
    Notifier& notifier() { return notifier_; }
    LoginWindow& login_window() { return login_; }
    ChatWindow& chat_window() { return chat_; }
    OnlineSession& session() { return session_; }
    LanMode& lan() { return lan_; }
    ProfileImport& profile_import() { return profile_import_; }
    RegistrationDialog& registration() { return registration_; }
    CallWindow& call_window() { return call_; }

    // --- the event pump (event_pump.cpp) ---
    // Handles one event on the UI thread.
    void dispatch_event(Event& event);
    // Every 100 ms: at most 100 events, none while a modal box is open.
    void drain();

    // --- mode changes (modes.cpp) ---
    // Starts the online session with a signed-in connection and the reply of "/login" or
    // "/me" (which must name the user).
    void connected(std::shared_ptr<Connection> connection, const nlohmann::json& reply);
    // Enters LAN mode once the stored history has been read off the UI thread; a store that
    // cannot be read leaves the program where it was.
    void enter_lan();
    // Leaves LAN mode for the login window.
    void online_login();
    // Back to the login window; with `revoke` the server is told ("/logout").
    void signout(bool revoke = true);

    // --- exit (exit.cpp) ---
    void quit();
    bool quitting() const { return quitting_; }
    // Waits up to `bound` for the clean-up thread that quit started; true once it has ended
    // (or when none was started).
    bool wait_for_clean_up(std::chrono::milliseconds bound) const;

    // --- the update check and the history viewer (history_updates.cpp) ---
    void check_updates();
    void open_history();

    // --- onboarding (ProfileImport, RegistrationDialog) ---
    // Imports a connection profile: `path`, or the file the user chooses.
    void import_profile(std::optional<std::filesystem::path> path = std::nullopt);
    // Opens the registration dialog; the automatic switch to LAN mode ends with it.
    void registration_dialog();

    // --- calls (the call window carries them out) ---
    void voice_call() { call_.voice_call(); }
    void voice_event(const nlohmann::json& record) { call_.voice_event(record); }
    // Closes the call control client and the call window.
    void close_voice() { call_.close_voice(); }
    // Makes the call control client of the online session.
    void start_voice() { call_.start_voice(); }

    // --- files and folders (transfer_buttons.cpp) ---
    // Opens the send window for the selected person with `paths`.
    void attachments(const std::vector<std::filesystem::path>& paths = {});
    void folder();
    void drop_files(const QStringList& paths);
    // Sends every item to `target` on a worker thread; a summary when all are done.
    void upload_many(const std::vector<std::filesystem::path>& items, const std::string& target);
    void receive();
    void reject();
    void receive_multiple();
    // Saves the offers `rows` into `directory` on a worker thread; a summary when done.
    void download_many(const std::vector<Record>& rows, const std::filesystem::path& directory);

private:
    struct Handler;
    LoginActions login_actions();
    ChatActions chat_actions();
    SessionHooks session_hooks();
    void arm_start_action();
    void lan_entered(std::vector<Record> records);

    Shell shell_;
    Notifier notifier_;
    LoginWindow login_;
    ChatWindow chat_;
    OnlineSession session_;
    LanMode lan_;
    ProfileImport profile_import_;
    RegistrationDialog registration_;
    UpdateCheck updates_{shell_, session_};
    CallWindow call_;
    bool quitting_ = false;
    bool draining_ = false;
    // Set once the exit clean-up has ended.
    std::shared_ptr<const StopSignal> cleaned_up_;
};

// Ends the process once the window's event loop is over: waits up to EXIT_WAIT for the exit
// clean-up (so that "/logout" reaches the server), then leaves at once. Background threads
// may still hold the engine and connections, so nothing is torn down under them.
inline constexpr std::chrono::seconds EXIT_WAIT{3};
[[noreturn]] void end_process(const App& app, int code);

}  // namespace elmavor::app
