// The send window's list, buttons and drops.

#include "send_window.h"

#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "composer.h"
#include "elmavor/core/paths.h"
#include "elmavor/transfers/names.h"
#include "shell.h"

namespace elmavor::app {
namespace fs = std::filesystem;
namespace {

// Windows finds a file under any case of its name, so two spellings are one item there.
std::string comparable(const fs::path& path) {
#ifdef _WIN32
    // Only this comparison key is folded; the list and the batch keep the resolved spelling.
    // "C:\Docs\A.txt" and "c:\docs\a.TXT" give one key, so the second is skipped.
    return transfers::fold_case(utf8(path));
#else
    return utf8(path);
#endif
}

}  // namespace

// Being a child of the shell's root, the window goes when the root does; when closed it deletes
// itself, so no pointer to it may be kept past that.
SendWindow::SendWindow(Shell& shell, const std::vector<fs::path>& paths, SendAll send_all)
    : QWidget(shell.root(), Qt::Window), shell_(shell), send_all_(std::move(send_all)) {
    setObjectName(QStringLiteral("send_window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Send files and folders"));
    resize(650, 380);
    setAcceptDrops(true);  // over the list too: it takes no drops of its own

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("items"));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* around = new QVBoxLayout;
    around->setContentsMargins(12, 12, 12, 12);
    around->addWidget(list_);
    page->addLayout(around, 1);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 0, 12, 0);
    bar->setSpacing(6);
    // Makes one button of the bar and ties its click to a member function, with the caption naming
    // the step for the shell's guard. The lambda holds a bare `this`, which holds because the
    // button is a child of this window and its clicks end with it.
    const auto button = [&](const QString& text, void (SendWindow::*action)()) {
        auto* out = new QPushButton(text, this);
        out->setCursor(Qt::PointingHandCursor);
        connect(out, &QPushButton::clicked, shell_.guard(),
                shell_.guarded(text.toStdString(), [this, action] { (this->*action)(); }));
        return out;
    };
    bar->addWidget(button(QStringLiteral("Add files…"), &SendWindow::add_files));
    bar->addWidget(button(QStringLiteral("Add folder…"), &SendWindow::add_folder));
    bar->addWidget(button(QStringLiteral("Remove"), &SendWindow::remove_selected));
    bar->addStretch(1);
    bar->addWidget(button(QStringLiteral("Send all"), &SendWindow::send_all));
    page->addLayout(bar);

    auto* hint = new QLabel(QStringLiteral("Add multiple folders, or drag a mixed selection from "
                                           "Explorer. Folder structure is sent directly, without "
                                           "ZIP."),
                            this);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    auto* below = new QVBoxLayout;
    below->setContentsMargins(12, 12, 12, 12);
    below->addWidget(hint);
    page->addLayout(below);

    // Has to follow the creation of the list widget, since add() writes a row for each accepted
    // path.
    add(paths);
    show();
    raise();
}

void SendWindow::add(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        std::error_code error;
        // Resolving follows links and removes "..", so "x/../a.txt" and "a.txt" in one directory
        // become the same item. It fails for a path that does not exist, and that path is skipped
        // without stopping the rest.
        const fs::path resolved = fs::canonical(path, error);
        if (error) continue;  // gone, or never there
        const std::string key = comparable(resolved);
        if (std::any_of(items_.begin(), items_.end(),
                        [&](const fs::path& item) { return comparable(item) == key; }))
            continue;
        // If the type cannot be read the answer is false and the row says "File: "; the item is
        // listed all the same.
        const bool folder = fs::is_directory(resolved, error);
        // The vector and the list widget grow together, one entry and one row each.
        // remove_selected() uses a row number as an index into the vector, so neither may be
        // changed or sorted alone.
        items_.push_back(resolved);
        list_->addItem((folder ? QStringLiteral("Folder: ") : QStringLiteral("File: ")) +
                       QString::fromStdString(utf8(resolved)));
    }
}

void SendWindow::add_files() {
    add(shell_.dialogs().open_files(this, QStringLiteral("Add files"), {}));
}

void SendWindow::add_folder() {
    if (const auto folder = shell_.dialogs().choose_folder(this, QStringLiteral("Add folder")))
        add({*folder});
}

void SendWindow::remove_selected() {
    // From the last row up, so the rows still to go keep their numbers.
    std::vector<int> rows;
    for (const QListWidgetItem* item : list_->selectedItems())
        rows.push_back(list_->row(item));
    // With rows 1 and 3 selected the order becomes 3, 1. Taking 1 first would turn row 3 into row
    // 2, and the next step would remove the wrong item.
    std::sort(rows.rbegin(), rows.rend());
    for (const int row : rows) {
        // takeItem() hands the item over to the caller, so it must be deleted here.
        delete list_->takeItem(row);
        items_.erase(items_.begin() + row);
    }
}

void SendWindow::send_all() {
    if (items_.empty() || shell_.worker_busy() || !send_all_) return;
    // A false answer keeps the window and its items, so the user can press the button again.
    if (send_all_(items_)) close();
}

void SendWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void SendWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void SendWindow::dropEvent(QDropEvent* event) {
    const QStringList paths = dropped_paths(event->mimeData());
    if (paths.isEmpty()) return;
    // Copy is set explicitly, whatever the source proposed: a move could lead the source program
    // to delete its originals after the drop.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    shell_.run_guarded("drop_files", [this, paths] {
        std::vector<fs::path> dropped;
        for (const QString& path : paths)
            dropped.push_back(utf8_path(path.toStdString()));
        add(dropped);
    });
}

}  // namespace elmavor::app
