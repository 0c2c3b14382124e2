#include "profile_import.h"

#include "background.h"
#include "elmavor/onboarding/profile.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "login_window.h"
#include "shell.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

struct Checked {
    json profile;
    std::string fingerprint;
};

// The text a profile gives under `key`, or empty when it gives none.
std::string text_of(const json& profile, const char* key) {
    const auto it = profile.find(key);
    return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ProfileImport::ProfileImport(Shell& shell, LoginWindow& login, std::function<void()> asking)
    : shell_(shell), login_(login), asking_(std::move(asking)) {}

void ProfileImport::run(std::optional<std::filesystem::path> path) {
    if (shell_.login_busy()) return;
    if (!path) {
        if (asking_) asking_();
        path = shell_.dialogs().open_file(
            shell_.root(), QStringLiteral("Import connection profile"),
            QStringLiteral("Elmavor profile ZIP (*.zip);;Elmavor profile (*.elmavor)"));
        if (!path) return;
    }
    // The file may lie on a slow share; reading and checking it blocks, so it runs apart.
    run_in_background(
        shell_.events(),
        [file = *path] {
            Checked out{onboarding::read_profile(file), {}};
            out.fingerprint =
                onboarding::fingerprint(out.profile.at("certificate_pem").get<std::string>());
            return out;
        },
        [this](const Checked& checked) { confirm(checked.profile, checked.fingerprint); },
        [this](const Failure& failure) { refuse(failure.message); });
}

void ProfileImport::confirm(const json& profile, const std::string& fingerprint) {
    // A sign-in started while the file was read keeps the form as it is.
    if (shell_.login_busy()) return;
    // Timers go on firing while a box is open: the automatic switch to LAN mode must not
    // take the window away from a user deciding about a server.
    if (asking_) asking_();
    const QString question = QString::fromStdString(
        "Import this profile only if supplied by your administrator.\n\nServer: " +
        text_of(profile, "server") + "\nSHA256: " + fingerprint + "\n\nTrust this server?");
    if (!shell_.dialogs().ask_yes_no(shell_.root(),
                                     QStringLiteral("Connect to your Elmavor server"), question))
        return;
    try {
        apply(profile);
    } catch (const std::exception& failure) {
        // Pins already written stay: each one is whole, and the next import replaces it.
        refuse(failure.what());
    }
}

void ProfileImport::apply(const json& profile) {
    const std::string pem = profile.at("certificate_pem").get<std::string>();
    const std::string server = text_of(profile, "server");
    const std::string public_server = text_of(profile, "public_server");
    const std::string lan_server = text_of(profile, "lan_server");
    onboarding::remember_certificate(server, pem);
    if (!public_server.empty()) onboarding::remember_certificate(public_server, pem);
    if (!lan_server.empty()) onboarding::remember_certificate(lan_server, pem);

    login_.url().set(QString::fromStdString(server));
    login_.username().set(QString::fromStdString(text_of(profile, "username")));
    shell_.set_status("Server identity saved. Enter your username and password.");
    login_.save_preferences();

    // Addresses the profile leaves out keep what an earlier import saved.
    auto saved = onboarding::settings();
    if (!public_server.empty()) saved["public_server"] = public_server;
    if (!lan_server.empty()) saved["lan_server"] = lan_server;
    onboarding::save_settings(saved);
}

void ProfileImport::refuse(const std::string& message) {
    shell_.dialogs().error(shell_.root(), QStringLiteral("Invalid profile"),
                           QString::fromStdString(message));
}

}  // namespace elmavor::app
