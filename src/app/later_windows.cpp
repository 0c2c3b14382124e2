// What the buttons of the windows still to come do until they arrive: the call window.

#include "app.h"

namespace elmavor::app {

void App::not_available(const QString& feature) {
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Elmavor"),
        feature + QStringLiteral(" is not available in this version yet."));
}

void App::voice_call() {
    // Until the call control client arrives with the calls, no session has one.
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Voice call"),
        QStringLiteral("Sign in to your Elmavor Server to use voice calling."));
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
