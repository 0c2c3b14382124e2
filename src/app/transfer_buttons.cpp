// The chat window's transfer buttons and the batches they start: sending files and folders to
// one person, saving one offer, downloading several and rejecting one, in either mode.
//
// Each batch runs on one worker thread that gets copies of all it needs (items or records,
// the person, the mode's engine or connection, the folder) and touches no widget: it reports
// through "progress" events and then one completion, which alone changes the records and the
// window. `worker_busy` lets one batch run at a time.

#include <QStringList>
#include <algorithm>

#include "app.h"
#include "download_window.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/transfers/batch.h"
#include "elmavor/transfers/modes.h"
#include "elmavor/transfers/names.h"
#include "send_window.h"

namespace elmavor::app {
namespace fs = std::filesystem;
namespace {

bool person(const Target& target) {
    return target && *target != "*" && !target->starts_with("group:");
}

// The worker's one progress report: a "progress" event of the whole batch's figure.
transfers::Progress progress_events(std::shared_ptr<EventQueue> events) {
    return [events = std::move(events)](std::uint64_t done, std::uint64_t total) {
        events->put(events::Progress{
            progress_percent(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total))});
    };
}

// The shared records handed to a worker are copied: it reads its own, and only the UI
// thread changes the shared ones.
std::vector<nlohmann::json> copies(const std::vector<Record>& records) {
    std::vector<nlohmann::json> out;
    out.reserve(records.size());
    for (const Record& record : records)
        out.push_back(*record);
    return out;
}

// The mode's send and fetch operations for `target`, holding the engine or connection of
// this moment.
transfers::Operations operations_for(Mode mode, const std::shared_ptr<lan::Engine>& engine,
                                     const std::shared_ptr<Connection>& conn,
                                     const std::string& target) {
    if (mode == Mode::lan) {
        if (!engine) throw ConnectionError("LAN engine is not running");
        return transfers::lan_operations(engine, target);
    }
    if (!conn) throw ConnectionError("Not connected to the server");
    return transfers::online_operations(conn, target);
}

}  // namespace

void App::attachments(const std::vector<fs::path>& paths) {
    if (shell_.worker_busy()) return;
    if (!person(chat_.target())) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Select a person first."));
        return;
    }
    new SendWindow(shell_, paths,
                   [this, target = *chat_.target()](const std::vector<fs::path>& items) {
                       if (shell_.worker_busy()) return false;
                       upload_many(items, target);
                       return true;
                   });
}

void App::folder() {
    const auto chosen_folder =
        shell_.dialogs().choose_folder(shell_.root(), QStringLiteral("Choose a folder to send"));
    if (!chosen_folder) return;
    attachments({*chosen_folder});
}

void App::drop_files(const QStringList& paths) {
    std::vector<fs::path> dropped;
    for (const QString& path : paths)
        dropped.push_back(utf8_path(path.toStdString()));
    attachments(dropped);
}

void App::upload_many(const std::vector<fs::path>& items, const std::string& target) {
    const bool lan = chat_.mode() == Mode::lan;
    auto operations = operations_for(chat_.mode(), lan_.lan_engine(), session_.conn(), target);
    shell_.set_worker_busy(true);
    shell_.set_status("Sending " + std::to_string(items.size()) + " items…");
    shell_.task(
        [operations = std::move(operations), items, progress = progress_events(shell_.events())] {
            return transfers::send_items(operations, items, progress);
        },
        [this, lan, asked = chat_.generation()](const std::vector<transfers::SentItem>& sent) {
            if (chat_.generation() != asked) return;  // the session ended meanwhile
            shell_.set_worker_busy(false);
            QStringList failures;
            for (const auto& item : sent) {
                if (!item.ok) failures << QString::fromStdString(item.path + ": " + item.message);
            }
            const auto ok = sent.size() - static_cast<std::size_t>(failures.size());
            shell_.set_status(std::to_string(ok) + "/" + std::to_string(sent.size()) +
                              " items sent" +
                              (lan ? " / queued locally; keep LAN mode open" : " to server"));
            if (!failures.isEmpty())
                shell_.dialogs().error(shell_.root(),
                                       QStringLiteral("Some items could not be sent"),
                                       failures.join('\n'));
        });
}

void App::receive() {
    if (shell_.worker_busy()) return;
    const Record offer = chat_.chosen();
    if (!offer) return;
    if (transfers::folder_offer(*offer)) {
        const auto directory =
            shell_.dialogs().choose_folder(shell_.root(), QStringLiteral("Save folder into…"));
        if (directory) download_many({offer}, *directory);
        return;
    }
    const auto answer = shell_.dialogs().save_as(
        shell_.root(), QStringLiteral("Save As"),
        QString::fromStdString(transfers::safe_name(transfers::offer_filename(*offer))));
    if (!answer) return;
    const fs::path destination = *answer;
    auto operations = operations_for(chat_.mode(), lan_.lan_engine(), session_.conn(), {});
    shell_.set_worker_busy(true);
    shell_.set_status("Downloading…");
    // A failure comes back as an "error": busy cleared, the message on the status line and in
    // a box, the offer as it was.
    shell_.task(
        [operations = std::move(operations), record = *offer, destination,
         progress = progress_events(shell_.events())] {
            transfers::save_offer_as(operations, record, destination, progress);
        },
        [this, offer, destination, asked = chat_.generation()] {
            if (chat_.generation() != asked) return;
            (*offer)["state"] = "accepted";
            shell_.set_worker_busy(false);
            chat_.render();
            notifier_.notify("File saved: " + QString::fromStdString(utf8(destination.filename())));
            shell_.set_status("Download verified and saved");
        });
}

void App::receive_multiple() {
    if (shell_.worker_busy()) return;
    std::vector<Record> rows;
    for (const Record& row : chat_.file_rows()) {
        if (conversation::text_field(*row, "state") != "rejected") rows.push_back(row);
    }
    if (rows.empty()) return;
    new DownloadWindow(shell_, std::move(rows),
                       [this](const std::vector<Record>& offers, const fs::path& directory) {
                           if (shell_.worker_busy()) return false;
                           download_many(offers, directory);
                           return true;
                       });
}

void App::download_many(const std::vector<Record>& rows, const fs::path& directory) {
    auto operations = operations_for(chat_.mode(), lan_.lan_engine(), session_.conn(), {});
    shell_.set_worker_busy(true);
    shell_.set_status("Downloading selected items…");
    shell_.task(
        [operations = std::move(operations), offers = copies(rows), directory,
         progress = progress_events(shell_.events())] {
            return transfers::save_offers(operations, offers, directory, progress);
        },
        [this, rows, directory,
         asked = chat_.generation()](const std::vector<transfers::SavedOffer>& saved) {
            if (chat_.generation() != asked) return;
            shell_.set_worker_busy(false);
            QStringList failures;
            for (std::size_t i = 0; i < saved.size() && i < rows.size(); ++i) {
                if (saved[i].ok) {
                    (*rows[i])["state"] = "accepted";
                } else {
                    failures << QString::fromStdString(transfers::offer_filename(saved[i].offer) +
                                                       ": " + saved[i].message);
                }
            }
            chat_.render();
            const auto ok = saved.size() - static_cast<std::size_t>(failures.size());
            shell_.set_status(std::to_string(ok) + "/" + std::to_string(saved.size()) +
                              " downloads complete — " + utf8(directory));
            if (!failures.isEmpty()) {
                shell_.dialogs().error(shell_.root(), QStringLiteral("Some downloads failed"),
                                       failures.join('\n'));
            } else {
                notifier_.notify(QStringLiteral("Downloads saved: %1").arg(saved.size()));
            }
        });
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
    const auto conn = session_.conn();
    if (!conn) return;
    nlohmann::ordered_json decision;
    decision["id"] = conversation::text_field(*offer, "file_id");
    decision["decision"] = "rejected";
    // Sets no busy flag, so a failure must not clear one either: a transfer started meanwhile
    // still runs. It shows as an "error" would, on the status line and in a box.
    run_in_background(
        shell_.events(), [conn, decision] { conn->api("/file-decision", decision); },
        [this, offer, asked = chat_.generation()] {
            if (chat_.generation() != asked) return;
            (*offer)["state"] = "rejected";
            chat_.render();
        },
        [this](const Failure& failure) {
            shell_.set_status(failure.message);
            shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                                   QString::fromStdString(failure.message));
        });
}

}  // namespace elmavor::app
