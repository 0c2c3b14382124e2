// What the buttons of the windows still to come do until they arrive: the update check,
// the call window and the history viewer.

#include "app.h"

namespace elmavor::app {

void App::not_available(const QString& feature) {
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Elmavor"),
        feature + QStringLiteral(" is not available in this version yet."));
}

void App::check_updates() {
    not_available(QStringLiteral("The update check"));
}

void App::voice_call() {
    // Until the call control client arrives with the calls, no session has one.
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Voice call"),
        QStringLiteral("Sign in to your Elmavor Server to use voice calling."));
}

void App::open_history() {
    if (chat_.mode() != Mode::online || !session_.conn()) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("History"),
            QStringLiteral("LAN chat history is stored locally and shown in the conversation. "
                           "Server call history requires online sign-in."));
        return;
    }
    not_available(QStringLiteral("The history viewer"));
}

void App::close_voice() {
    // The call control client and the call window of the online session arrive with the
    // calls; until then there is nothing to close.
}

void App::start_voice() {
    // The call control client of the session (made with its connection and `me`, reporting
    // its call records as "callback" events) arrives with the calls.
}

}  // namespace elmavor::app
