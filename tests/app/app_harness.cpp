/*
 * Puts an App into a test process with its dialogs, timers, tray, browser and program end replaced
 * by recorders owned by the harness. The constructor sets APPDATA, writes any settings and only
 * then builds the App, which takes those pieces through AppServices. Tests queue answers before
 * the App asks for them, fire armed steps by name, and pump events until a condition holds. The
 * destructor takes the App down before the window, recorders and folder it uses. The free
 * functions at the end look up widgets on the shown page and build LAN engines and records.
 */
#include "app_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "own_network.h"

namespace elmavor::app::testing {

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"information", title, text});
}

void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"warning", title, text});
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"error", title, text});
}

// Records the question before answering, so an unscripted one still shows up in the log. Each
// question uses up one queued answer; with none left the answer is no.
bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"yes_no", title, text});
    if (yes_no.empty()) return false;
    const bool answer = yes_no.front();
    yes_no.pop_front();
    return answer;
}

// Common step of the path choosers: logs the box, then takes the next queued path. An empty queue
// and a queued nullopt give the same result, nullopt.
std::optional<std::filesystem::path> ScriptedDialogs::next_path(const char* kind,
                                                                const QString& title) {
    shown.push_back({kind, title, {}});
    if (paths.empty()) return std::nullopt;
    auto answer = paths.front();
    paths.pop_front();
    return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::open_file(QWidget*, const QString& title,
                                                                const QString& filter) {
    auto answer = next_path("open_file", title);
    // back() is the entry next_path has just pushed, so this must follow that call directly.
    shown.back().text = filter;  // what the chooser offers
    return answer;
}

std::vector<std::filesystem::path> ScriptedDialogs::open_files(QWidget*, const QString& title,
                                                               const QString&) {
    auto one = next_path("open_files", title);
    // One queued path yields a list of at most one file; nullopt becomes an empty list. The filter
    // is not recorded, so the box's text stays empty.
    if (!one) return {};
    return {*one};
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_folder(QWidget*,
                                                                    const QString& title) {
    return next_path("folder", title);
}

std::optional<std::filesystem::path> ScriptedDialogs::save_as(QWidget*, const QString& title,
                                                              const QString& proposed_name) {
    auto answer = next_path("save_as", title);
    shown.back().text = proposed_name;
    return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::save_file_of_type(
    QWidget*, const QString& title, const QString& proposed_name, const QString&, const QString&) {
    auto answer = next_path("save_as", title);
    shown.back().text = proposed_name;
    return answer;
}

std::vector<Shown> ScriptedDialogs::of(const std::string& kind) const {
    std::vector<Shown> out;
    for (const auto& box : shown) {
        if (box.kind == kind) out.push_back(box);
    }
    return out;
}

// Only stores the step; no time passes here and ms is kept just for delay() to report. The context
// is held as a QPointer, which turns null when the object is destroyed.
void ManualScheduler::arm(int ms, QObject* context, std::function<void()> action,
                          std::string what) {
    armed.push_back({ms, std::move(what), context, std::move(action)});
}

// A step named "name:detail" answers to "name" as well.
bool ManualScheduler::named(const std::string& step, const std::string& what) {
    // The size test comes first, so the index is in range. "ring:7" answers to "ring", while
    // "ringing" does not, because its next character is not a colon.
    return step == what ||
           (step.size() > what.size() && step.starts_with(what) && step[what.size()] == ':');
}

int ManualScheduler::fire(const std::string& what) {
    // Due steps are moved out before any of them runs. An action may arm new steps, and that
    // push_back would invalidate iterators into armed.
    std::vector<Armed> due;
    for (auto it = armed.begin(); it != armed.end();) {
        if (named(it->what, what)) {
            due.push_back(std::move(*it));
            it = armed.erase(it);
        } else {
            ++it;
        }
    }
    int ran = 0;
    for (auto& step : due) {
        // Checked just before each run, since an earlier action may have destroyed this step's
        // context. Such a step is dropped and not counted.
        if (!step.context) continue;
        step.action();
        ++ran;
    }
    return ran;
}

int ManualScheduler::pending(const std::string& what) const {
    return static_cast<int>(std::count_if(armed.begin(), armed.end(), [&](const Armed& step) {
        return named(step.what, what) && step.context;
    }));
}

std::optional<int> ManualScheduler::delay(const std::string& what) const {
    // Searches from the newest step back: with one name armed at 100 and then at 2000, the result
    // is 2000. Unlike pending(), this does not look at the context.
    for (auto it = armed.rbegin(); it != armed.rend(); ++it) {
        if (named(it->what, what)) return it->ms;
    }
    return std::nullopt;
}

void ManualScheduler::forget(const std::string& what) {
    std::erase_if(armed, [&](const Armed& step) { return named(step.what, what); });
}

namespace {

class RecordingTray final : public TrayIcon {
public:
    // The log is shared with the test, so it can still be read after the App has destroyed the
    // tray.
    explicit RecordingTray(std::shared_ptr<TrayLog> log) : log_(std::move(log)) {}
    void show_message(const QString&, const QString& text) override {
        log_->balloons.push_back(text);
    }
    void stop() override { log_->stopped = true; }

private:
    std::shared_ptr<TrayLog> log_;
};

}  // namespace

TrayFactory recording_tray(std::shared_ptr<TrayLog> log) {
    return [log](const QImage&, TrayActions actions) -> std::unique_ptr<TrayIcon> {
        log->made = true;
        log->actions = std::move(actions);
        return std::make_unique<RecordingTray>(log);
    };
}

// Without a given home the scratch folder serves, which works because scratch is declared, and so
// constructed, before home.
AppHarness::AppHarness(HarnessOptions options) : home(options.home.value_or(scratch.path())) {
    appdata = std::make_unique<elmavor::testing::ScopedEnv>("APPDATA", utf8(home));
    if (options.settings) {
        std::filesystem::create_directories(home / "Elmavor");
        elmavor::testing::write_text(home / "Elmavor" / "settings.json", *options.settings);
    }
    AppServices services;
    services.dialogs = options.real_boxes ? static_cast<Dialogs*>(&qt_dialogs) : &dialogs;
    services.scheduler = options.real_boxes ? static_cast<Scheduler*>(&qt_scheduler) : &scheduler;
    if (options.tray) {
        // The countdown lives in the lambda, hence mutable. With trays_missing = 2, calls one and
        // two return null and the third makes the tray, leaving attempts at 3.
        services.make_tray =
            [make = recording_tray(tray), log = tray, missing = options.trays_missing](
                const QImage& icon, TrayActions actions) mutable -> std::unique_ptr<TrayIcon> {
            ++log->attempts;
            if (missing > 0) {
                --missing;
                return nullptr;
            }
            return make(icon, std::move(actions));
        };
    } else {
        services.make_tray = TrayFactory();
    }
    services.start_engine = std::move(options.start_engine);
    services.arguments = std::move(options.arguments);
    services.assets = options.assets.value_or(resource_dir() / "assets");
    // Only counts, so the test process carries on after the App asks to end. These lambdas hold
    // this, so the App must not outlive the harness.
    services.end_program = [this] { ++programs_ended; };
    services.open_url = [this](const QString& url) { opened.push_back(url); };
    services.protection = std::move(options.protection);
    services.session_times = std::move(options.times);
    services.calls = std::move(options.calls);
    app = std::make_unique<App>(&root, std::move(services));
}

AppHarness::~AppHarness() {
    // The engine's threads would go on using the home that is about to be removed.
    if (app && app->lan().lan_engine()) app->lan().lan_engine()->close();
    app.reset();
    // Runs the deletions the App left posted while root and the other members still exist; no
    // event loop need run after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Checks done before the clock, so it is tested at least once even with a limit of 0. It runs up
// to twice a round and must tolerate repeated calls.
bool AppHarness::pump_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        app->drain();
        // The queue was drained by hand just above, so drain steps armed in the manual scheduler
        // are discarded instead of piling up.
        scheduler.forget("drain");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents does not by itself carry out deleteLater requests made outside an event
        // loop, so they are delivered explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!done()) QThread::msleep(5);
    }
    return true;
}

bool AppHarness::wait_for_engine(int ms) {
    return pump_until([this] { return app->lan().lan_engine() != nullptr; }, ms);
}

bool AppHarness::wait_for_lan(int ms) {
    return pump_until([this] { return app->chat_window().mode() == Mode::lan; }, ms);
}

EngineStarter lan_starter(std::filesystem::path home, std::string name,
                          std::shared_ptr<std::atomic<double>> clock) {
    // Captures copies, so the starter can be called after the arguments are gone.
    return [home, name, clock](const std::shared_ptr<EventQueue>& events) {
        auto engine = std::make_shared<lan::Engine>(home, events, name, 0, 0);
        // Set before start(), so the engine runs on the test's clock from the beginning. A null
        // clock leaves the engine's own in place.
        if (clock) engine->set_clock([clock] { return clock->load(); });
        engine->start();
        return engine;
    };
}

// The nonce repeats the id, so records with different ids also differ in nonce.
nlohmann::json lan_record(const std::string& id, const std::string& sender,
                          const std::string& recipient, const std::string& body, double created) {
    return {{"id", id},
            {"nonce", id},
            {"sender", sender},
            {"sender_name", "Desk"},
            {"recipient", recipient},
            {"body", body},
            {"created", created},
            {"file_id", nullptr}};
}

namespace {

template <class Widget>
Widget* named(App& app, const char* name) {
    // The search starts at the central widget, so a page that is not currently installed there is
    // not found.
    QWidget* page = app.shell().root()->centralWidget();
    return page ? page->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace

QTreeWidget* people_list(App& app) {
    return named<QTreeWidget>(app, "people");
}

QComboBox* offers_list(App& app) {
    return named<QComboBox>(app, "offers");
}

QComboBox* group_filter(App& app) {
    return named<QComboBox>(app, "group_filter");
}

ConversationView* history_view(App& app) {
    return named<ConversationView>(app, "history");
}

Composer* composer(App& app) {
    return named<Composer>(app, "message");
}

QProgressBar* progress_bar(App& app) {
    return named<QProgressBar>(app, "progress_bar");
}

QPushButton* sign_in_button(App& app) {
    return named<QPushButton>(app, "login_button");
}

void show_chat(App& app, Mode mode, Identity who, Target target) {
    app.chat_window().open({mode, std::move(who), std::move(target), {}, {}});
}

QString conversation_text(App& app) {
    auto* view = history_view(app);
    // A missing view gives an empty string, the same as a view without text to a caller that only
    // compares text.
    return view ? view->plain_text() : QString();
}

bool private_network() {
    return ::elmavor::testing::enter_own_network();
}

}  // namespace elmavor::app::testing
