// Start-up, the event pump and the handlers of its events.

#include <QCloseEvent>
#include <algorithm>

#include "app.h"
#include "conversation_view.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/settings.h"

namespace elmavor::app {
namespace {

constexpr int PUMP_MS = 100;
constexpr int EVENTS_PER_TICK = 100;
constexpr int FALLBACK_MS = 5000;

// Closing the main window with its title-bar button only hides it; the program ends through
// "Exit" alone.
class CloseToHide final : public QObject {
public:
    CloseToHide(App& app, QObject* parent) : QObject(parent), app_(app) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == app_.shell().root() && event->type() == QEvent::Close && !app_.quitting) {
            event->ignore();
            app_.notifier().hide();
            return true;
        }
        return false;
    }

private:
    App& app_;
};

}  // namespace

App::App(QMainWindow* root, AppServices services)
    : shell_(root, std::move(services)), notifier_(shell_, [this] { quit(); }) {
    // Typing a user name or password stops the automatic LAN fallback; values the program
    // fills in itself while building the form, or while a sign-in runs, do not count.
    const auto typed = [this] {
        if (!filling_login_ && !shell_.login_busy()) auto_lan = false;
    };
    QObject::connect(&username, &TextValue::changed, shell_.guard(), typed);
    QObject::connect(&password, &TextValue::changed, shell_.guard(), typed);

    build_login();
    shell_.arm(
        PUMP_MS, [this] { drain(); }, "drain");
    root->installEventFilter(new CloseToHide(*this, shell_.guard()));

    if (const auto& start = shell_.services().start_engine) {
        run_in_background(
            shell_.events(),
            [events = shell_.events(), start] {
                auto engine = start(events);
                if (!engine) throw std::runtime_error("no LAN engine");
                return engine;
            },
            [this](const std::shared_ptr<lan::Engine>& engine) { lan_ready(engine); },
            [this](const Failure& failure) {
                shell_.set_status("LAN unavailable: " + failure.message +
                                  " • close any other Elmavor instance");
            });
    }

    shell_.arm(
        FALLBACK_MS, [this] { fallback_lan(); }, "fallback_lan");
    arm_start_action();
}

App::~App() {
    stop->set();  // a poll loop still running must not go on for a gone App
    // The windows' buttons call into this object; nothing may outlive it.
    shell_.close_windows();
}

void App::arm_start_action() {
    const auto& args = shell_.services().arguments;
    if (const auto it = std::find(args.begin(), args.end(), "--profile"); it != args.end()) {
        // A "--profile" with nothing after it arms nothing at all.
        if (std::next(it) != args.end()) {
            const auto path = utf8_path(*std::next(it));
            shell_.arm(
                100, [this, path] { import_profile(path); }, "import_profile:" + utf8(path));
        }
        return;
    }
    const auto saved = onboarding::settings();
    const auto server = saved.find("server");
    const bool no_server =
        server == saved.end() || !server->is_string() || server->get<std::string>().empty();
    const auto fallback_profile = shell_.services().assets / "default.elmavor";
    std::error_code ignored;
    if (no_server && std::filesystem::is_regular_file(fallback_profile, ignored)) {
        shell_.arm(
            100, [this, fallback_profile] { import_profile(fallback_profile); },
            "import_profile:" + utf8(fallback_profile));
        return;
    }
    shell_.arm(
        200, [this] { restore_session(); }, "restore_session");
}

void App::clear() {
    shell_.clear();
    login_button = nullptr;
    people = nullptr;
    group_filter = nullptr;
    history = nullptr;
    message = nullptr;
    offers = nullptr;
    progress_bar = nullptr;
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
    void operator()(const events::Status& event) const { app.shell_.set_status(event.text); }
    void operator()(const events::Progress& event) const {
        if (app.logged_in && app.progress_bar) app.progress_bar->setValue(event.percent);
        app.shell_.set_status("Transferring: " + std::to_string(event.percent) + "%");
    }
    void operator()(const events::Error& event) const {
        app.shell_.set_worker_busy(false);
        app.shell_.set_login_busy(false);
        app.shell_.set_status(event.text);
        if (app.login_button) app.login_button->setEnabled(true);
        app.shell_.dialogs().error(app.shell_.root(), QStringLiteral("Elmavor"),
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
    notifier_.notify(lan_notification(record));
}

void App::drain() {
    if (quitting) return;
    shell_.arm(
        PUMP_MS, [this] { drain(); }, "drain");
    // A box runs an event loop of its own, in which this timer fires again. The events wait
    // until it is closed, so no second box opens over the first and nothing changes under
    // the handler that opened it.
    if (draining_ || shell_.dialogs().any_open()) return;
    draining_ = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};
    for (int handled = 0; handled < EVENTS_PER_TICK && !quitting; ++handled) {
        auto event = shell_.events()->take();
        if (!event) break;
        try {
            dispatch_event(*event);
        } catch (...) {
            diagnostics::record("event:" + std::string(kind_name(*event)),
                                std::current_exception());
            shell_.recover();
        }
    }
}

}  // namespace elmavor::app
