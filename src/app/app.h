#pragma once
// The application object: owns the main window's contents and every piece of UI state. Only
// the UI thread touches it; background work reaches it through the event queue. The
// operations are spread over files by subsystem: start-up and events (startup.cpp), style and
// brand (style.cpp), the login window (login_window.cpp, login_flows.cpp), the chat window
// (chat_window.cpp, people.cpp, conversation.cpp, sending.cpp, chat_actions.cpp), the online
// session (session.cpp: sign-in, restore, sign-out; poll.cpp: the poll loop and its replies),
// modes (modes.cpp) and tray, notifications and exit (tray_exit.cpp).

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
#include "observable.h"
#include "scheduler.h"
#include "session.h"
#include "tray.h"
#include "view_rules.h"

namespace elmavor::lan {
class Engine;
}
namespace elmavor::calls {
class VoiceClient;
}

namespace elmavor::app {

// Makes and starts the LAN engine; runs on a background thread and fails with the reason.
using EngineStarter =
    std::function<std::shared_ptr<lan::Engine>(const std::shared_ptr<EventQueue>& events)>;

// What the App needs from its surroundings. The program passes the real ones; tests pass
// scripted dialogs, a manual scheduler, a fake tray and an engine of their choosing.
struct AppServices {
    Dialogs* dialogs = nullptr;
    Scheduler* scheduler = nullptr;
    TrayFactory make_tray = system_tray;
    EngineStarter start_engine;
    // The command line without the program name.
    std::vector<std::string> arguments;
    // The folder holding the images, the icon and the optional default profile.
    std::filesystem::path assets;
    // Ends the window's event loop once the main window is gone.
    std::function<void()> end_program;
    // Opens an address in the default web browser.
    std::function<void(const QString& url)> open_url;
    // Protects the remembered session for the current user. Empty means the system has no
    // such protection and "Remember me" is never in force; on Windows it defaults to DPAPI.
    std::function<std::string(std::string_view raw, bool decrypt)> protection;
    // The poll loop's waits and clock.
    SessionTimes session_times;
};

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

    // --- start-up and events ---
    // Runs `fn` on a new background thread. Its result comes back as a "callback" that calls
    // `success(result)`; a failure comes back as an "error" with its message.
    template <class Fn, class Success>
    void task(Fn fn, Success success);
    template <class Fn>
    void task(Fn fn) {
        task(std::move(fn), nothing);
    }
    void dispatch_event(Event& event);
    void drain();
    // Any thread: puts ("progress", whole percent).
    void progress(std::int64_t done, std::int64_t total) const;

    // --- style, brand and the login window ---
    void configure_style();
    QWidget* brand(QWidget* parent);
    void clear();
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

    // --- tray, notifications and exit ---
    void start_tray();
    void show();
    void hide();
    void notify(const QString& text);
    void quit();

    // --- state (names as the rest of the program uses them) ---
    QMainWindow* root;
    std::map<std::string, QImage> images;
    bool quitting = false;
    // Shared with the LAN engine and background threads, which may outlive a window.
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    MessageMap messages;
    std::vector<nlohmann::json> group_rows;
    std::vector<nlohmann::json> user_rows;
    Target target = "*";
    std::unique_ptr<TrayIcon> tray;
    bool worker_busy = false;
    std::optional<PendingSend> pending_send;
    std::shared_ptr<Connection> conn;
    bool logged_in = false;
    bool login_busy = false;
    std::optional<std::string> mode;
    std::shared_ptr<lan::Engine> lan_engine;
    std::shared_ptr<calls::VoiceClient> voice;
    QPointer<QWidget> call_window;
    std::optional<std::string> call_id;
    // The call window's state; the call flow fills these.
    std::string call_phase;
    QPointer<QLabel> call_label;
    QPointer<QPushButton> call_accept;
    QPointer<QPushButton> video_button;
    QPointer<QWidget> video_controls;
    std::vector<QImage> video_frames;
    QPointer<QLabel> video_hint;
    std::vector<QImage> video_images;
    QPointer<QLabel> video_local;
    QPointer<QPushButton> video_no;
    QPointer<QPushButton> video_off;
    std::vector<std::string> video_raw;
    QPointer<QLabel> video_remote;
    std::optional<std::string> video_request_id;
    QPointer<QPushButton> video_yes;
    std::shared_ptr<Connection> online_conn;
    bool auto_lan = true;
    BoolValue muted{false};
    TextValue status{QStringLiteral("Welcome to Elmavor")};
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

    // The context of every timer and connection that calls into the App: destroyed with it,
    // so nothing armed or connected can reach a gone App.
    QObject* guard() const { return guard_.get(); }
    // Every timer of the App goes through here (see Scheduler).
    void arm(int ms, std::function<void()> action, std::string what);
    Dialogs& dialogs() { return dialogs_; }
    const AppServices& services() const { return services_; }

    // A UI entry point (button, key, timer) that fails is recorded and reported on the status
    // line, as the event pump does for events, instead of ending the program.
    template <class Fn>
    std::function<void()> guarded(std::string what, Fn fn) {
        return
            [this, what = std::move(what), fn = std::move(fn)]() mutable { run_guarded(what, fn); };
    }
    void run_guarded(const std::string& what, const std::function<void()>& fn);
    // Closes the call control client and the call window.
    void close_voice();
    // Makes the call control client of the online session for `conn` and `me`.
    void start_voice();

    // Sets the status line from UTF-8 text.
    void set_status(const std::string& text);

private:
    void load_images();
    void arm_start_action();
    void notify_popup(const QString& text);
    void not_available(const QString& feature);
    void lan_message(const nlohmann::json& record, bool delivery);
    struct Handler;
    bool remember_in_force() const { return static_cast<bool>(services_.protection); }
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
    std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
    bool filling_login_ = false;
    AppServices services_;
    CountingDialogs dialogs_{*services_.dialogs};
    bool draining_ = false;
};

template <class Fn, class Success>
void App::task(Fn fn, Success success) {
    run_in_background(events, std::move(fn), std::move(success));
}

}  // namespace elmavor::app
