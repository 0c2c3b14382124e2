// The chat window's transfer buttons. The transfer windows arrive later; the guards that
// need nothing of them are here already.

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
    if (!person(chat_.target())) {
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
    if (shell_.worker_busy() || !chat_.chosen()) return;
    not_available(QStringLiteral("Saving received files"));
}

void App::reject() {
    if (shell_.worker_busy()) return;
    const Record offer = chat_.chosen();
    if (!offer) return;
    if (chat_.mode() == Mode::lan) {
        // Local only: the other device is not told, and the store keeps "pending".
        (*offer)["state"] = "rejected";
        chat_.render();
        return;
    }
    not_available(QStringLiteral("Rejecting a server offer"));
}

void App::receive_multiple() {
    if (shell_.worker_busy()) return;
    const auto& rows = chat_.file_rows();
    const bool any = std::any_of(rows.begin(), rows.end(), [](const Record& row) {
        return conversation::text_field(*row, "state") != "rejected";
    });
    if (!any) return;
    not_available(QStringLiteral("Downloading several offers"));
}

}  // namespace elmavor::app
