/*
 * Shows message boxes and file choosers over a parent window and hands back plain values. The
 * message functions share one helper, and the choosers turn Qt's strings into filesystem paths
 * with another. The calls block in a nested event loop, so timers and queued events go on running
 * while a window is open, and the caller's state may have changed when it returns.
 */
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include "dialogs.h"
#include "elmavor/core/paths.h"

namespace elmavor::app {
namespace {

// Goes through UTF-8 because on Windows a path built straight from a narrow string is read in the
// active code page, which garbles names outside it.
std::filesystem::path to_path(const QString& text) {
    return utf8_path(text.toStdString());
}

// Texts often carry a server's or a peer's words, so they are never read as markup. The box
// lives on the heap: emptying the main window deletes every window over it, an open box too,
// and exec() then simply returns.
QMessageBox::StandardButton box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                const QString& text, QMessageBox::StandardButtons buttons) {
    QPointer<QMessageBox> dialog = new QMessageBox(icon, title, text, buttons, parent);
    dialog->setTextFormat(Qt::PlainText);
    const int answer = dialog->exec();
    delete dialog.data();
    // A box deleted while open makes exec() return 0, which is NoButton, so ask_yes_no() takes it
    // as a no.
    return static_cast<QMessageBox::StandardButton>(answer);
}

}  // namespace

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<std::filesystem::path> QtDialogs::open_file(QWidget* parent, const QString& title,
                                                          const QString& filter) {
    const QString chosen = QFileDialog::getOpenFileName(parent, title, {}, filter);
    if (chosen.isEmpty()) return std::nullopt;
    return to_path(chosen);
}

std::vector<std::filesystem::path> QtDialogs::open_files(QWidget* parent, const QString& title,
                                                         const QString& filter) {
    std::vector<std::filesystem::path> out;
    // Cancelling gives an empty list, so the caller gets an empty vector.
    for (const QString& chosen : QFileDialog::getOpenFileNames(parent, title, {}, filter))
        out.push_back(to_path(chosen));
    return out;
}

std::optional<std::filesystem::path> QtDialogs::choose_folder(QWidget* parent,
                                                              const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(parent, title);
    if (chosen.isEmpty()) return std::nullopt;
    return to_path(chosen);
}

std::optional<std::filesystem::path> QtDialogs::save_as(QWidget* parent, const QString& title,
                                                        const QString& proposed_name) {
    // Qt takes the name in its directory argument and preselects it as the file to save.
    const QString chosen = QFileDialog::getSaveFileName(parent, title, proposed_name);
    if (chosen.isEmpty()) return std::nullopt;
    return to_path(chosen);
}

std::optional<std::filesystem::path> QtDialogs::save_file_of_type(QWidget* parent,
                                                                  const QString& title,
                                                                  const QString& proposed_name,
                                                                  const QString& filter,
                                                                  const QString& suffix) {
    // On the heap for the same reason as the boxes: emptying the main window may delete it.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, {}, filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The static getSaveFileName() has no way to set this: a name typed as "report" comes back as
    // "report.zip" when the suffix is "zip".
    dialog->setDefaultSuffix(suffix);
    dialog->selectFile(proposed_name);
    // The pointer is tested after exec(), since the dialog may have been deleted meanwhile; the
    // selection must also be read before the delete below.
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    const QStringList chosen = accepted ? dialog->selectedFiles() : QStringList();
    delete dialog.data();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return to_path(chosen.front());
}

}  // namespace elmavor::app
