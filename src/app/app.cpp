// The start-up and the wiring of the collaborators to one another.

#include "app.h"

#include <QCloseEvent>
#include <algorithm>

#include "elmavor/core/paths.h"
#include "elmavor/onboarding/settings.h"

namespace elmavor::app {
namespace {

constexpr int PUMP_MS = 100;
constexpr int FALLBACK_MS = 5000;

// Closing the main window with its title-bar button only hides it; the program ends through
// "Exit" alone.
class CloseToHide final : public QObject {
public:
    CloseToHide(App& app, QObject* parent) : QObject(parent), app_(app) {}

    // Ignoring the event keeps the window open, and returning true stops it from reaching the
    // window. Once quitting() is true the close passes through as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == app_.shell().root() && event->type() == QEvent::Close && !app_.quitting()) {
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

// Later members take references to earlier ones, so the order they are declared in matters. The
// callbacks passed here may name members not yet constructed, such as session_ or lan_, because
// they only capture `this`; none may be called before construction is done.
App::App(QMainWindow* root, AppServices services)
    : shell_(root, std::move(services)),
      notifier_(shell_, [this] { quit(); }),
      login_(shell_, login_actions()),
      chat_(shell_, notifier_.muted(), chat_actions()),
      session_(shell_, login_, chat_, notifier_, session_hooks()),
      lan_(shell_, chat_, notifier_, [this] { enter_lan(); }),
      profile_import_(shell_, login_, [this] { lan_.stop_auto_lan(); }),
      registration_(shell_, login_),
      call_(shell_, chat_, session_) {
    login_.build_login();
    shell_.arm(
        PUMP_MS, [this] { drain(); }, "drain");
    // Parented to the guard, which deletes the filter along with itself.
    root->installEventFilter(new CloseToHide(*this, shell_.guard()));
    lan_.start_engine();
    shell_.arm(
        FALLBACK_MS, [this] { lan_.fallback_lan(); }, "fallback_lan");
    arm_start_action();
}

App::~App() {
    session_.stop()->set();  // a poll loop still running must not go on for a gone App
    // The windows' buttons call into the collaborators; nothing may outlive them.
    shell_.close_windows();
}

// Only stores callbacks, which lets it run before the collaborators they call exist.
LoginActions App::login_actions() {
    LoginActions actions;
    actions.login = [this] { session_.login(); };
    actions.import_profile = [this] { import_profile(); };
    actions.enter_lan = [this] { enter_lan(); };
    actions.registration_dialog = [this] { registration_dialog(); };
    actions.check_updates = [this] { check_updates(); };
    // Typing in the login window ends the automatic change to LAN mode.
    actions.typed = [this] { lan_.stop_auto_lan(); };
    return actions;
}

ChatActions App::chat_actions() {
    ChatActions actions;
    actions.open_admin = [this] { login_.open_admin(); };
    actions.online_login = [this] { online_login(); };
    actions.enter_lan = [this] { enter_lan(); };
    actions.signout = [this] { signout(); };
    actions.quit = [this] { quit(); };
    actions.open_history = [this] { open_history(); };
    actions.check_updates = [this] { check_updates(); };
    actions.attachments = [this] { attachments(); };
    actions.folder = [this] { folder(); };
    actions.voice_call = [this] { voice_call(); };
    actions.receive = [this] { receive(); };
    actions.reject = [this] { reject(); };
    actions.receive_multiple = [this] { receive_multiple(); };
    actions.drop_files = [this](const QStringList& paths) { drop_files(paths); };
    return actions;
}

SessionHooks App::session_hooks() {
    SessionHooks hooks;
    hooks.connected = [this](std::shared_ptr<Connection> connection, const nlohmann::json& reply) {
        connected(std::move(connection), reply);
    };
    // Switches to LAN by itself only while that is still wanted and an engine is there; otherwise
    // nothing happens here.
    hooks.unreachable = [this] {
        if (lan_.auto_lan() && lan_.lan_engine()) enter_lan();
    };
    // The status is set after signing out, so the reason is the last text written.
    hooks.expired = [this] {
        signout(false);
        shell_.set_status("Your session expired or access changed. Sign in again.");
    };
    return hooks;
}

void App::import_profile(std::optional<std::filesystem::path> path) {
    profile_import_.run(std::move(path));
}

void App::registration_dialog() {
    // Automatic LAN mode stops only if open() reports success.
    if (registration_.open()) lan_.stop_auto_lan();
}

// Picks one start action: a profile named on the command line, else the bundled profile when no
// server is saved, else restoring the session.
void App::arm_start_action() {
    const auto& args = shell_.services().arguments;
    // Of several "--profile" options the last one counts.
    if (const auto it = std::find(args.rbegin(), args.rend(), "--profile"); it != args.rend()) {
        // A "--profile" with nothing after it arms nothing at all.
        if (it != args.rbegin()) {
            // On a reverse iterator the previous position is the argument that follows. For
            // "--profile a --profile b" the search stops at the second option and this gives "b".
            const auto path = utf8_path(*std::prev(it));
            shell_.arm(
                100, [this, path] { import_profile(path); }, "import_profile:" + utf8(path));
        }
        return;
    }
    const auto saved = onboarding::settings();
    // A server entry that is absent, not a string or empty counts as no server.
    const auto server = saved.find("server");
    const bool no_server =
        server == saved.end() || !server->is_string() || server->get<std::string>().empty();
    const auto fallback_profile = shell_.services().assets / "default.elmavor";
    // With an error code the file test returns false for a path it cannot read instead of throwing
    // during start-up.
    std::error_code ignored;
    if (no_server && std::filesystem::is_regular_file(fallback_profile, ignored)) {
        shell_.arm(
            100, [this, fallback_profile] { import_profile(fallback_profile); },
            "import_profile:" + utf8(fallback_profile));
        return;
    }
    // Also reached without a saved server when there is no bundled profile.
    shell_.arm(
        200, [this] { session_.restore_session(); }, "restore_session");
}

}  // namespace elmavor::app
