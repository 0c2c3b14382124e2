// The mode changes: into an online session, into and out of LAN mode, and sign-out. Each
// involves several windows and modes, so the App carries them out.

#include "app.h"

namespace elmavor::app {

void App::connected(std::shared_ptr<Connection> connection, const nlohmann::json& reply) {
    session_.begin(connection);  // the earlier session's loop ends; this one's starts
    lan_.set_active(false);
    chat_.open({Mode::online, OnlineSession::identity(reply), std::nullopt, {}, session_.route()});
    login_.clear_password();
    login_.set_busy(false);
    close_voice();
    start_voice();
    notifier_.start_tray();
}

void App::enter_lan() {
    if (shell_.worker_busy()) return;
    close_voice();
    if (!lan_.lan_engine()) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("Elmavor LAN"),
            QStringLiteral("LAN engine is starting or its port is unavailable."));
        return;
    }
    // The history is read before anything changes, so a store that cannot be read leaves the
    // program where it was. It is read off the UI thread: the store may wait for a delivery
    // pass that writes. What happened meanwhile decides: any other mode change, or an
    // operation the user started, wins over this entry.
    lan_.load_history([this, asked = chat_.generation()](std::vector<Record> records) {
        if (chat_.generation() != asked || shell_.worker_busy() || !lan_.lan_engine()) return;
        lan_entered(std::move(records));
    });
}

void App::lan_entered(std::vector<Record> records) {
    session_.keep();  // the online session's loop ends; its connection stays for the probe
    shell_.set_login_busy(false);
    lan_.set_active(true);
    chat_.open({Mode::lan, lan_.identity(), "*", std::move(records), lan_.route()});
    notifier_.start_tray();
    shell_.set_status("LAN mode • no login • looking for nearby PCs…");
    session_.start_probing();
}

void App::online_login() {
    if (shell_.worker_busy()) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Finish the current operation first."));
        return;
    }
    lan_.stop_auto_lan();
    lan_.set_active(false);
    chat_.close();
    // The kept connection stays: the update check still uses it.
    login_.build_login();
    shell_.set_status("Sign in for Internet/server messaging, or choose LAN mode.");
}

void App::signout(bool revoke) {
    if (shell_.worker_busy() && revoke) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("Elmavor"),
            QStringLiteral("Finish the current transfer before signing out."));
        return;
    }
    // As close_voice, but the client is kept to end its call before the "/logout" goes.
    const auto voice = call_.take_voice();
    if (voice) voice->close();
    const auto ended = session_.end();
    lan_.stop_auto_lan();
    lan_.set_active(false);
    chat_.close();
    chat_.forget_pending_send();
    shell_.set_worker_busy(false);
    login_.build_login();
    shell_.set_status("Signed out. Your server connection is remembered.");
    if (revoke && ended) {
        run_in_background(
            shell_.events(),
            [voice, ended] {
                if (voice) CallWindow::finish(voice);
                OnlineSession::logout(ended);
            },
            nothing, nothing);
    }
}

}  // namespace elmavor::app
