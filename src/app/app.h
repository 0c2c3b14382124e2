#pragma once
// The application object: owns the main window's contents and every piece of UI state. Only
// the UI thread touches it; background work reaches it through the event queue. What every
// part shares lives in the Shell; the tray and notifications in the Notifier. The
// operations are spread over files by subsystem: start-up and events (startup.cpp), the login
// window (login_window.cpp, login_flows.cpp), the chat window (chat_window.cpp, people.cpp,
// conversation.cpp, sending.cpp, chat_actions.cpp), the online session (session.cpp: sign-in,
// restore, sign-out; poll.cpp: the poll loop and its replies), modes (modes.cpp) and exit
// (tray_exit.cpp).

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "background.h"
#include "composer.h"
#include "conversation_view.h"
#include "dialogs.h"
#include "elmavor/core/event_queue.h"
#include "elmavor/core/stop_signal.h"
#include "message_map.h"
#include "notifier.h"
#include "observable.h"
#include "scheduler.h"
#include "shell.h"
#include "view_rules.h"

namespace elmavor::lan {
class Engine;
}

namespace elmavor::app {

struct PendingSend {
    std::string target;
    std::string text;
    std::string nonce;
};

class App {
public:
    App(QMainWindow* root, AppServices services);
    ~App();

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() { return shell_; }
    Notifier& notifier() { return notifier_; }

    // --- start-up and events ---
    void dispatch_event(Event& event);
    void drain();

    // --- the login window ---
    void build_login();
    void open_admin();
    void login();
    void import_profile(std::optional<std::filesystem::path> path = std::nullopt);
    void restore_session();
    void restore_failed(bool expired);
    // Starts the online session with a signed-in connection and the reply of "/login" or
    // "/me" (which must name the user).
    void connected(std::shared_ptr<Connection> connection, const nlohmann::json& reply);
    // Writes "server", "username" and "remember" from the login form into the settings.
    void save_preferences();
    // "/logout" on `connection`, ignoring any failure. Blocks: never on the UI thread.
    static void logout(const std::shared_ptr<Connection>& connection);
    void registration_dialog();
    void check_updates();

    // --- the chat window ---
    void build_chat();
    void render_people();
    void select();
    void update_heading();
    void render();
    void send();
    Record chosen() const;
    void attachments(const std::vector<std::filesystem::path>& paths = {});
    void folder();
    void drop_files(const QStringList& paths);
    void receive();
    void reject();
    void receive_multiple();
    void voice_call();
    void open_history();
    void signout(bool revoke = true);

    // --- modes ---
    void lan_ready(std::shared_ptr<lan::Engine> engine);
    void fallback_lan();
    void enter_lan();
    void lan_tick();
    void probe_online();
    void online_login();
    void apply_poll(const nlohmann::json& reply, bool notify,
                    const std::shared_ptr<Connection>& from);

    // --- exit ---
    void quit();

    // --- state (names as the rest of the program uses them) ---
    bool quitting = false;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    MessageMap messages;
    std::vector<nlohmann::json> group_rows;
    std::vector<nlohmann::json> user_rows;
    Target target = "*";
    std::optional<PendingSend> pending_send;
    std::shared_ptr<Connection> conn;
    bool logged_in = false;
    std::optional<std::string> mode;
    std::shared_ptr<lan::Engine> lan_engine;
    std::shared_ptr<Connection> online_conn;
    bool auto_lan = true;
    std::string me;
    std::string display_name;
    std::string role;
    std::optional<std::vector<PeopleRow>> people_labels;
    std::vector<std::string> keys;
    std::vector<Record> file_rows;
    // The login form.
    TextValue url;
    TextValue username;
    TextValue password;
    BoolValue remember{false};
    QPointer<QPushButton> login_button;
    // The chat window.
    QPointer<QTreeWidget> people;
    TextValue search;
    QPointer<QComboBox> group_filter;
    TextValue heading;
    QPointer<ConversationView> history;
    QPointer<Composer> message;
    QPointer<QComboBox> offers;
    QPointer<QProgressBar> progress_bar;

    // Closes the call control client and the call window.
    void close_voice();
    // Makes the call control client of the online session for `conn` and `me`.
    void start_voice();

private:
    void arm_start_action();
    // Empties the main window and forgets its widgets.
    void clear();
    void not_available(const QString& feature);
    void lan_message(const nlohmann::json& record, bool delivery);
    struct Handler;
    bool remember_in_force() const { return static_cast<bool>(shell_.services().protection); }
    std::function<std::string(std::string_view, bool)> session_protection() const;
    void sign_in(const std::string& address, const std::filesystem::path& cert);
    void confirm_identity(const std::string& address, const std::string& pem,
                          const std::string& fingerprint);
    void signed_in(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply,
                   bool remember, const std::string& address, const std::filesystem::path& cert);
    void restored(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply);
    void session_expired(const std::shared_ptr<Connection>& from);
    void switch_online(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply);
    void arm_probe();
    bool composer_blank() const;
    void set_login_enabled(bool enabled);
    // Each entry into LAN mode starts one probe chain; a chain of an earlier visit ends.
    int probe_chain_ = 0;
    bool filling_login_ = false;
    bool draining_ = false;
    Shell shell_;
    Notifier notifier_;
};

}  // namespace elmavor::app
