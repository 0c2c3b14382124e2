#pragma once
// The update check behind both windows' "Check updates": ask the server for its latest
// client release, and save a newer installer where the user chooses, verified against the
// release record before it lands there. The installer is never run.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "elmavor/server_client/connection.h"

namespace elmavor::app {

using Connection = server_client::Connection;

class OnlineSession;
class Shell;

class UpdateCheck {
public:
    UpdateCheck(Shell& shell, const OnlineSession& session);
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // The buttons: does nothing while another user-started operation runs.
    void check();

private:
    // The last online connection, else the running one, else one to the saved server with
    // its pinned certificate and no token; none when nothing is usable.
    std::shared_ptr<Connection> connection() const;
    void answered(const std::shared_ptr<Connection>& connection, const nlohmann::json& reply);
    void download(const std::shared_ptr<Connection>& connection, const nlohmann::json& record,
                  const std::filesystem::path& chosen);
    void saved(const std::filesystem::path& chosen);

    Shell& shell_;
    const OnlineSession& session_;
};

// On a worker thread: downloads the installer of `record` into a temporary folder beside
// `chosen`, checks its size and digest against the record, and moves it onto `chosen` in
// one step. The temporary folder goes whatever happens; on failure `chosen` is untouched.
void save_installer(const Connection& connection, const nlohmann::json& record,
                    const std::filesystem::path& chosen, const server_client::Progress& progress);

}  // namespace elmavor::app
