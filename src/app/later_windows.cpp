// What the buttons of the windows still to come do until they arrive: profile import,
// registration, the update check and the history viewer.

#include "app.h"

namespace elmavor::app {

void App::not_available(const QString& feature) {
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Elmavor"),
        feature + QStringLiteral(" is not available in this version yet."));
}

void App::import_profile(std::optional<std::filesystem::path>) {
    not_available(QStringLiteral("Importing a connection profile"));
}

void App::registration_dialog() {
    not_available(QStringLiteral("Account registration"));
}

void App::check_updates() {
    not_available(QStringLiteral("The update check"));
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

}  // namespace elmavor::app
