// Start-up, the event pump and the background task road.

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <algorithm>

#include "app.h"
#include "conversation_view.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/session.h"
#include "elmavor/onboarding/settings.h"

namespace elmavor::app {
namespace {

constexpr int PUMP_MS = 100;
constexpr int EVENTS_PER_TICK = 100;
constexpr int FALLBACK_MS = 5000;
constexpr const char* RECOVERED =
    "Recovered from a display error; connection still running. See client-errors.log";

// Closing the main window with its title-bar button only hides it; the program ends through
// "Exit" alone.
class CloseToHide final : public QObject {
public:
    CloseToHide(App& app, QObject* parent) : QObject(parent), app_(app) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == app_.root && event->type() == QEvent::Close && !app_.quitting) {
            event->ignore();
            app_.hide();
            return true;
        }
        return false;
    }

private:
    App& app_;
};

QString native(const std::filesystem::path& path) {
    return QString::fromStdString(utf8(path));
}

}  // namespace

App::App(QMainWindow* root_window, AppServices services)
    : root(root_window), services_(std::move(services)) {
    if (services_.assets.empty()) services_.assets = resource_dir() / "assets";
#ifdef _WIN32
    if (!services_.protection) {
        services_.protection = [](std::string_view raw, bool decrypt) {
            return onboarding::protect(raw, decrypt);
        };
    }
#endif

    root->setWindowTitle(QStringLiteral("DELQUARO Elmavor • Messenger"));
    root->resize(1100, 760);
    root->setMinimumSize(960, 680);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(0xf2, 0xf5, 0xf9));
    root->setPalette(palette);
    root->setAutoFillBackground(true);
    configure_style();

    load_images();

    // Typing a user name or password stops the automatic LAN fallback; values the program
    // fills in itself while building the form, or while a sign-in runs, do not count.
    const auto typed = [this] {
        if (!filling_login_ && !login_busy) auto_lan = false;
    };
    QObject::connect(&username, &TextValue::changed, guard(), typed);
    QObject::connect(&password, &TextValue::changed, guard(), typed);

    build_login();
    arm(
        PUMP_MS, [this] { drain(); }, "drain");
    root->installEventFilter(new CloseToHide(*this, guard()));

    if (services_.start_engine) {
        run_in_background(
            events,
            [events = events, start = services_.start_engine] {
                auto engine = start(events);
                if (!engine) throw std::runtime_error("no LAN engine");
                return engine;
            },
            [this](const std::shared_ptr<lan::Engine>& engine) { lan_ready(engine); },
            [this](const Failure& failure) {
                set_status("LAN unavailable: " + failure.message +
                           " • close any other Elmavor instance");
            });
    }

    arm(
        FALLBACK_MS, [this] { fallback_lan(); }, "fallback_lan");
    arm_start_action();
}

App::~App() {
    stop->set();  // a poll loop still running must not go on for a gone App
    // The windows' buttons call into this object; nothing may outlive it.
    // Deleting a window changes the list of children, so the list is taken first.
    QList<QPointer<QWidget>> windows;
    for (QObject* child : root->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && widget->isWindow()) windows << widget;
    }
    for (const auto& window : windows)
        delete window.data();
    delete root->takeCentralWidget();
    // The close filter is a child of guard_ and goes with it; Qt drops a deleted filter.
}

void App::load_images() {
    // The first image that cannot be read ends the loading; those before it stay in use.
    const auto& folder = services_.assets;
    QImage logo(native(folder / "logo.png"));
    if (logo.isNull()) return;
    images["logo"] = logo.convertToFormat(QImage::Format_ARGB32);
    QImage wordmark(native(folder / "wordmark.png"));
    if (wordmark.isNull()) return;
    images["wordmark"] = wordmark.convertToFormat(QImage::Format_ARGB32);
    QImage icon(native(folder / "icon-white.png"));
    if (icon.isNull()) return;
    icon = icon.convertToFormat(QImage::Format_RGB888);
    // Fitted within 64 × 64: shrunk keeping its aspect ratio, never enlarged.
    if (icon.width() > 64 || icon.height() > 64)
        icon = icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    images["app_icon"] = icon;
    QIcon window_icon(QPixmap::fromImage(icon));
#ifdef Q_OS_WIN
    const QString ico = native(folder / "elmavor.ico");
    if (QFile::exists(ico)) window_icon = QIcon(ico);
#endif
    root->setWindowIcon(window_icon);
    QApplication::setWindowIcon(window_icon);
}

void App::arm_start_action() {
    const auto& args = services_.arguments;
    if (const auto it = std::find(args.begin(), args.end(), "--profile"); it != args.end()) {
        // A "--profile" with nothing after it arms nothing at all.
        if (std::next(it) != args.end()) {
            const auto path = utf8_path(*std::next(it));
            arm(
                100, [this, path] { import_profile(path); }, "import_profile:" + utf8(path));
        }
        return;
    }
    const auto saved = onboarding::settings();
    const auto server = saved.find("server");
    const bool no_server =
        server == saved.end() || !server->is_string() || server->get<std::string>().empty();
    const auto fallback_profile = services_.assets / "default.elmavor";
    std::error_code ignored;
    if (no_server && std::filesystem::is_regular_file(fallback_profile, ignored)) {
        arm(
            100, [this, fallback_profile] { import_profile(fallback_profile); },
            "import_profile:" + utf8(fallback_profile));
        return;
    }
    arm(
        200, [this] { restore_session(); }, "restore_session");
}

void App::arm(int ms, std::function<void()> action, std::string what) {
    services_.scheduler->arm(ms, guard(), guarded(what, std::move(action)), what);
}

void App::run_guarded(const std::string& what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        diagnostics::record("ui:" + what, std::current_exception());
        worker_busy = false;
        login_busy = false;
        try {
            set_status(RECOVERED);
        } catch (...) {
        }
    }
}

void App::set_status(const std::string& text) {
    status.set(QString::fromStdString(text));
}

void App::progress(std::int64_t done, std::int64_t total) const {
    events->put(events::Progress{progress_percent(done, total)});
}

struct App::Handler {
    App& app;

    void operator()(events::Callback& event) const {
        if (event.run) event.run();
    }
    void operator()(const events::Poll& event) const {
        app.apply_poll(event.reply, event.notify, event.conn);
    }
    void operator()(const events::ScopeReset& event) const {
        if (!event.conn || event.conn != app.conn) return;
        app.messages.clear();
        app.target.reset();
        app.people_labels.reset();
        app.render();
    }
    void operator()(const events::LanMessage& event) const { app.lan_message(event.record, false); }
    void operator()(const events::LanDelivery& event) const { app.lan_message(event.record, true); }
    void operator()(const events::Status& event) const { app.set_status(event.text); }
    void operator()(const events::Progress& event) const {
        if (app.logged_in && app.progress_bar) app.progress_bar->setValue(event.percent);
        app.set_status("Transferring: " + std::to_string(event.percent) + "%");
    }
    void operator()(const events::Error& event) const {
        app.worker_busy = false;
        app.login_busy = false;
        app.set_status(event.text);
        if (app.login_button) app.login_button->setEnabled(true);
        app.dialogs().error(app.root, QStringLiteral("Elmavor"),
                            QString::fromStdString(event.text));
    }
};

void App::dispatch_event(Event& event) {
    std::visit(Handler{*this}, event);
}

void App::lan_message(const nlohmann::json& record, bool delivery) {
    if (mode != "lan" || !record.is_object()) return;
    auto shared = std::make_shared<nlohmann::json>(record);
    messages.store(shared);
    render();
    if (delivery || conversation::own_record(record, me) || conversation::part_message(record))
        return;
    notify(lan_notification(record));
}

void App::drain() {
    if (quitting) return;
    arm(
        PUMP_MS, [this] { drain(); }, "drain");
    // A box runs an event loop of its own, in which this timer fires again. The events wait
    // until it is closed, so no second box opens over the first and nothing changes under
    // the handler that opened it.
    if (draining_ || dialogs_.any_open()) return;
    draining_ = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};
    for (int handled = 0; handled < EVENTS_PER_TICK && !quitting; ++handled) {
        auto event = events->take();
        if (!event) break;
        try {
            dispatch_event(*event);
        } catch (...) {
            diagnostics::record("event:" + std::string(kind_name(*event)),
                                std::current_exception());
            worker_busy = false;
            login_busy = false;
            try {
                set_status(RECOVERED);
            } catch (...) {
            }
        }
    }
}

}  // namespace elmavor::app
