// What the login window's buttons start besides sign-in (session.cpp). Profile import,
// registration and updates arrive later; until then their buttons say so.

#include "app.h"
#include "elmavor/onboarding/addresses.h"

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

void App::open_admin() {
    std::string address;
    try {
        address = onboarding::canonical_url(url.get().toStdString()) + "/admin";
    } catch (const std::exception& refused) {
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(refused.what()));
        return;
    }
    if (shell_.services().open_url) shell_.services().open_url(QString::fromStdString(address));
}

}  // namespace elmavor::app
