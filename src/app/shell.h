#pragma once
// What every window and mode of the program shares: the main window, the program's
// surroundings, its timers, the road of background results to the UI thread, the status
// line and the two guards of user-started work. The App owns the one Shell and hands it to
// each of its collaborators. Only the UI thread uses it, apart from `events()` and
// `progress`, which any thread may.

#include <QImage>
#include <QMainWindow>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "background.h"
#include "call_services.h"
#include "dialogs.h"
#include "elmavor/core/event_queue.h"
#include "observable.h"
#include "poll_loop.h"
#include "scheduler.h"
#include "tray.h"

namespace elmavor::lan {
class Engine;
}

namespace elmavor::app {

// Makes and starts the LAN engine; runs on a background thread and fails with the reason.
using EngineStarter =
    std::function<std::shared_ptr<lan::Engine>(const std::shared_ptr<EventQueue>& events)>;

// What the program needs from its surroundings. The program passes the real ones; tests pass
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
    // The sound devices, cameras and bell of calls; empty for the system's own.
    CallServices calls;
};

class Shell {
public:
    // Sets up the main window (title, sizes, background, icon), the program's look and the
    // images; builds no content.
    Shell(QMainWindow* root, AppServices services);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    QMainWindow* root() const { return root_; }
    const AppServices& services() const { return services_; }
    // Every box and chooser goes through here; while one is open the event pump waits.
    CountingDialogs& dialogs() { return dialogs_; }

    // --- timers and UI entry points ---
    // The context of every timer and connection that calls into the program: destroyed
    // with the Shell, so nothing armed or connected can reach a gone window or mode.
    QObject* guard() const { return guard_.get(); }
    // Every timer goes through here (see Scheduler); `what` names the step.
    void arm(int ms, std::function<void()> action, std::string what);
    // A UI entry point (button, key, timer) that fails is recorded as "ui:{what}" and
    // reported on the status line, as the event pump does for events, instead of ending
    // the program.
    template <class Fn>
    std::function<void()> guarded(std::string what, Fn fn) {
        return
            [this, what = std::move(what), fn = std::move(fn)]() mutable { run_guarded(what, fn); };
    }
    void run_guarded(const std::string& what, const std::function<void()>& fn);
    // After a failed handler: both busy flags cleared, the status line says so.
    void recover();

    // --- the road to the UI thread ---
    // Shared with the LAN engine and background threads, which may outlive a window.
    const std::shared_ptr<EventQueue>& events() const { return events_; }
    // Runs `fn` on a new background thread. Its result comes back as a "callback" that calls
    // `success(result)`; a failure comes back as an "error" with its message. The caller
    // sets and clears its own busy flags.
    template <class Fn, class Success>
    void task(Fn fn, Success success) {
        run_in_background(events_, std::move(fn), std::move(success));
    }
    template <class Fn>
    void task(Fn fn) {
        task(std::move(fn), nothing);
    }
    // Any thread: the one progress report of every transfer, a "progress" event of
    // done × 100 ÷ total as a whole percent.
    void progress(std::int64_t done, std::int64_t total) const;

    // --- what the windows share ---
    TextValue& status() { return status_; }
    // Sets the status line from UTF-8 text.
    void set_status(const std::string& text);
    // One user-started operation at a time (sending, a transfer, an update check).
    bool worker_busy() const { return worker_busy_; }
    void set_worker_busy(bool busy) { worker_busy_ = busy; }
    // A sign-in, identity check or session restore runs.
    bool login_busy() const { return login_busy_; }
    void set_login_busy(bool busy) { login_busy_ = busy; }

    // --- the main window's contents ---
    // "logo", "wordmark" and "app_icon", those that loaded.
    const std::map<std::string, QImage>& images() const { return images_; }
    // The brand block inside `parent`: logo, wordmark and name; the caller places it.
    QWidget* brand(QWidget* parent) const;
    // Empties the main window, the secondary windows over it included. Deletion waits for
    // the event loop, so a button may replace its own window.
    void clear();
    // Deletes every window at once, at the program's end: their buttons call into objects
    // about to go.
    void close_windows();

private:
    void load_images();

    QMainWindow* root_;
    AppServices services_;
    CountingDialogs dialogs_;
    std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::map<std::string, QImage> images_;
    TextValue status_{QStringLiteral("Welcome to Elmavor")};
    bool worker_busy_ = false;
    bool login_busy_ = false;
};

}  // namespace elmavor::app
