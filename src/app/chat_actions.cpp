// The chat window's transfer, call and history buttons. Their flows arrive with transfers,
// calls and the history viewer; the guards that need nothing of those are here already.

#include <algorithm>

#include "app.h"
#include "elmavor/core/paths.h"

namespace elmavor::app {
namespace {

bool person(const Target& target) {
    return target && *target != "*" && !target->starts_with("group:");
}

}  // namespace

void App::attachments(const std::vector<std::filesystem::path>&) {
    if (shell_.worker_busy()) return;
    if (!person(target)) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Select a person first."));
        return;
    }
    not_available(QStringLiteral("Sending files and folders"));
}

void App::folder() {
    const auto chosen_folder =
        shell_.dialogs().choose_folder(shell_.root(), QStringLiteral("Choose a folder to send"));
    if (!chosen_folder) return;
    attachments({*chosen_folder});
}

void App::drop_files(const QStringList& paths) {
    std::vector<std::filesystem::path> dropped;
    for (const QString& path : paths)
        dropped.push_back(utf8_path(path.toStdString()));
    attachments(dropped);
}

void App::receive() {
    if (shell_.worker_busy() || !chosen()) return;
    not_available(QStringLiteral("Saving received files"));
}

void App::reject() {
    if (shell_.worker_busy()) return;
    const Record offer = chosen();
    if (!offer) return;
    if (mode == "lan") {
        // Local only: the other device is not told, and the store keeps "pending".
        (*offer)["state"] = "rejected";
        render();
        return;
    }
    not_available(QStringLiteral("Rejecting a server offer"));
}

void App::receive_multiple() {
    if (shell_.worker_busy()) return;
    const bool any = std::any_of(file_rows.begin(), file_rows.end(), [](const Record& row) {
        return conversation::text_field(*row, "state") != "rejected";
    });
    if (!any) return;
    not_available(QStringLiteral("Downloading several offers"));
}

void App::voice_call() {
    const QString title = QStringLiteral("Voice call");
    // Until the call control client arrives with the calls, no session has one.
    shell_.dialogs().information(
        shell_.root(), title,
        QStringLiteral("Sign in to your Elmavor Server to use voice calling."));
}

void App::open_history() {
    if (mode != "online" || !conn) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("History"),
            QStringLiteral("LAN chat history is stored locally and shown in the conversation. "
                           "Server call history requires online sign-in."));
        return;
    }
    not_available(QStringLiteral("The history viewer"));
}

void App::start_voice() {
    // The call control client of the session (made with conn and me, reporting its call
    // records as "callback" events) arrives with the calls.
}

}  // namespace elmavor::app
