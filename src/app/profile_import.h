#pragma once
// Importing a connection profile from the administrator: the file is read and checked off
// the UI thread, the user confirms the server and its fingerprint, and then the certificate
// is pinned under every address the profile names, the login form is filled in and the
// settings are saved. Nothing is pinned or saved before the user has said yes.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace elmavor::app {

class LoginWindow;
class Shell;

class ProfileImport {
public:
    // `asking` runs whenever the user is about to be asked (the chooser, the confirmation):
    // from then on the program must not leave the login window by itself.
    ProfileImport(Shell& shell, LoginWindow& login, std::function<void()> asking);
    ProfileImport(const ProfileImport&) = delete;
    ProfileImport& operator=(const ProfileImport&) = delete;

    // Imports `path`, or the file the user chooses when none is given. Does nothing while a
    // sign-in runs. Every failure shows the "Invalid profile" box.
    void run(std::optional<std::filesystem::path> path = std::nullopt);

private:
    // On the UI thread once the file has been read and checked.
    void confirm(const nlohmann::json& profile, const std::string& fingerprint);
    void apply(const nlohmann::json& profile);
    void refuse(const std::string& message);

    Shell& shell_;
    LoginWindow& login_;
    std::function<void()> asking_;
};

}  // namespace elmavor::app
