// The update check: the latest release on the server, the questions, and the verified
// download of a newer installer.

#include "update_check.h"

#include <QUrl>
#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/updates/updates.h"
#include "online_session.h"
#include "shell.h"
#include "view_rules.h"

namespace elmavor::app {
namespace fs = std::filesystem;
namespace {

// Asks a server for its latest release and, when that is newer and the user agrees, saves the
// installer under the chosen name once its size and SHA-256 match the record. Control runs from
// check through answered and download to saved, with the network work given to shell_.task and
// each result picked up by the next method. The busy flag is raised before each task and lowered
// first in its continuation, and check returns early while it is set. The record from the first
// reply travels on to save_installer, which measures the file against it.
const QString UPDATES = QStringLiteral("Updates");

QString text(const std::string& utf8_text) {
    return QString::fromStdString(utf8_text);
}

// A setting's text, empty when absent or not text.
std::string setting(const nlohmann::json& settings, const char* key) {
    // For a JSON value that is not an object, find returns end(), so that case reads as empty too.
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A folder of its own beside the chosen file, so that the move onto that file stays on one
// file system and the partial download never shows under the chosen name.
struct TemporaryFolder {
    fs::path path;

    explicit TemporaryFolder(const fs::path& parent) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const auto candidate = parent / ("elmavor-update-" + uuid_hex(uuid4()));
            std::error_code error;
            // Returns false without an error when a directory of that name already exists; only
            // then is another name tried. A real error, such as a missing parent, ends the loop at
            // once.
            if (fs::create_directory(candidate, error)) {
                path = candidate;
                return;
            }
            if (error)
                throw InvalidValue("Cannot write to " + utf8(parent) + ": " + error.message());
        }
        throw InvalidValue("Cannot write to " + utf8(parent));
    }
    ~TemporaryFolder() {
        // A destructor must not throw, so a folder that cannot be removed is left behind silently.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // A copy would remove the folder on its own destruction while the original still used it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

}  // namespace

void save_installer(const Connection& connection, const nlohmann::json& record,
                    const fs::path& chosen, const server_client::Progress& progress) {
    const auto digest = record.at("sha256").get<std::string>();
    const auto size = record.at("size").get<std::uint64_t>();
    fs::path folder = chosen.parent_path();
    // A bare file name has an empty parent path; the working directory stands in for it.
    if (folder.empty()) folder = ".";
    const TemporaryFolder temporary(folder);
    const auto setup = temporary.path / "setup.exe";
    const InvalidValue refused("Update integrity check failed");
    // The stream checks the bytes against what the server declares for them; the record is
    // what the administrator published, so it decides. A declared length other than the
    // record's is refused at its first report instead of after up to 2 GiB.
    connection.download(
        digest, setup,
        [&](std::uint64_t done, std::uint64_t total) {
            if (total != size) throw refused;
            if (progress) progress(done, total);
        },
        "/updates/download");
    std::error_code error;
    const auto saved_size = fs::file_size(setup, error);
    // The cheap size comparison comes first, so a file of the wrong length is refused without
    // being hashed.
    if (error || saved_size != size || sha256_file(setup) != digest) throw refused;
    // Comes after the checks because rename replaces an existing file: an older installer of that
    // name survives a refused download.
    fs::rename(setup, chosen, error);
    if (error) throw InvalidValue("Cannot save " + utf8(chosen) + ": " + error.message());
}

UpdateCheck::UpdateCheck(Shell& shell, const OnlineSession& session)
    : shell_(shell), session_(session) {}

std::shared_ptr<Connection> UpdateCheck::connection() const {
    if (session_.online_conn()) return session_.online_conn();
    if (session_.conn()) return session_.conn();
    try {
        const auto saved = onboarding::settings();
        std::string address = setting(saved, "public_server");
        if (address.empty()) address = setting(saved, "server");
        if (address.empty()) return nullptr;
        const auto cert = onboarding::trust_path(address);
        // Without a pinned certificate for the saved address no connection is made at all.
        if (!fs::is_regular_file(cert)) return nullptr;
        return std::make_shared<Connection>(onboarding::canonical_url(address), cert);
    } catch (const std::exception&) {
        // Unreadable settings or an address that cannot be parsed count as having no server, which
        // check answers with a hint to the user.
        return nullptr;
    }
}

void UpdateCheck::check() {
    if (shell_.worker_busy()) return;
    // The local variable hides the method of the same name, hence this->.
    const auto connection = this->connection();
    if (!connection) {
        shell_.dialogs().information(
            shell_.root(), UPDATES,
            QStringLiteral("Import a trusted Server profile or connect online first."));
        return;
    }
    shell_.set_worker_busy(true);
    shell_.set_status("Checking updates…");
    // Both functions share ownership of the connection, so it outlives a change of session, and
    // the installer is later fetched over the same connection that supplied the record.
    shell_.task([connection] { return connection->api("/updates/latest"); },
                [this, connection](const nlohmann::json& reply) { answered(connection, reply); });
}

void UpdateCheck::answered(const std::shared_ptr<Connection>& connection,
                           const nlohmann::json& reply) {
    // Done before any of the returns below, so that none of them leaves the window busy.
    shell_.set_worker_busy(false);
    const auto available = reply.is_object() ? reply.find("available") : reply.end();
    // Only the boolean true counts: a reply with 1 or "true" under "available" is treated as no
    // release.
    if (!reply.is_object() || available == reply.end() || *available != true) {
        const std::string none = "No Client release has been published on this Server.";
        shell_.set_status(none);
        shell_.dialogs().information(shell_.root(), UPDATES, text(none));
        return;
    }
    std::string version;
    bool newer = false;
    try {
        // Checked before the version is used, since that text goes into the question and the
        // proposed file name below.
        updates::metadata(reply);
        version = reply.at("version").get<std::string>();
        newer = updates::newer(reply.at("version"));
    } catch (const std::exception&) {
        shell_.dialogs().error(shell_.root(), UPDATES,
                               QStringLiteral("Invalid update information"));
        return;
    }
    if (!newer) {
        // The status names the server's release and the dialog updates::VERSION, so the two can
        // differ.
        shell_.set_status("Up to date — " + version);
        shell_.dialogs().information(
            shell_.root(), UPDATES,
            text("You are up to date (" + std::string(updates::VERSION) + ")."));
        return;
    }
    if (!shell_.dialogs().ask_yes_no(
            shell_.root(), QStringLiteral("Update available"),
            text("Version " + version + " is available. Download the Windows installer?")))
        return;
    const auto chosen = shell_.dialogs().save_file_of_type(
        shell_.root(), QStringLiteral("Save the Windows installer"),
        text("Elmavor-Client-Setup-" + version + ".exe"),
        QStringLiteral("Windows installer (*.exe)"), QStringLiteral("exe"));
    if (!chosen) return;
    download(connection, reply, *chosen);
}

void UpdateCheck::download(const std::shared_ptr<Connection>& connection,
                           const nlohmann::json& record, const fs::path& chosen) {
    shell_.set_worker_busy(true);
    shell_.set_status("Downloading update…");
    shell_.task(
        [connection, record, chosen, events = shell_.events()] {
            save_installer(
                *connection, record, chosen, [&events](std::uint64_t done, std::uint64_t total) {
                    // Progress goes through the event queue, as this runs on the worker thread;
                    // 512 of 2048 bytes puts 25.
                    events->put(events::Progress{progress_percent(
                        static_cast<std::int64_t>(done), static_cast<std::int64_t>(total))});
                });
        },
        [this, chosen] { saved(chosen); });
}

void UpdateCheck::saved(const fs::path& chosen) {
    shell_.set_worker_busy(false);
    shell_.set_status("Update verified and saved: " + utf8(chosen));
#ifdef _WIN32
    if (shell_.dialogs().ask_yes_no(
            shell_.root(), QStringLiteral("Update downloaded"),
            QStringLiteral(
                "Close Elmavor, then run the downloaded installer. Open its folder now?")) &&
        shell_.services().open_url)
        shell_.services().open_url(
            QUrl::fromLocalFile(text(utf8(chosen.parent_path()))).toString());
#endif
}

}  // namespace elmavor::app
