#pragma once
// Drives an App under the offscreen platform: scripted dialogs, timers fired by hand, a tray
// that records what it was asked, and a fresh application home per test.

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "temp_dir.h"

namespace elmavor::app::testing {

struct Shown {
    std::string kind;  // "information", "warning", "error", "yes_no", "folder", ...
    QString title;
    QString text;
};

// Answers from a script and remembers every box it was asked to show.
class ScriptedDialogs final : public Dialogs {
public:
    std::vector<Shown> shown;
    std::deque<bool> yes_no;
    std::deque<std::optional<std::filesystem::path>> paths;

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
    std::optional<std::filesystem::path> open_file(QWidget*, const QString& title,
                                                   const QString&) override;
    std::vector<std::filesystem::path> open_files(QWidget*, const QString& title,
                                                  const QString&) override;
    std::optional<std::filesystem::path> choose_folder(QWidget*, const QString& title) override;
    // Remembers the proposed name as the box's text.
    std::optional<std::filesystem::path> save_as(QWidget*, const QString& title,
                                                 const QString& proposed_name) override;
    // Recorded as "save_as" with the proposed name as its text.
    std::optional<std::filesystem::path> save_file_of_type(QWidget*, const QString& title,
                                                           const QString& proposed_name,
                                                           const QString&, const QString&) override;

    // The boxes of one kind, in order.
    std::vector<Shown> of(const std::string& kind) const;

private:
    std::optional<std::filesystem::path> next_path(const char* kind, const QString& title);
};

// Keeps what was armed; tests fire steps by name.
class ManualScheduler final : public Scheduler {
public:
    struct Armed {
        int ms = 0;
        std::string what;
        QPointer<QObject> context;
        std::function<void()> action;
    };

    void arm(int ms, QObject* context, std::function<void()> action, std::string what) override;

    // Runs every pending step named `what` (steps they arm stay pending); returns how many.
    // A step armed as "name:detail" answers to "name" too.
    int fire(const std::string& what);
    int pending(const std::string& what) const;
    // The delay of the latest pending step named `what`.
    std::optional<int> delay(const std::string& what) const;
    void forget(const std::string& what);

    std::vector<Armed> armed;

private:
    static bool named(const std::string& step, const std::string& what);
};

struct TrayLog {
    int attempts = 0;  // calls of the tray factory, failed ones included
    bool made = false;
    bool stopped = false;
    std::vector<QString> balloons;
    TrayActions actions;
};

// A tray that exists (unlike the offscreen platform's) and records what it is asked.
TrayFactory recording_tray(std::shared_ptr<TrayLog> log);

struct HarnessOptions {
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> assets;  // the repository's assets by default
    EngineStarter start_engine;                   // none: the LAN engine never starts
    bool tray = true;
    // How many first attempts find no tray, as on a desktop whose tray is not up yet.
    int trays_missing = 0;
    // Written to "settings.json" before the App starts.
    std::optional<std::string> settings;
    // The folder APPDATA names; a fresh one by default. A later App on the same folder sees
    // what an earlier one left, as after a restart.
    std::optional<std::filesystem::path> home;
    // How the remembered session is protected; none: "Remember me" is not in force.
    std::function<std::string(std::string_view, bool)> protection;
    // The poll loop's timing: short waits by default, so online tests need no long ones.
    SessionTimes times = fast_times();
    // Qt's own boxes and timers in place of the script and the manual scheduler, for tests
    // of what a real modal box does to the event pump.
    bool real_boxes = false;
    // The sound devices, cameras and bell of calls; the system's own when left empty.
    CallServices calls;

    static SessionTimes fast_times() {
        SessionTimes out;
        out.poll = std::chrono::milliseconds(50);
        out.retry = std::chrono::milliseconds(100);
        return out;
    }

    HarnessOptions& with_arguments(std::vector<std::string> value) {
        arguments = std::move(value);
        return *this;
    }
    HarnessOptions& with_assets(std::filesystem::path value) {
        assets = std::move(value);
        return *this;
    }
    HarnessOptions& with_engine(EngineStarter value) {
        start_engine = std::move(value);
        return *this;
    }
    HarnessOptions& without_tray() {
        tray = false;
        return *this;
    }
    HarnessOptions& with_trays_missing(int count) {
        trays_missing = count;
        return *this;
    }
    HarnessOptions& with_settings(std::string value) {
        settings = std::move(value);
        return *this;
    }
    HarnessOptions& with_home(std::filesystem::path value) {
        home = std::move(value);
        return *this;
    }
    HarnessOptions& with_protection(std::function<std::string(std::string_view, bool)> value) {
        protection = std::move(value);
        return *this;
    }
    HarnessOptions& with_times(SessionTimes value) {
        times = std::move(value);
        return *this;
    }
    HarnessOptions& with_calls(CallServices value) {
        calls = std::move(value);
        return *this;
    }
    HarnessOptions& with_real_boxes() {
        real_boxes = true;
        return *this;
    }
};

class AppHarness {
public:
    explicit AppHarness(HarnessOptions options = {});
    ~AppHarness();

    App& operator*() { return *app; }
    App* operator->() { return app.get(); }

    // Drains the event queue and runs Qt's events until `done` holds or `ms` pass.
    bool pump_until(const std::function<bool()>& done, int ms = 5000);
    // Hands the App a started engine as start-up would, and waits for it.
    bool wait_for_engine(int ms = 10000);
    // Runs the events until the App is in LAN mode: entering it reads the stored history on
    // a background thread first.
    bool wait_for_lan(int ms = 10000);

    elmavor::testing::TempDir scratch;
    std::filesystem::path home;  // what APPDATA names
    std::unique_ptr<elmavor::testing::ScopedEnv> appdata;
    QMainWindow root;
    ScriptedDialogs dialogs;
    ManualScheduler scheduler;
    QtDialogs qt_dialogs;
    QtScheduler qt_scheduler;
    std::shared_ptr<TrayLog> tray = std::make_shared<TrayLog>();
    int programs_ended = 0;
    std::vector<QString> opened;  // addresses handed to the web browser
    std::unique_ptr<App> app;
};

// A started engine on free ports in its own folder, with a clock the test moves.
EngineStarter lan_starter(std::filesystem::path home, std::string name,
                          std::shared_ptr<std::atomic<double>> clock = nullptr);

// A message record as the LAN engine makes it.
nlohmann::json lan_record(const std::string& id, const std::string& sender,
                          const std::string& recipient, const std::string& body,
                          double created = 1741356309.0);

// The shown window's widgets, found by their object names; null while it is not shown.
QTreeWidget* people_list(App& app);
QComboBox* offers_list(App& app);
QComboBox* group_filter(App& app);
ConversationView* history_view(App& app);
Composer* composer(App& app);
QProgressBar* progress_bar(App& app);
QPushButton* sign_in_button(App& app);

// The chat window as entering `mode` leaves it, with no engine or session behind it: the
// composer sends nothing.
void show_chat(App& app, Mode mode = Mode::lan, Identity who = {"me", "My PC", "LAN device"},
               Target target = "*");

// The conversation view's text.
QString conversation_text(App& app);

// Moves this process into a network namespace of its own with loopback up, so LAN engines
// can run without reaching any real network. False when the system does not allow it.
bool private_network();

}  // namespace elmavor::app::testing
